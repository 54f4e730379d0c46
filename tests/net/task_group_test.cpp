// The task group: Spawn owns tasks, CancelAndJoin cancels whatever still runs and returns only
// once every task has ended, leaving nothing on the loop.
#include "net/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnix::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Ends {
    int count = 0;
    std::vector<std::string> errors;
};

TaskGroup::OnEnd Recorder(Ends* ends) {
    return [ends](std::exception_ptr e) {
        ++ends->count;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ends->errors.emplace_back(ex.what());
        }
    };
}

// Waits an hour, then (when cancelled) waits again: the second wait throws the cancellation.
asio::awaitable<void> WaitsTwice(int* firstWaitEnded) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 1h);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ++*firstWaitEnded;
    timer.expires_after(1h);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Throws() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("boom");
}

asio::awaitable<void> Nothing() { co_return; }

// Waits for an operation that, once cancelled, completes at once, inside the cancellation
// itself: the task then ends while the group is still cancelling the others.
asio::awaitable<void> EndsInsideTheCancellation() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            slot.assign([held](asio::cancellation_type) {
                // Completing clears the slot, and with it this function: keep the handler.
                auto keep = held;
                (*keep)(asio::error::operation_aborted);
            });
        },
        asio::use_awaitable);
}

asio::awaitable<void> Join(TaskGroup* group, int* joined) {
    co_await group->CancelAndJoin();
    ++*joined;
}

TEST(TaskGroup, CancelAndJoinEndsEveryTaskAndLeavesNoWork) {
    asio::io_context ioc;
    TaskGroup group(ioc.get_executor());
    Ends ends;
    int firstWaitEnded = 0;
    for (int i = 0; i < 3; ++i) group.Spawn(WaitsTwice(&firstWaitEnded), Recorder(&ends));
    group.Spawn(Nothing(), Recorder(&ends));
    ioc.run_for(20ms);
    EXPECT_EQ(group.Running(), 3u);

    // Two joiners at once: both return, and only after the last task ended.
    int joined = 0;
    asio::co_spawn(ioc, Join(&group, &joined), asio::detached);
    asio::co_spawn(ioc, Join(&group, &joined), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    ioc.restart();
    ioc.run_for(10s);
    EXPECT_TRUE(ioc.stopped()) << "work was left on the loop";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(joined, 2);
    EXPECT_EQ(firstWaitEnded, 3);
    EXPECT_EQ(ends.count, 4);
    EXPECT_TRUE(ends.errors.empty())
        << "the cancellation's own exception counts as a clean end: " << ends.errors.front();
    EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, TasksThatEndInsideTheCancellationLeaveTheRestCancelled) {
    asio::io_context ioc;
    TaskGroup group(ioc.get_executor());
    Ends ends;
    int firstWaitEnded = 0;
    // Ended tasks leave spare slots behind, as in a long run.
    for (int i = 0; i < 5; ++i) group.Spawn(Nothing(), Recorder(&ends));
    ioc.run_for(20ms);
    for (int i = 0; i < 3; ++i) {
        group.Spawn(EndsInsideTheCancellation(), Recorder(&ends));
        group.Spawn(WaitsTwice(&firstWaitEnded), Recorder(&ends));
    }
    ioc.restart();
    ioc.run_for(20ms);
    ASSERT_EQ(group.Running(), 6u);

    int joined = 0;
    asio::co_spawn(ioc, Join(&group, &joined), asio::detached);
    ioc.restart();
    ioc.run_for(10s);
    EXPECT_TRUE(ioc.stopped()) << "work was left on the loop";
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(firstWaitEnded, 3);
    EXPECT_EQ(ends.count, 11);
    EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, EscapedErrorsReachTheOwnerAndClosedGroupsStartNothing) {
    asio::io_context ioc;
    TaskGroup group(ioc.get_executor());
    Ends ends;
    group.Spawn(Throws(), Recorder(&ends));
    ioc.run_for(5s);
    ASSERT_EQ(ends.errors, std::vector<std::string>{"boom"});

    int joined = 0;
    asio::co_spawn(ioc, Join(&group, &joined), asio::detached);
    ioc.restart();
    ioc.run_for(5s);
    EXPECT_EQ(joined, 1);
    EXPECT_TRUE(group.Closed());

    // After the join the group takes no task: it is not started, its owner still hears of it.
    int firstWaitEnded = 0;
    group.Spawn(WaitsTwice(&firstWaitEnded), Recorder(&ends));
    EXPECT_EQ(ends.count, 2);
    EXPECT_EQ(group.Running(), 0u);
    ioc.restart();
    ioc.run_for(5s);
    EXPECT_TRUE(ioc.stopped());
    EXPECT_EQ(firstWaitEnded, 0);
}

TEST(TaskGroup, ManyTasksOneAfterAnother) {
    // Ended tasks' slots are used again: a slot must carry no old task's cancellation.
    asio::io_context ioc;
    TaskGroup group(ioc.get_executor());
    Ends ends;
    for (int i = 0; i < 100; ++i) {
        group.Spawn(Nothing(), Recorder(&ends));
        ioc.restart();
        ioc.run_for(1s);
    }
    int firstWaitEnded = 0;
    group.Spawn(WaitsTwice(&firstWaitEnded), Recorder(&ends));
    ioc.restart();
    ioc.run_for(10ms);
    int joined = 0;
    asio::co_spawn(ioc, Join(&group, &joined), asio::detached);
    ioc.restart();
    ioc.run_for(5s);
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(ends.count, 101);
    EXPECT_EQ(firstWaitEnded, 1);
}

}  // namespace
}  // namespace tarnix::net
