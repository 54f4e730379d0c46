#pragma once
// Where formatted log lines go: the outputs (a file descriptor, a pair of outputs) and the
// background writer that batches lines from every thread into few system calls.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::log {

/// An output of whole lines. The background writer calls it from one thread at a time.
class Sink {
  public:
    virtual ~Sink() = default;
    /// Writes the lines held back to back in `data`; `lens[i]` is the length of line i. A line
    /// that the output cannot take is lost and reported on standard error.
    virtual void WriteLines(std::string_view data, std::span<const std::size_t> lens) = 0;
};

/// Writes "Failed to write to log, <reason>" and a newline to standard error in one write.
void ReportWriteFailure(std::string_view reason);

/// Writes all of `data` to `fd`, retrying short writes. Returns 0 or the errno value.
int WriteAll(int fd, const char* data, std::size_t size);

/// An already open descriptor such as standard output; never closed.
class FdSink final : public Sink {
  public:
    FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void WriteLines(std::string_view data, std::span<const std::size_t> lens) override;

    /// The process's standard output (immortal).
    static FdSink& Stdout();

  private:
    int fd_;
    std::string name_;
};

/// Passes every batch to `first` and then to `second`.
class TeeSink final : public Sink {
  public:
    TeeSink(Sink& first, Sink& second) : first_(first), second_(second) {}
    void WriteLines(std::string_view data, std::span<const std::size_t> lens) override;

  private:
    Sink& first_;
    Sink& second_;
};

/// Collects whole lines from every thread and hands them to their sinks in batches on one
/// background thread: a batch is written at the latest kFlushInterval after its first line, or
/// sooner when it grows large. Lines keep their order per caller thread and are never split or
/// interleaved. The instance lives for the whole process; its lines are flushed at normal exit.
class AsyncWriter {
  public:
    static constexpr std::chrono::milliseconds kFlushInterval{100};
    // A write's cost here is mostly per byte (the kernel's copy into the page cache), and that
    // copy is cheapest from a batch still in the cache: batches of a few hundred KiB write a busy
    // log faster than batches of megabytes, with a few dozen wake-ups a second at most, and they
    // keep the log's memory small. A quiet log is written within kFlushInterval.
    static constexpr std::size_t kHighWater = 256 << 10;   // write early from this size
    static constexpr std::size_t kMaxPending = 512 << 10;  // callers wait from this size

    static AsyncWriter& Instance();

    /// Queues one whole line (newline included) for `sink`, which must outlive the process's
    /// use of the log. Any thread.
    void Enqueue(Sink& sink, std::string_view line);
    /// Queues whole lines held back to back in `data` (`lens[i]` is the length of line i) for
    /// `sink`, together: no other thread's line comes between them.
    void EnqueueLines(Sink& sink, std::string_view data, std::span<const std::size_t> lens);

    /// Writes everything queued so far before returning. Any thread; safe to repeat.
    void Flush();

    /// Flushes and makes every later line be written at once by its caller (used at exit).
    void FlushAndWriteThrough();

  private:
    AsyncWriter();
    struct Record {
        Sink* sink;
        std::size_t len;
    };
    struct Batch {
        std::string bytes;
        std::vector<Record> records;
    };

    void run();
    void startLocked();
    void drainLocked();

    static void prepareFork();
    static void parentAfterFork();
    static void childAfterFork();

    std::mutex mu_;  // guards front_, firstAt_, started_, writeThrough_
    std::condition_variable wake_;
    std::condition_variable space_;
    Batch front_;
    std::chrono::steady_clock::time_point firstAt_{};
    bool started_ = false;
    bool writeThrough_ = false;

    std::mutex ioMu_;  // one drain at a time; guards back_ and lens_
    Batch back_;
    std::vector<std::size_t> lens_;
};

}  // namespace tarnix::log
