#include "net/task_group.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <iterator>
#include <list>
#include <vector>

#include "log/log.hpp"

namespace tarnix::net {

namespace asio = boost::asio;

struct TaskGroup::State {
    explicit State(asio::any_io_executor ex) : executor(ex), allEnded(ex) {
        allEnded.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor executor;
    // Running tasks' signals; ended tasks' nodes wait in `spare` to be used again, so starting
    // a task allocates nothing here once the group has seen as many at once.
    std::list<asio::cancellation_signal> running;
    std::list<asio::cancellation_signal> spare;
    // Cancelled (never expires) whenever the last running task ends: wakes the joiners.
    asio::steady_timer allEnded;
    bool closed = false;
};

namespace {

bool IsCancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

void LogEscaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::Errorf("Task ended with an unexpected error: {}", ex.what());
    }
}

TaskGroup::TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}

void TaskGroup::Spawn(asio::awaitable<void> task) { Spawn(std::move(task), &LogEscaped); }

void TaskGroup::Spawn(asio::awaitable<void> task, OnEnd onEnd) {
    State& s = *state_;
    if (s.closed) {
        if (onEnd) onEnd(nullptr);
        return;
    }
    if (s.spare.empty()) s.spare.emplace_back();
    s.running.splice(s.running.end(), s.spare, s.spare.begin());
    auto node = std::prev(s.running.end());
    asio::co_spawn(
        s.executor, std::move(task),
        asio::bind_cancellation_slot(
            node->slot(), [state = state_, node, onEnd = std::move(onEnd)](std::exception_ptr e) {
                // A task that the group cancelled may end by the cancellation's exception: that
                // is its expected end, not a fault.
                if (e && state->closed && IsCancellation(e)) e = nullptr;
                state->spare.splice(state->spare.end(), state->running, node);
                if (state->running.empty()) state->allEnded.cancel();
                if (onEnd) onEnd(e);
            }));
}

asio::awaitable<void> TaskGroup::CancelAndJoin() {
    auto state = state_;
    state->closed = true;
    // A task may end inside its own cancellation, which moves its node to `spare` (and may end
    // others with it): take the list first, and cancel only what still runs.
    std::vector<asio::cancellation_signal*> toCancel;
    toCancel.reserve(state->running.size());
    for (auto& signal : state->running) toCancel.push_back(&signal);
    for (asio::cancellation_signal* signal : toCancel) {
        const bool running = std::any_of(state->running.begin(), state->running.end(),
                                         [signal](const auto& s) { return &s == signal; });
        if (running) signal->emit(asio::cancellation_type::terminal);
    }
    while (!state->running.empty()) {
        (void)co_await state->allEnded.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::size_t TaskGroup::Running() const { return state_->running.size(); }

bool TaskGroup::Closed() const { return state_->closed; }

}  // namespace tarnix::net
