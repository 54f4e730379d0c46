#pragma once
// The process-wide levelled log. Every function here may be called from any thread; lines from
// different threads never interleave. The message formats use {} placeholders.
//
// A call formats its line on the calling thread and hands it to a writer thread, which writes
// batches at the latest 100 ms after their first line; Flush() writes everything at once. The
// fatal functions flush before ending the process, and lines still queued at normal exit are
// written by an exit handler.

#include <fmt/compile.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tarnix::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

struct LogConfig {
    std::string Level;
    std::string Format;
    bool Development = false;
    std::string ServiceName;
    std::string FilePath;
    bool FileOnly = false;
    int MaxSizeMB = 0;
    int MaxBackups = 0;
    int MaxAgeDays = 0;
};

/// The process-wide logger (log/logger.hpp). Before any set-up the first call sets up the
/// default: JSON lines on standard output at info, with "service" "pelmar-server".
class Logger;
Logger& GetLogger();

/// The threshold for a level word, matched without regard to case ("warn" and "warning" are
/// the same); any other word gives Info.
Level ParseLevel(std::string_view word);

/// Builds a new logger from the record and makes it the process-wide one. Lines already handed
/// to the replaced logger are still written to its output, whose file stays open.
void InitializeWithConfig(const LogConfig& config);
/// InitializeWithConfig with only Level, Format and ServiceName set.
void Initialize(std::string_view level, std::string_view format, std::string_view serviceName);
namespace detail {
/// The current logger's threshold, kept beside it so that a line below it costs one load and no
/// call; Debug while no logger is set up, so the first line still sets up the default.
extern std::atomic<int> g_threshold;
inline bool SurelyDropped(Level level) {
    return static_cast<int>(level) > g_threshold.load(std::memory_order_relaxed);
}
bool EnabledSlow(Level level);
}  // namespace detail

/// True when a line at this level would be written (sets up the default logger if needed).
inline bool Enabled(Level level) {
    return !detail::SurelyDropped(level) && detail::EnabledSlow(level);
}
/// Hands every buffered line to the output now (this thread's open batch too). Called at exit
/// and before a fatal end.
void Flush();

/// Lines written on this thread while a LineBatch is open are handed to the output together when
/// the outermost one closes: one hand-off, and one clock reading for their time stamps, instead of
/// one of each per line. For a run of lines written back to back: close it before any wait (a
/// co_await), where other work on the thread would join the batch and its lines would be held
/// back. Opened when made; closed by Close() or at the latest when destroyed.
class LineBatch {
  public:
    LineBatch();
    ~LineBatch() { Close(); }
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
    void Close();

  private:
    bool open_ = true;
};
/// Runs just before a fatal line ends the process (for example to give the terminal back).
/// The hook must be safe to call at any point; set it once during start-up.
void SetExitHook(void (*hook)() noexcept);

namespace detail {
/// Writes one line with an optional "error" field. `message` is fully formatted.
void Write(Level level, std::string_view message, const std::string* errorField = nullptr);
[[noreturn]] void Exit(int status);
/// A reused per-thread buffer for formatting messages without allocating per line.
fmt::memory_buffer& ThreadBuffer();

/// A line whose message is formatted straight into a per-thread buffer: Begin returns the
/// buffer to append the message to, or nullptr when the level is below the threshold; End hands
/// the line to the output. When the logger's lines allow it, the buffer already holds the line's
/// beginning and End completes the line around the message without copying it.
struct LineInProgress {
    fmt::memory_buffer* Begin(Level level, const std::string* errorField);
    void End();

    Level level_{};
    const std::string* errorField_ = nullptr;
    Logger* logger_ = nullptr;
    fmt::memory_buffer* buffer_ = nullptr;
    std::size_t lineStart_ = 0;
    std::size_t messageStart_ = 0;  // 0: the buffer holds the message alone
};

// `format` was checked against the operands by the caller's fmt::format_string.
template <class... Args>
void WriteF(Level level, const std::string* errorField, fmt::string_view format,
            const Args&... args) {
    if (SurelyDropped(level)) return;
    LineInProgress line;
    fmt::memory_buffer* buf = line.Begin(level, errorField);
    if (buf == nullptr) return;
    fmt::vformat_to(fmt::appender(*buf), format, fmt::make_format_args(args...));
    line.End();
}

// `format` came from FMT_COMPILE: formatted by code generated for it, with no parsing per call.
template <class S, class... Args>
void WriteCompiled(Level level, const std::string* errorField, const S& format,
                   const Args&... args) {
    if (SurelyDropped(level)) return;
    LineInProgress line;
    fmt::memory_buffer* buf = line.Begin(level, errorField);
    if (buf == nullptr) return;
    fmt::format_to(fmt::appender(*buf), format, args...);
    line.End();
}

template <class S>
concept CompiledFormat = fmt::detail::is_compiled_string<S>::value;

template <class... Args>
void WriteOperands(Level level, Args&&... args) {
    if (!Enabled(level)) return;
    auto& buf = ThreadBuffer();
    buf.clear();
    bool first = true;
    auto append = [&](const auto& operand) {
        if (!first) buf.push_back(' ');
        first = false;
        fmt::format_to(fmt::appender(buf), "{}", operand);
    };
    (append(args), ...);
    Write(level, std::string_view(buf.data(), buf.size()));
}
}  // namespace detail

// Operands in their default text form, separated by one blank.
template <class... Args>
void Debug(Args&&... a) {
    detail::WriteOperands(Level::Debug, a...);
}
template <class... Args>
void Info(Args&&... a) {
    detail::WriteOperands(Level::Info, a...);
}
template <class... Args>
void Warn(Args&&... a) {
    detail::WriteOperands(Level::Warning, a...);
}
template <class... Args>
[[noreturn]] void Fatal(Args&&... a) {
    detail::WriteOperands(Level::Fatal, a...);
    detail::Exit(1);
}

template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... a) {
    detail::WriteF(Level::Debug, nullptr, f, a...);
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... a) {
    detail::WriteF(Level::Info, nullptr, f, a...);
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... a) {
    detail::WriteF(Level::Warning, nullptr, f, a...);
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... a) {
    detail::WriteF(Level::Error, nullptr, f, a...);
}
// The same for a format string made with FMT_COMPILE, for lines on hot paths.
template <detail::CompiledFormat S, class... Args>
void Debugf(const S& f, Args&&... a) {
    detail::WriteCompiled(Level::Debug, nullptr, f, a...);
}
template <detail::CompiledFormat S, class... Args>
void Infof(const S& f, Args&&... a) {
    detail::WriteCompiled(Level::Info, nullptr, f, a...);
}
template <detail::CompiledFormat S, class... Args>
void Warnf(const S& f, Args&&... a) {
    detail::WriteCompiled(Level::Warning, nullptr, f, a...);
}
template <detail::CompiledFormat S, class... Args>
void Errorf(const S& f, Args&&... a) {
    detail::WriteCompiled(Level::Error, nullptr, f, a...);
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... a) {
    detail::WriteF(Level::Fatal, nullptr, f, a...);
    detail::Exit(1);
}

/// A log entry that carries the field "error" with the error's text.
class Entry {
  public:
    explicit Entry(std::string errorText) : error_(std::move(errorText)) {}
    template <class... Args>
    void Infof(fmt::format_string<Args...> f, Args&&... a) const {
        detail::WriteF(Level::Info, &error_, f, a...);
    }
    template <class... Args>
    void Warnf(fmt::format_string<Args...> f, Args&&... a) const {
        detail::WriteF(Level::Warning, &error_, f, a...);
    }
    template <class... Args>
    void Errorf(fmt::format_string<Args...> f, Args&&... a) const {
        detail::WriteF(Level::Error, &error_, f, a...);
    }

  private:
    std::string error_;
};

inline Entry WithError(const Error& err) { return Entry(err.message()); }
inline Entry WithError(std::string_view errText) { return Entry(std::string(errText)); }

}  // namespace tarnix::log

template <>
struct fmt::formatter<tarnix::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const tarnix::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
