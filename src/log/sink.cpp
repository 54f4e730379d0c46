#include "log/sink.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "base/ascii.hpp"

namespace tarnix::log {

void ReportWriteFailure(std::string_view reason) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "Failed to write to log, {}\n", reason);
    (void)WriteAll(STDERR_FILENO, buf.data(), buf.size());
}

int WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

void FdSink::WriteLines(std::string_view data, std::span<const std::size_t>) {
    if (int err = WriteAll(fd_, data.data(), data.size()); err != 0) {
        ReportWriteFailure(
            fmt::format("write {}: {}", name_, base::LowerFirst(std::strerror(err))));
    }
}

FdSink& FdSink::Stdout() {
    static FdSink* out = new FdSink(STDOUT_FILENO, "/dev/stdout");
    return *out;
}

void TeeSink::WriteLines(std::string_view data, std::span<const std::size_t> lens) {
    first_.WriteLines(data, lens);
    second_.WriteLines(data, lens);
}

AsyncWriter& AsyncWriter::Instance() {
    // Never destroyed: callers may log from static destructors and other threads at exit.
    static AsyncWriter* writer = new AsyncWriter;
    return *writer;
}

AsyncWriter::AsyncWriter() {
    front_.bytes.reserve(kMaxPending);
    back_.bytes.reserve(kMaxPending);
    front_.records.reserve(4096);
    back_.records.reserve(4096);
    lens_.reserve(4096);
    std::atexit([] { Instance().FlushAndWriteThrough(); });
    pthread_atfork(&AsyncWriter::prepareFork, &AsyncWriter::parentAfterFork,
                   &AsyncWriter::childAfterFork);
}

void AsyncWriter::Enqueue(Sink& sink, std::string_view line) {
    const std::size_t len = line.size();
    EnqueueLines(sink, line, std::span<const std::size_t>(&len, 1));
}

void AsyncWriter::EnqueueLines(Sink& sink, std::string_view data,
                               std::span<const std::size_t> lens) {
    std::unique_lock lock(mu_);
    while (started_ && !writeThrough_ && front_.bytes.size() >= kMaxPending) space_.wait(lock);
    const bool wasEmpty = front_.records.empty();
    const std::size_t before = front_.bytes.size();
    front_.bytes.append(data);
    for (const std::size_t len : lens) front_.records.push_back(Record{&sink, len});
    if (!started_ && !writeThrough_) startLocked();
    if (writeThrough_) {
        lock.unlock();
        Flush();
        return;
    }
    if (wasEmpty) {
        // Reading the clock only for the first line of a batch keeps it off the common path.
        firstAt_ = std::chrono::steady_clock::now();
        lock.unlock();
        wake_.notify_one();
    } else if (before < kHighWater && front_.bytes.size() >= kHighWater) {
        lock.unlock();
        wake_.notify_one();
    }
}

void AsyncWriter::Flush() {
    std::lock_guard io(ioMu_);
    drainLocked();
}

void AsyncWriter::FlushAndWriteThrough() {
    {
        std::lock_guard lock(mu_);
        writeThrough_ = true;
    }
    space_.notify_all();
    Flush();
}

void AsyncWriter::startLocked() {
    try {
        std::thread([this] { run(); }).detach();
        started_ = true;
    } catch (const std::system_error&) {
        writeThrough_ = true;  // no thread to be had: every caller writes its own lines
    }
}

namespace {
// After this long without a line the batches' memory is given back: a busy log filled it, and
// a quiet one needs little. One timed wake-up per quiet spell.
constexpr std::chrono::seconds kQuietRelease{2};
}  // namespace

void AsyncWriter::run() {
    std::unique_lock lock(mu_);
    const auto hasLines = [this] { return !front_.records.empty(); };
    for (;;) {
        if (!wake_.wait_for(lock, kQuietRelease, hasLines)) {
            // Quiet: both batches are empty. The one being filled is ours under mu_; the one
            // being written is drainLocked's, taken in its own lock order (ioMu_ before mu_).
            std::string().swap(front_.bytes);
            std::vector<Record>().swap(front_.records);
            lock.unlock();
            {
                std::lock_guard io(ioMu_);
                std::string().swap(back_.bytes);
                std::vector<Record>().swap(back_.records);
            }
            lock.lock();
        }
        wake_.wait(lock, hasLines);
        wake_.wait_until(lock, firstAt_ + kFlushInterval,
                         [this] { return front_.bytes.size() >= kHighWater; });
        lock.unlock();
        Flush();
        lock.lock();
    }
}

void AsyncWriter::drainLocked() {
    {
        std::lock_guard lock(mu_);
        if (front_.records.empty()) return;
        front_.bytes.swap(back_.bytes);
        front_.records.swap(back_.records);
    }
    space_.notify_all();

    // Consecutive lines for the same sink go out in one call.
    std::size_t offset = 0;
    const auto& records = back_.records;
    for (std::size_t i = 0; i < records.size();) {
        Sink* sink = records[i].sink;
        lens_.clear();
        std::size_t bytes = 0;
        for (; i < records.size() && records[i].sink == sink; ++i) {
            lens_.push_back(records[i].len);
            bytes += records[i].len;
        }
        sink->WriteLines(std::string_view(back_.bytes.data() + offset, bytes), lens_);
        offset += bytes;
    }
    back_.bytes.clear();
    back_.records.clear();
    // An outsize line grew the batch; give that memory back rather than keep it for good.
    if (back_.bytes.capacity() > 2 * kMaxPending) {
        std::string().swap(back_.bytes);
        back_.bytes.reserve(kMaxPending);
    }
}

// A child made by fork() has no writer thread: the locks are taken around the fork so the
// queue is consistent, and the child starts its own writer on its first line.
void AsyncWriter::prepareFork() {
    AsyncWriter& w = Instance();
    w.ioMu_.lock();
    w.mu_.lock();
}

void AsyncWriter::parentAfterFork() {
    AsyncWriter& w = Instance();
    w.mu_.unlock();
    w.ioMu_.unlock();
}

void AsyncWriter::childAfterFork() {
    AsyncWriter& w = Instance();
    // The parent's writer may have been waiting on these; their state means nothing here.
    new (&w.wake_) std::condition_variable;
    new (&w.space_) std::condition_variable;
    w.started_ = false;
    w.mu_.unlock();
    w.ioMu_.unlock();
}

}  // namespace tarnix::log
