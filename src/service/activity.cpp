#include "service/activity.hpp"

namespace tarnix::service {

ActivityTimer::ActivityTimer(boost::asio::any_io_executor executor, Duration timeout,
                             std::function<void()> onTimeout)
    : timeout_(timeout),
      timer_(executor),
      lastActivity_(std::chrono::steady_clock::now()),
      onTimeout_(std::move(onTimeout)),
      done_(executor) {
    arm(timeout_);
}

void ActivityTimer::arm(Duration after) {
    // A new period cancels the previous wait; the generation tells a stale completion from the
    // current one, since a cancelled wait may already have been queued.
    int generation = ++*generation_;
    std::weak_ptr<int> alive = generation_;
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(after));
    timer_.async_wait([this, generation, alive](const boost::system::error_code& ec) {
        auto current = alive.lock();
        if (ec || !current || *current != generation || stopped_) return;
        // Activity since the wait began moved the end of the period: wait for the rest.
        const auto idle = std::chrono::steady_clock::now() - lastActivity_;
        if (idle < timeout_) {
            arm(std::chrono::duration_cast<Duration>(timeout_ - idle));
            return;
        }
        handleTimeout();
    });
}

void ActivityTimer::handleTimeout() {
    paused_ = true;
    if (onTimeout_) onTimeout_();
}

void ActivityTimer::ResetTimer() {
    // Called for every forwarded request: it only moves the period's start; the pending wait
    // notices when it ends and waits for the rest, so a busy tunnel does not touch the timer.
    if (paused_ || stopped_) return;
    lastActivity_ = std::chrono::steady_clock::now();
}

Duration ActivityTimer::GetTimeRemaining() const {
    if (paused_) return Duration::zero();
    auto left = timeout_ - (std::chrono::steady_clock::now() - lastActivity_);
    return left.count() < 0 ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

void ActivityTimer::Resume() {
    paused_ = false;
    lastActivity_ = std::chrono::steady_clock::now();
    if (!stopped_) arm(timeout_);
}

void ActivityTimer::Stop() {
    stopped_ = true;
    ++*generation_;
    timer_.cancel();
    done_.Close();
}

PauseManager::PauseManager(boost::asio::any_io_executor executor)
    : executor_(executor), resumeCh_(std::make_shared<tunnel::Signal>(executor)) {}

void PauseManager::Resume() {
    if (!paused_) return;
    paused_ = false;
    auto old = std::exchange(resumeCh_, std::make_shared<tunnel::Signal>(executor_));
    old->Close();
}

}  // namespace tarnix::service
