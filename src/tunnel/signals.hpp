#pragma once
// Channel-like primitives for tasks on the event loop: a one-shot signal that many tasks wait on,
// and an unbuffered stop channel. Both live on the loop: construct, call and await them on the
// loop's thread only (callers on other threads post to the loop). Every Wait() is cancellable,
// so it can be raced with boost::asio::experimental::awaitable_operators (||).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

namespace tarnix::tunnel {

/// A one-shot "closed" signal (the reader's end signal, the service's cancellation). Once
/// closed it stays closed: every pending and every later Wait() returns.
class Signal {
  public:
    explicit Signal(boost::asio::any_io_executor executor);
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    /// Closes the signal and wakes every waiter. Safe to repeat.
    void Close();
    bool IsClosed() const { return closed_; }
    /// Returns once the signal is closed (at once when it already is), or when the wait is
    /// cancelled.
    boost::asio::awaitable<void> Wait();

  private:
    boost::asio::steady_timer timer_;
    bool closed_ = false;
};

/// The unbuffered stop channel: an offer made without waiting is taken only by a task that is
/// waiting on the channel at that moment; otherwise it is dropped.
class StopChannel {
  public:
    explicit StopChannel(boost::asio::any_io_executor executor);
    StopChannel(const StopChannel&) = delete;
    StopChannel& operator=(const StopChannel&) = delete;

    /// Hands the offer to the longest-waiting task; true when one took it, false when none waited.
    bool TryOffer();
    /// Returns when this task takes an offer, or when the wait is cancelled (then nothing was
    /// taken: race it with || and look at which branch won).
    boost::asio::awaitable<void> Wait();
    /// Number of tasks waiting right now (for tests and diagnostics).
    std::size_t Waiting() const { return waiters_.size(); }

  private:
    struct Waiter;
    boost::asio::any_io_executor executor_;
    std::list<Waiter*> waiters_;
};

}  // namespace tarnix::tunnel
