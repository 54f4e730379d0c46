#include "tunnel/signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnix::tunnel {

namespace asio = boost::asio;

// Both primitives park waiters on a timer that never expires by itself; cancel() is the wake-up
// (it wakes every wait pending at that moment and leaves later waits alone), and the state
// checked after the wake tells a real wake-up from a cancelled wait.

Signal::Signal(asio::any_io_executor executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void Signal::Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
}

asio::awaitable<void> Signal::Wait() {
    if (closed_) co_return;
    // Returns on Close() (which cancels the wait) and on cancellation of this wait alike; a
    // cancelled waiter lost its race and nobody looks at how it ended.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct StopChannel::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool taken = false;
};

StopChannel::StopChannel(asio::any_io_executor executor) : executor_(std::move(executor)) {}

bool StopChannel::TryOffer() {
    if (waiters_.empty()) return false;
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->taken = true;
    waiter->timer.cancel();
    return true;
}

asio::awaitable<void> StopChannel::Wait() {
    Waiter waiter(executor_);
    // A taker unlinks the waiter itself; a cancelled wait, or a frame destroyed while parked,
    // must unlink it so that no later offer is handed to a task that is gone.
    struct Unlink {
        std::list<Waiter*>& list;
        std::list<Waiter*>::iterator it;
        Waiter& waiter;
        ~Unlink() {
            if (!waiter.taken) list.erase(it);
        }
    } unlink{waiters_, waiters_.insert(waiters_.end(), &waiter), waiter};
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarnix::tunnel
