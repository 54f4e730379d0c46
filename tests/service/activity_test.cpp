/*
 * Runs the timer and the pause manager on a local io_context in real time and counts callbacks and
 * woken coroutines. Handlers run only inside run_for, on the test's own thread, so plain counters
 * suffice. A context that ran out of work must be restarted before the next run_for, or that call
 * returns at once.
 */
#include "service/activity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnix::service {
namespace {

using namespace std::chrono_literals;

TEST(ActivityTimer, FiresOnceAfterThePeriodAndPausesUntilResume) {
    boost::asio::io_context io;
    int fired = 0;
    // The period leaves room for a loaded machine between a start and the reading after it.
    ActivityTimer timer(io.get_executor(), 300ms, [&] { ++fired; });
    EXPECT_GT(timer.GetTimeRemaining(), 150ms);
    io.run_for(2s);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(timer.IsPaused());
    EXPECT_EQ(timer.GetTimeRemaining(), 0ns);

    // A request while paused changes nothing.
    timer.ResetTimer();
    EXPECT_TRUE(timer.IsPaused());

    timer.Resume();
    EXPECT_FALSE(timer.IsPaused());
    EXPECT_GT(timer.GetTimeRemaining(), 150ms);
    io.restart();
    io.run_for(2s);
    EXPECT_EQ(fired, 2);
}

TEST(ActivityTimer, ResetRestartsTheFullPeriod) {
    boost::asio::io_context io;
    int fired = 0;
    ActivityTimer timer(io.get_executor(), 400ms, [&] { ++fired; });
    // Keep resetting for longer than one period: it must never fire.
    for (int i = 0; i < 6; ++i) {
        io.run_for(100ms);
        io.restart();
        // Six rounds of 100ms exceed the 400ms period, so a reset that failed to rearm the timer
        // would show.
        timer.ResetTimer();
    }
    EXPECT_EQ(fired, 0);
    io.run_for(2s);
    EXPECT_EQ(fired, 1);
}

TEST(ActivityTimer, NegativePeriodExpiresAtOnceAndStopPreventsLaterExpiry) {
    boost::asio::io_context io;
    int fired = 0;
    ActivityTimer immediate(io.get_executor(), -1min, [&] { ++fired; });
    // Adding 100 makes a wrong expiry visible as 101 instead of 1.
    ActivityTimer stopped(io.get_executor(), 20ms, [&] { fired += 100; });
    stopped.Stop();
    // A second Stop must be harmless.
    stopped.Stop();
    EXPECT_TRUE(stopped.Done().IsClosed());
    io.run_for(80ms);
    EXPECT_EQ(fired, 1);
}

TEST(PauseManager, ResumeWakesEveryWaiterOnce) {
    boost::asio::io_context io;
    PauseManager pm(io.get_executor());
    pm.Resume();  // not paused: nothing happens
    auto unchanged = pm.WaitForResume();
    EXPECT_FALSE(unchanged->IsClosed());

    pm.Pause();
    EXPECT_TRUE(pm.IsPaused());
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        // The lambda captures nothing: parameters are copied into the coroutine frame, which
        // outlives the temporary lambda and keeps the signal alive.
        boost::asio::co_spawn(
            io,
            [](std::shared_ptr<tunnel::Signal> s, int* count) -> boost::asio::awaitable<void> {
                co_await s->Wait();
                ++*count;
            }(pm.WaitForResume(), &woken),
            boost::asio::detached);
    }
    // Lets all three coroutines start and suspend before Resume.
    io.run_for(20ms);
    EXPECT_EQ(woken, 0);
    pm.Resume();
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(pm.IsPaused());
    // After a resume, waiters get an unclosed signal, not the spent one.
    EXPECT_FALSE(pm.WaitForResume()->IsClosed());
}

}  // namespace
}  // namespace tarnix::service
