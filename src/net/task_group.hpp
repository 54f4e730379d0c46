#pragma once
// The owner of a part's coroutine tasks on the event loop: each task is started with a
// cancellation slot of its own, and CancelAndJoin cancels every task still running and waits
// until all have ended, so the part can go away with nothing of it left on the loop.
//
// Threading: construct, spawn and join on the event loop's thread only (the executor given at
// construction). Handlers of ended tasks keep the group's state alive, so the group may be
// destroyed while tasks still run; they then end unowned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace tarnix::net {

/// Logs an exception that escaped a task ("Task ended with an unexpected error: %s"); does
/// nothing for null. Any thread.
void LogEscaped(std::exception_ptr e);

class TaskGroup {
  public:
    /// Called when a task has ended, with the exception that escaped it (or null).
    using OnEnd = std::function<void(std::exception_ptr)>;

    explicit TaskGroup(boost::asio::any_io_executor executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    /// Starts `task`; an exception that escapes it is logged ("Task ended with an unexpected
    /// error: %s"). After CancelAndJoin has begun the task is not started at all.
    void Spawn(boost::asio::awaitable<void> task);
    /// The same, with `onEnd` told of the task's end instead of the log. `onEnd` also runs (with
    /// no exception) for a task that is not started because the group is closed.
    void Spawn(boost::asio::awaitable<void> task, OnEnd onEnd);

    /// Closes the group to new tasks, cancels every running task (terminal cancellation: its
    /// pending wait ends with operation_aborted, and a cancelled task that waits again gets the
    /// same error as an exception, which is not logged) and returns once all have ended. Safe to
    /// repeat and to await from several tasks at once; a task of the group must not await it.
    boost::asio::awaitable<void> CancelAndJoin();

    /// Tasks started and not yet ended.
    std::size_t Running() const;
    bool Closed() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarnix::net
