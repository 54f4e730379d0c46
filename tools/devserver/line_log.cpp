/*
 * Turns buffered log text into few writes: it waits for a timer, a size limit or a direct Flush,
 * whichever comes first.
 */
#include "line_log.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarnix::devserver {

void LineLog::ScheduleFlush() {
    if (buffer_.size() >= kMaxGathered) {
        Flush();
        return;
    }
    // The pending timer covers this line too; setting its expiry again would cancel that wait.
    if (scheduled_) return;
    scheduled_ = true;
    timer_.expires_after(kDelay);
    timer_.async_wait([this](const boost::system::error_code&) {
        scheduled_ = false;
        Flush();
    });
}

void LineLog::Flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const auto n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nobody reads our output any more: drop it
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

}  // namespace tarnix::devserver
