/*
 * Exercises the two wake-up primitives of the tunnel code on a single-threaded io_context. Signal
 * is a latch: closing it releases all current waiters, and later waits return at once. StopChannel
 * hands an offer to one task that is waiting at that moment and drops it otherwise. Each test
 * spawns small counting coroutines, uses poll to bring them to their wait, acts, then drains the
 * loop and compares the counters.
 */
#include "tunnel/signals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace tarnix::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> WaitSignal(Signal* signal, int* woke) {
    co_await signal->Wait();
    ++*woke;
}

asio::awaitable<void> WaitStop(StopChannel* channel, int* took) {
    co_await channel->Wait();
    ++*took;
}

// Races a stop wait against a short timer; records which side won.
asio::awaitable<void> RaceStopAgainstTimer(StopChannel* channel, int* timerWon) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // The || operator cancels the side that loses. Index 1 is the timer, so the cancelled side is
    // the stop wait.
    auto result = co_await (channel->Wait() || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) ++*timerWon;
}

// Runs the loop until it has no work left; the guard fails a test that would hang.
void RunToIdle(asio::io_context& ioc) {
    // An io_context that ran out of work stays stopped, and a further run would return at once.
    // restart is what lets a test drain the loop a second time.
    ioc.restart();
    ioc.run_for(5s);
    ASSERT_TRUE(ioc.stopped()) << "work left on the loop";
}

TEST(SignalTest, CloseWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
    asio::io_context ioc;
    Signal signal(ioc.get_executor());
    int woke = 0;
    for (int i = 0; i < 3; ++i) asio::co_spawn(ioc, WaitSignal(&signal, &woke), asio::detached);
    // Lets all three coroutines start and suspend in Wait. Without it, Close would come first and
    // only the already-closed path would be tested.
    ioc.poll();
    EXPECT_EQ(woke, 0);
    EXPECT_FALSE(signal.IsClosed());

    signal.Close();
    signal.Close();  // a repeat is harmless
    RunToIdle(ioc);
    EXPECT_EQ(woke, 3);
    EXPECT_TRUE(signal.IsClosed());

    asio::co_spawn(ioc, WaitSignal(&signal, &woke), asio::detached);
    RunToIdle(ioc);
    EXPECT_EQ(woke, 4);
}

TEST(StopChannelTest, OfferIsTakenOnlyByATaskWaitingAtThatMoment) {
    asio::io_context ioc;
    StopChannel channel(ioc.get_executor());
    EXPECT_FALSE(channel.TryOffer()) << "an offer without a waiter must be dropped";

    int took = 0;
    asio::co_spawn(ioc, WaitStop(&channel, &took), asio::detached);
    asio::co_spawn(ioc, WaitStop(&channel, &took), asio::detached);
    ioc.poll();
    // Both tasks must be registered before the offer, or the check that one of them stays asleep
    // would mean nothing.
    ASSERT_EQ(channel.Waiting(), 2u);

    EXPECT_TRUE(channel.TryOffer());
    ioc.poll();
    EXPECT_EQ(took, 1) << "one offer wakes one waiter";
    EXPECT_EQ(channel.Waiting(), 1u);

    EXPECT_TRUE(channel.TryOffer());
    RunToIdle(ioc);
    EXPECT_EQ(took, 2);
    EXPECT_FALSE(channel.TryOffer()) << "the dropped offer is not kept for a later waiter";
}

TEST(StopChannelTest, WaiterThatLostARaceTakesNoLaterOffer) {
    asio::io_context ioc;
    StopChannel channel(ioc.get_executor());
    int timerWon = 0;
    asio::co_spawn(ioc, RaceStopAgainstTimer(&channel, &timerWon), asio::detached);
    // No offer is made, so the 10 ms timer has to win.
    RunToIdle(ioc);
    EXPECT_EQ(timerWon, 1);
    // The cancelled wait must have removed itself; a stale entry would swallow the next offer.
    EXPECT_EQ(channel.Waiting(), 0u);
    EXPECT_FALSE(channel.TryOffer());
}

}  // namespace
}  // namespace tarnix::tunnel
