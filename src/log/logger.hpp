#pragma once
// The process-wide logger object behind the facade in log/log.hpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/format.hpp"
#include "log/log.hpp"
#include "log/sink.hpp"

namespace tarnix::log {

class RotatingFile;

/// A levelled logger: threshold, line format, output and the fixed field "service". Built by the
/// set-up functions and never destroyed, so a reference stays valid for the whole process.
/// Every member function may be called from any thread.
class Logger {
  public:
    Logger(LineFormat format, Level threshold, Sink& sink)
        : format_(format), threshold_(static_cast<int>(threshold)), sink_(&sink) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool Enabled(Level level) const {
        return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
    }
    Level GetLevel() const {
        return static_cast<Level>(threshold_.load(std::memory_order_relaxed));
    }
    /// Also updates the quick check of log.hpp when this is the current logger.
    void SetLevel(Level level);

    /// Formats one line (when the level passes) and queues it for the output. `error`, when
    /// given, becomes the field "error".
    void Write(Level level, std::string_view message, const std::string* error = nullptr);

    LineFormat format() const { return format_; }

    /// True when a line with this error field (nullptr: none) can be built in place around a
    /// message formatted straight into the line (see detail::LineInProgress).
    bool BuildsInPlace(const std::string* error) const {
        return error == nullptr &&
               (format_ == LineFormat::Json ? jsonTail_.has_value() : textParts_.has_value());
    }
    /// Appends to `line` what comes before the message of a line built in place. Requires
    /// BuildsInPlace(nullptr).
    void StartInPlace(fmt::memory_buffer& line, Level level);
    /// Completes and queues a line that starts at `lineStart` in `line` and whose message starts
    /// at `messageStart`, after what StartInPlace appended. `line` is this thread's open batch
    /// (see LineBatch), to which the line then belongs, or a scratch buffer.
    void FinishInPlace(fmt::memory_buffer& line, Level level, std::size_t lineStart,
                       std::size_t messageStart);
    /// Where this logger's lines go.
    Sink& sink() const { return *sink_; }

    /// Waits until the log file's background compression and pruning are done. For tests.
    void WaitForBackgroundWork();
    /// The log file, or nullptr when the output has no file.
    const RotatingFile* File() const { return file_; }

  private:
    friend struct Setup;
    /// Queues a whole line, or adds it to this thread's open batch.
    void hand(std::string_view line);

    LineFormat format_;
    std::atomic<int> threshold_;
    Sink* sink_;
    std::optional<std::string> service_;
    std::optional<std::string> jsonTail_;     // the fixed fields of a JSON line, rendered once
    std::optional<TextLineParts> textParts_;  // the same for a text line
    std::vector<std::unique_ptr<Sink>> owned_;
    RotatingFile* file_ = nullptr;
};

namespace detail {
/// InitializeWithConfig with the file's maximum size given in bytes instead of MaxSizeMB (tests
/// use a small maximum).
void InitializeWithMaxBytes(const LogConfig& config, std::uint64_t maxBytes);
}  // namespace detail

}  // namespace tarnix::log
