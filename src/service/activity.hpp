#pragma once
// The inactivity period and the paused state. Both live on the event loop: construct, call and
// await them on the loop's thread only (the console's resume key posts to the loop).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "tunnel/signals.hpp"

namespace tarnix::service {

using Duration = std::chrono::nanoseconds;

/// Measures the inactivity period and fires once when it runs out. The period starts at
/// construction.
class ActivityTimer {
  public:
    ActivityTimer(boost::asio::any_io_executor executor, Duration timeout,
                  std::function<void()> onTimeout);
    ActivityTimer(const ActivityTimer&) = delete;
    ActivityTimer& operator=(const ActivityTimer&) = delete;

    /// Restarts the full period; does nothing while paused.
    void ResetTimer();
    /// Time left in the current period; 0 while paused or once it has run out.
    Duration GetTimeRemaining() const;
    /// Leaves the paused state and starts a new full period.
    void Resume();
    /// Stops the timer for good and closes Done(). Safe to repeat.
    void Stop();
    bool IsPaused() const { return paused_; }
    Duration Timeout() const { return timeout_; }
    /// Closed by Stop: tells the remaining-time report to end.
    tunnel::Signal& Done() { return done_; }

  private:
    void arm(Duration after);
    void handleTimeout();

    Duration timeout_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point lastActivity_;
    bool paused_ = false;
    bool stopped_ = false;
    std::function<void()> onTimeout_;
    tunnel::Signal done_;
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

/// The paused state that the connection supervisors consult, and the signal that wakes them.
class PauseManager {
  public:
    explicit PauseManager(boost::asio::any_io_executor executor);

    void Pause() { paused_ = true; }
    /// When paused: clears the state and wakes every task waiting on WaitForResume's signal.
    void Resume();
    bool IsPaused() const { return paused_; }
    /// The signal that the next Resume closes.
    std::shared_ptr<tunnel::Signal> WaitForResume() const { return resumeCh_; }

  private:
    boost::asio::any_io_executor executor_;
    bool paused_ = false;
    std::shared_ptr<tunnel::Signal> resumeCh_;
};

}  // namespace tarnix::service
