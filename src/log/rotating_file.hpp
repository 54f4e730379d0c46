#pragma once
// The size-rotating log file: lines are appended to one file; when a line would take it past
// the maximum size the file is moved aside under a time-stamped name and a new one is started.
// Moved-aside files are gzip-compressed and pruned by count and age on a background thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "log/format.hpp"
#include "log/sink.hpp"

namespace tarnix::log {

/// "<dir>/<name without ext>-<YYYY-MM-DD>T<HH-MM-SS.mmm><ext>" for `path` rotated at `t`,
/// the stamp in local time.
std::string BackupName(std::string_view path, Instant t);

/// The rotation time (milliseconds since the epoch) that a rotated file's name carries, when
/// `fileName` (a name inside the log's directory, ".gz" allowed) is one of `path`'s backups.
std::optional<std::int64_t> ParseBackupName(std::string_view path, std::string_view fileName);

/// Creates `dir` and its missing parents with mode 0755. Returns the failure as
/// "mkdir <path>: <reason>".
Result<void> MakeDirectories(const std::string& dir);

class RotatingFile final : public Sink {
  public:
    /// The nice value of the background thread that compresses and prunes backups ("log-mill").
    static constexpr int kMillNice = 19;

    struct Options {
        std::string path;
        std::uint64_t maxBytes = 10 * 1024 * 1024;
        int maxBackups = 7;  // rotated files kept; 0 keeps all
        int maxAgeDays = 7;  // rotated files older than this are deleted; 0 keeps them
        bool compress = true;
    };

    explicit RotatingFile(Options options);
    /// Finishes pending compression and pruning, then closes the file.
    ~RotatingFile() override;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    /// Writes `line` as one unit, rotating first when it would take the file past the maximum.
    /// A line longer than the maximum is refused: "write length N exceeds maximum file size M".
    /// One thread at a time.
    Result<void> Write(std::string_view line);

    /// Writes each line as Write would, in as few system calls as the rotation allows; refused
    /// lines are reported on standard error.
    void WriteLines(std::string_view data, std::span<const std::size_t> lens) override;

    /// Waits until background compression and pruning are done. Any thread.
    void WaitIdle();

    const Options& options() const { return options_; }

  private:
    Result<void> openExistingOrNew(std::size_t writeLen);
    Result<void> openNew();
    Result<void> rotate();
    Result<void> writeRaw(const char* data, std::size_t size);
    Error tooLong(std::size_t len) const;

    struct MillScratch;
    void scheduleMill();
    void millLoop();
    void millOnce(MillScratch& scratch);

    Options options_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    Instant lastBackup_;  // the newest backup name this writer gave out

    std::mutex millMu_;
    std::condition_variable millCv_;
    bool millPending_ = false;
    bool millBusy_ = false;
    bool millStop_ = false;
    std::thread mill_;
};

}  // namespace tarnix::log
