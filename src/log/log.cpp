#include "log/log.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json_escape.hpp"
#include "log/logger.hpp"
#include "log/rotating_file.hpp"

namespace tarnix::log {
namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMB = 10;
constexpr int kDefaultMaxBackups = 7;
constexpr int kDefaultMaxAgeDays = 7;

// Every logger ever built. Replaced loggers stay alive (with their files open): another thread
// may still be writing through one.
struct Registry {
    std::mutex mu;
    std::vector<std::unique_ptr<Logger>> all;
    std::atomic<Logger*> current{nullptr};
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

struct LineScratch {
    fmt::memory_buffer line;
    TimeCache clock;
    std::string spill;  // a message that must be escaped, moved aside from the line
};

LineScratch& Scratch() {
    thread_local LineScratch scratch;
    return scratch;
}

// The lines of this thread's open LineBatch, back to back, all for one sink.
struct PendingBatch {
    int depth = 0;
    fmt::memory_buffer bytes;  // whole lines up to `complete`; a line being built after them
    std::size_t complete = 0;
    std::vector<std::size_t> lens;
    Sink* sink = nullptr;
    std::optional<Instant> stamp;  // the batch's time, read for its first line
};

// A batch this large is handed on without waiting for its end; a buffer grown past it by one
// outsize line is given back afterwards.
constexpr std::size_t kBatchLimit = 64 * 1024;

PendingBatch& Batch() {
    thread_local PendingBatch batch;
    return batch;
}

void HandOn(PendingBatch& b) {
    if (!b.lens.empty()) {
        AsyncWriter::Instance().EnqueueLines(*b.sink, std::string_view(b.bytes.data(), b.complete),
                                             b.lens);
    }
    b.complete = 0;
    b.lens.clear();
    b.sink = nullptr;
    if (b.bytes.capacity() > kBatchLimit) {
        b.bytes = fmt::memory_buffer();
    } else {
        b.bytes.clear();
    }
}

// Counts the line that now ends the batch's bytes as one of its whole lines, for `sink`.
void AddWholeLine(PendingBatch& b, Sink& sink, std::size_t len) {
    b.sink = &sink;
    b.lens.push_back(len);
    b.complete = b.bytes.size();
    if (b.complete >= kBatchLimit) HandOn(b);
}

// Hands on the batch's lines when they are for another output than `sink`.
void KeepToOneSink(PendingBatch& b, Sink& sink) {
    if (!b.lens.empty() && b.sink != &sink) HandOn(b);
}

// The time stamp of a line written now: the batch's when one is open.
Instant LineTime(bool toTheSecond) {
    PendingBatch& b = Batch();
    if (b.depth > 0) {
        if (!b.stamp) b.stamp = Now();
        return *b.stamp;
    }
    return toTheSecond ? NowToTheSecond() : Now();
}

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

struct Setup {
    // Builds the logger for `config` and publishes it; the registry's lock is held.
    static void Run(const LogConfig& config, std::uint64_t maxBytes) {
        Registry& registry = TheRegistry();
        auto logger = std::make_unique<Logger>(LineFormat::Text, Level::Info, FdSink::Stdout());
        logger->SetLevel(ParseLevel(config.Level));
        logger->format_ = config.Development ? LineFormat::Text : LineFormat::Json;

        if (!config.FilePath.empty()) {
            const std::string dir = DirOf(config.FilePath);
            if (auto made = MakeDirectories(dir); !made) {
                // Written before the service field is attached, as the logger stands now.
                if (logger->Enabled(Level::Warning)) {
                    logger->Write(Level::Warning,
                                  fmt::format("Failed to create log directory {}: {}. Falling "
                                              "back to stdout.",
                                              dir, made.error().message()));
                }
            } else {
                auto file = std::make_unique<RotatingFile>(RotatingFile::Options{
                    .path = config.FilePath,
                    .maxBytes = maxBytes,
                    .maxBackups = config.MaxBackups != 0 ? config.MaxBackups : kDefaultMaxBackups,
                    .maxAgeDays = config.MaxAgeDays != 0 ? config.MaxAgeDays : kDefaultMaxAgeDays,
                    .compress = true,
                });
                Sink* out = file.get();
                logger->file_ = file.get();
                logger->owned_.push_back(std::move(file));
                if (!config.FileOnly) {
                    auto tee = std::make_unique<TeeSink>(FdSink::Stdout(), *out);
                    out = tee.get();
                    logger->owned_.push_back(std::move(tee));
                }
                logger->sink_ = out;
            }
        }
        logger->service_ = config.ServiceName.empty() ? "pelmar" : config.ServiceName;
        const Field service{"service", *logger->service_};
        logger->jsonTail_ = JsonTailAfterMessage(std::span<const Field>(&service, 1));
        logger->textParts_ = TextLinePartsFor(std::span<const Field>(&service, 1));

        TimeCache::Invalidate();
        registry.current.store(logger.get(), std::memory_order_release);
        detail::g_threshold.store(static_cast<int>(logger->GetLevel()), std::memory_order_relaxed);
        registry.all.push_back(std::move(logger));
    }
};

void Logger::SetLevel(Level level) {
    threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
    if (TheRegistry().current.load(std::memory_order_acquire) == this) {
        detail::g_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
    }
}

void Logger::Write(Level level, std::string_view message, const std::string* error) {
    if (!Enabled(level)) return;
    LineScratch& scratch = Scratch();
    Field fields[2];
    std::size_t n = 0;
    if (error != nullptr) fields[n++] = Field{"error", *error};
    if (service_) fields[n++] = Field{"service", *service_};
    scratch.line.clear();
    // A text line's stamp shows whole seconds, which the cheaper clock gets right.
    const Instant now = LineTime(format_ == LineFormat::Text);
    if (format_ == LineFormat::Json && error == nullptr && jsonTail_) {
        FormatJsonLine(scratch.line, scratch.clock, level, now, message, *jsonTail_);
    } else if (format_ == LineFormat::Text && error == nullptr && textParts_) {
        FormatTextLine(scratch.line, scratch.clock, *textParts_, level, now, message);
    } else {
        FormatLine(scratch.line, scratch.clock, format_, level, now, message,
                   std::span<const Field>(fields, n));
    }
    hand(std::string_view(scratch.line.data(), scratch.line.size()));
}

void Logger::hand(std::string_view line) {
    PendingBatch& b = Batch();
    if (b.depth == 0) {
        AsyncWriter::Instance().Enqueue(*sink_, line);
        return;
    }
    KeepToOneSink(b, *sink_);
    b.bytes.resize(b.complete);
    b.bytes.append(line);
    AddWholeLine(b, *sink_, line.size());
}

void Logger::StartInPlace(fmt::memory_buffer& line, Level level) {
    if (format_ == LineFormat::Json) {
        AppendJsonLineHead(line, level);
    } else {
        // The text line's stamp comes before its message and shows whole seconds.
        AppendTextLineHead(line, Scratch().clock, *textParts_, level, LineTime(true));
    }
}

void Logger::FinishInPlace(fmt::memory_buffer& line, Level level, std::size_t lineStart,
                           std::size_t messageStart) {
    LineScratch& scratch = Scratch();
    if (format_ == LineFormat::Json) {
        const std::string_view message(line.data() + messageStart, line.size() - messageStart);
        if (!base::JsonTakesAsIs(message)) {
            scratch.spill.assign(message);
            line.resize(messageStart);
            base::AppendJsonEscaped(line, scratch.spill, base::JsonControls::Short);
        }
        AppendJsonLineTail(line, scratch.clock, LineTime(false), *jsonTail_);
    } else {
        AppendTextLineTail(line, messageStart, *textParts_, level);
    }
    PendingBatch& b = Batch();
    if (&line != &b.bytes) {
        AsyncWriter::Instance().Enqueue(
            *sink_, std::string_view(line.data() + lineStart, line.size() - lineStart));
        return;
    }
    // Begin handed on any lines for another output before this one was started.
    AddWholeLine(b, *sink_, line.size() - lineStart);
}

void Logger::WaitForBackgroundWork() {
    if (file_ != nullptr) file_->WaitIdle();
}

Logger& GetLogger() {
    Registry& registry = TheRegistry();
    if (Logger* logger = registry.current.load(std::memory_order_acquire)) return *logger;
    std::lock_guard lock(registry.mu);
    if (Logger* logger = registry.current.load(std::memory_order_acquire)) return *logger;
    LogConfig defaults;
    defaults.Level = "info";
    defaults.Format = "text";
    defaults.ServiceName = "pelmar-server";
    Setup::Run(defaults, kDefaultMaxSizeMB * kMegabyte);
    return *registry.current.load(std::memory_order_acquire);
}

void InitializeWithConfig(const LogConfig& config) {
    const int mb = config.MaxSizeMB != 0 ? config.MaxSizeMB : kDefaultMaxSizeMB;
    detail::InitializeWithMaxBytes(config, static_cast<std::uint64_t>(mb) * kMegabyte);
}

void Initialize(std::string_view level, std::string_view format, std::string_view serviceName) {
    LogConfig config;
    config.Level = level;
    config.Format = format;
    config.ServiceName = serviceName;
    InitializeWithConfig(config);
}

namespace {
std::atomic<void (*)() noexcept> g_exitHook{nullptr};
}  // namespace

void SetExitHook(void (*hook)() noexcept) { g_exitHook.store(hook); }

namespace detail {
std::atomic<int> g_threshold{static_cast<int>(Level::Debug)};
bool EnabledSlow(Level level) { return GetLogger().Enabled(level); }
}  // namespace detail

void Flush() {
    HandOn(Batch());
    AsyncWriter::Instance().Flush();
}

LineBatch::LineBatch() { ++Batch().depth; }

void LineBatch::Close() {
    if (!open_) return;
    open_ = false;
    PendingBatch& b = Batch();
    if (--b.depth > 0) return;
    HandOn(b);
    b.stamp.reset();
}

namespace detail {

void InitializeWithMaxBytes(const LogConfig& config, std::uint64_t maxBytes) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mu);
    Setup::Run(config, maxBytes);
}

fmt::memory_buffer& ThreadBuffer() {
    thread_local fmt::memory_buffer buf;
    return buf;
}

void Write(Level level, std::string_view message, const std::string* errorField) {
    GetLogger().Write(level, message, errorField);
}

fmt::memory_buffer* LineInProgress::Begin(Level level, const std::string* errorField) {
    logger_ = &GetLogger();
    if (!logger_->Enabled(level)) return nullptr;
    level_ = level;
    errorField_ = errorField;
    if (logger_->BuildsInPlace(errorField)) {
        PendingBatch& b = Batch();
        if (b.depth > 0) {
            // Straight into the batch, which holds lines for one output only.
            KeepToOneSink(b, logger_->sink());
            // Whatever a line left unfinished (its formatting threw) is no part of the batch.
            b.bytes.resize(b.complete);
            buffer_ = &b.bytes;
        } else {
            buffer_ = &Scratch().line;
            buffer_->clear();
        }
        lineStart_ = buffer_->size();
        logger_->StartInPlace(*buffer_, level);
        messageStart_ = buffer_->size();
        return buffer_;
    }
    buffer_ = &ThreadBuffer();
    buffer_->clear();
    messageStart_ = 0;
    return buffer_;
}

void LineInProgress::End() {
    if (messageStart_ != 0) {
        logger_->FinishInPlace(*buffer_, level_, lineStart_, messageStart_);
    } else {
        logger_->Write(level_, std::string_view(buffer_->data(), buffer_->size()), errorField_);
    }
}

void Exit(int status) {
    Flush();
    if (auto hook = g_exitHook.load()) hook();
    std::_Exit(status);
}

}  // namespace detail
}  // namespace tarnix::log
