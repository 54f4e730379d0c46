/*
 * Writes reports as single lines of text to a file descriptor. Each reporting method that prints
 * formats its line on the calling thread and hands it to Output, a bounded queue whose writer
 * thread swaps out all that is pending and writes it without holding the lock. Lines reported
 * before Start stay queued until the writer runs or Stop writes them itself. Stop closes the queue
 * for good, waits a limited time for the writer, then joins or detaches it.
 */
#include "console/plain.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "console/model.hpp"
#include "console/terminal.hpp"
#include "console/width.hpp"
#include "log/log.hpp"

namespace tarnix::console {
namespace {

// Lines waiting for an output that does not take them are bounded: past this the newest are
// counted and dropped.
constexpr std::size_t kMaxPending = 4 << 20;
// Limits how long Stop waits for a started writer, so an output that takes nothing cannot hold up
// the shutdown for good.
constexpr auto kStopWait = std::chrono::seconds(1);
// After a write, lines gather this long before the next one: a busy tunnel then costs one write
// and one wake-up of the writer per period instead of one per line.
constexpr auto kGather = std::chrono::milliseconds(20);

// The names are padded to seven characters so that messages start in the same column. The dash
// stands for values outside the enumeration.
const char* LevelName(LogLevel level) {
    switch (level) {
        case LogInfo:
            return "INFO   ";
        case LogSuccess:
            return "SUCCESS";
        case LogWarning:
            return "WARN   ";
        case LogError:
            return "ERROR  ";
    }
    return "-      ";
}

// An empty value is quoted so that the field still shows a value; a blank, quote or equals sign
// would otherwise blur where a field ends.
bool NeedsQuotes(std::string_view value) {
    return value.empty() || value.find_first_of(" \"=") != std::string_view::npos;
}

// The time stamp up to the seconds, made once per second and thread.
std::string_view SecondsStamp(std::time_t seconds) {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    if (seconds != cachedSecond) {
        std::tm local{};
        localtime_r(&seconds, &local);
        // tm_gmtoff counts seconds east of UTC: -12600 becomes -210 minutes, printed as "-03:30".
        // The sign is taken from the offset because the digits use the absolute value.
        const long offset = local.tm_gmtoff / 60;
        const long abs = offset < 0 ? -offset : offset;
        cached =
            fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cached += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 60, abs % 60);
        cachedSecond = seconds;
    }
    // The view points into this thread's cache and holds until the thread asks for a different
    // second.
    return cached;
}

LogLevel LevelForTunnelStatus(const std::string& status) {
    if (status == "Error") return LogError;
    if (status == "Reconnecting" || status == "Paused") return LogWarning;
    return LogInfo;
}

}  // namespace

void AppendPlainLine(std::string& out, std::chrono::system_clock::time_point at, LogLevel level,
                     std::string_view message, std::initializer_list<PlainField> fields) {
    const auto since = at.time_since_epoch();
    // Rounding down rather than towards zero keeps the milliseconds within 0 to 999 before the
    // epoch too: -1.25 s becomes -2 s and 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    const std::string_view stamp = SecondsStamp(static_cast<std::time_t>(seconds.count()));
    // The zone offset follows the seconds: put the milliseconds in between.
    const std::size_t zoneAt = stamp.size() - 6;
    out += stamp.substr(0, zoneAt);
    fmt::format_to(std::back_inserter(out), FMT_COMPILE(".{:03}"), millis.count());
    out += stamp.substr(zoneAt);
    out += ' ';
    out += LevelName(level);
    out += ' ';
    AppendVisible(out, message);
    for (const PlainField& field : fields) {
        out += ' ';
        out += field.key;
        out += '=';
        if (NeedsQuotes(field.value)) {
            out += '"';
            AppendVisible(out, field.value, "\"\\");
            out += '"';
        } else {
            AppendVisible(out, field.value);
        }
    }
    out += '\n';
}

// The queue between the reporters and the writer thread.
struct PlainConsole::Output {
    explicit Output(int outputFd) : fd(outputFd) {}

    // Queues a finished line; any thread.
    void Add(std::string_view line) {
        bool wake = false;
        {
            std::lock_guard lock(mu);
            if (stopping || failed) return;
            if (pending.size() + line.size() > kMaxPending) {
                ++dropped;
                return;
            }
            // The notice goes in just ahead of the first line that fits again, so it marks the
            // place of the gap. Its own length is not counted against the limit.
            if (dropped > 0) {
                std::string notice;
                AppendPlainLine(notice, std::chrono::system_clock::now(), LogWarning,
                                "Output fell behind", {{"dropped", fmt::to_string(dropped)}});
                pending += notice;
                dropped = 0;
            }
            pending += line;
            // A writer that is writing or gathering looks at the queue again by itself, so only an
            // idle one needs waking.
            wake = started && idle;
        }
        if (wake) cv.notify_all();
    }

    // The writer: everything queued by the time it looks goes out in one write.
    void Run() {
        std::string writing;
        std::unique_lock lock(mu);
        while (true) {
            idle = true;
            // The condition is checked before sleeping, so lines queued before Start go out
            // although nobody was notified of them.
            cv.wait(lock, [this] { return !pending.empty() || stopping; });
            idle = false;
            // An empty queue here means that Stop was called. Lines still pending at that point
            // are written first, and the loop ends on a later pass.
            if (pending.empty()) break;
            writing.swap(pending);
            // Reporters can go on queueing while a slow output blocks the write.
            lock.unlock();
            const bool ok = WriteAll(fd, writing.data(), writing.size());
            // Saved at once, because the calls that follow may change errno.
            const int err = errno;
            writing.clear();
            lock.lock();
            if (!ok) {
                // From now on Add turns lines away, so nothing piles up for an output that has
                // failed.
                failed = true;
                pending.clear();
                lock.unlock();
                log::Warnf(
                    "Standard output no longer takes lines ({}); the console's lines are "
                    "dropped from now on",
                    std::strerror(err));
                lock.lock();
                break;
            }
            // Only Stop cuts this pause short; new lines just gather in the queue.
            cv.wait_for(lock, kGather, [this] { return stopping; });
        }
        done = true;
        cv.notify_all();
    }

    const int fd;
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;
    std::size_t dropped = 0;
    bool started = false;
    bool idle = false;
    bool stopping = false;
    bool failed = false;
    bool done = false;
    std::thread writer;
};

// The queue is shared with the writer thread, which may outlive the console when Stop has to
// detach it.
PlainConsole::PlainConsole(int outputFd, config::ServiceLocation service)
    : output_(std::make_shared<Output>(outputFd)), service_(std::move(service)) {}

PlainConsole::~PlainConsole() { Stop(); }

void PlainConsole::emit(LogLevel level, std::string_view message,
                        std::initializer_list<PlainField> fields) {
    // The buffer keeps its capacity between calls on the same thread. Add copies the line, so it
    // can be reused at once.
    thread_local std::string line;
    line.clear();
    AppendPlainLine(line, std::chrono::system_clock::now(), level, message, fields);
    output_->Add(line);
}

void PlainConsole::AddLog(LogLevel level, std::string message, std::string details) {
    if (details.empty()) {
        emit(level, message, {});
    } else {
        emit(level, message, {{"details", details}});
    }
}

// A request gets one line, printed when its response is reported.
void PlainConsole::UpdateHTTPRequest(std::string, std::string, std::string) {}

void PlainConsole::UpdateHTTPResponse(std::string requestID, std::string method, std::string path,
                                      std::int64_t statusCode, std::chrono::nanoseconds duration) {
    thread_local std::string message;
    message.clear();
    message += method;
    message += ' ';
    message += path;
    // format_to_n returns the untruncated length, which sets the length of the views below, so the
    // buffers must hold the longest result: 20 characters for the code and 18 for the duration.
    char status[24];
    char millis[32];
    const auto statusEnd = fmt::format_to_n(status, sizeof status, FMT_COMPILE("{}"), statusCode);
    // Nanoseconds divided by 1e6 give milliseconds: 12345678 is printed as "12.346".
    const auto millisEnd = fmt::format_to_n(millis, sizeof millis, FMT_COMPILE("{:.3f}"),
                                            static_cast<double>(duration.count()) / 1e6);
    emit(LevelForStatusCode(statusCode), message,
         {{"status", std::string_view(status, statusEnd.size)},
          {"duration_ms", std::string_view(millis, millisEnd.size)},
          {"id", requestID}});
}

void PlainConsole::NotifyUpdateAvailable(std::string latestBuild,
                                         std::map<std::string, std::string>) {
    emit(LogInfo, "Update available", {{"latest", latestBuild}});
}

void PlainConsole::RequestResume() {}

void PlainConsole::UpdateClientInfo(std::string, std::string) {}

void PlainConsole::UpdateConnectionInfo(const protocol::TunnelConnection& record) {
    // The address without Basic credentials: lines end up in files and journals.
    std::string url = record.GetPublicUrl(service_);
    std::lock_guard lock(infoMu_);
    // Nothing is printed yet; the address appears with the next change to "Active", so the record
    // has to come before that status.
    publicURL_ = std::move(url);
}

void PlainConsole::UpdateConnections(std::int64_t) {}

void PlainConsole::UpdateInspectURL(std::string url) {
    emit(LogInfo, "Inspect URL", {{"url", url}});
}

void PlainConsole::UpdateTimerRemaining(std::chrono::nanoseconds) {}

void PlainConsole::UpdateTunnelStatus(std::string status) {
    std::string url;
    {
        std::lock_guard lock(infoMu_);
        // Comparing and storing under one lock means that two threads reporting the same new
        // status print it once.
        if (status == status_) return;
        status_ = status;
        url = publicURL_;
    }
    if (status == "Active") {
        emit(LogSuccess, "Tunnel ready", {{"url", url}});
    } else {
        emit(LevelForTunnelStatus(status), "Tunnel status", {{"status", status}});
    }
}

void PlainConsole::Start() {
    Output& out = *output_;
    std::lock_guard lock(out.mu);
    // The console runs once: a repeated Start does nothing, nor does one after Stop.
    if (out.started || out.stopping) return;
    out.started = true;
    out.writer = std::thread([output = output_] { output->Run(); });
}

void PlainConsole::Stop() {
    Output& out = *output_;
    std::unique_lock lock(out.mu);
    if (out.stopping) {
        // A second Stop waits like the first, so that no caller goes on before the lines are out.
        if (out.started) out.cv.wait_for(lock, kStopWait, [&] { return out.done; });
        return;
    }
    // Add refuses lines from here on, so the writer has a fixed amount left to write.
    out.stopping = true;
    if (!out.started) {
        // Stopped without ever running: what was reported still goes out, here.
        if (!out.pending.empty()) WriteAll(out.fd, out.pending.data(), out.pending.size());
        out.pending.clear();
        return;
    }
    // Wakes the writer from its idle wait or its gathering pause, so that it sees the stop at
    // once.
    out.cv.notify_all();
    const bool finished = out.cv.wait_for(lock, kStopWait, [&] { return out.done; });
    lock.unlock();
    if (!out.writer.joinable()) return;
    // A writer stuck on an output that takes nothing holds its own reference to the queue.
    if (finished) {
        out.writer.join();
    } else {
        // The thread must be joined or detached, since destroying a joinable std::thread
        // terminates the process.
        out.writer.detach();
    }
}

}  // namespace tarnix::console
