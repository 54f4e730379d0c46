// The supervisor's decision after each outcome of an attempt: what it retries, after which
// delay, what it closes, and when it ends or reports a refusal.
#include "service/supervisor.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnix::service {
namespace {

using namespace std::chrono_literals;
using Action = SupervisorDecision::Action;

TEST(DecideAfter, Table) {
    const SupervisorDelays delays{5s, 2s};
    struct Case {
        const char* name;  // and the fault it catches
        SupervisorOutcome outcome;
        SupervisorDecision want;
    };
    const Case cases[] = {
        {"failed dial waits the configured delay, not the 2 s one, and closes nothing",
         SupervisorOutcome::ConnectFailed,
         {Action::Retry, 5s, false, false}},
        {"refused credentials end the supervisor with a report, without a retry",
         SupervisorOutcome::ConnectRefused,
         {Action::ReportAuthFailure, 0s, false, false}},
        {"failed tunnel request closes the link and retries after 2 s",
         SupervisorOutcome::TunnelRequestFailed,
         {Action::Retry, 2s, false, true}},
        {"lost link is marked not connected before the close, so nothing more is written to it",
         SupervisorOutcome::LinkLost,
         {Action::Retry, 2s, true, true}},
        {"cancellation closes the link and ends without a retry",
         SupervisorOutcome::Cancelled,
         {Action::End, 0s, false, true}},
        {"a stop request closes the link and ends",
         SupervisorOutcome::StopRequested,
         {Action::End, 0s, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecideAfter(c.outcome, delays), c.want);
    }
}

// A failed dial is a refusal by its code alone: the text is for people, and a host name or a
// system message may hold any phrase.
TEST(DecideAfter, FailedDialIsARefusalByItsCode) {
    const SupervisorDelays delays{5s, 2s};
    const Error refused("websocket: bad handshake", Errc::AuthRefused);
    struct Case {
        const char* name;
        Error error;
        Action want;
    };
    const Case cases[] = {
        {"a refused upgrade ends the run", refused, Action::ReportAuthFailure},
        {"a wrapped refusal keeps its code", Error::Wrap("dial", refused),
         Action::ReportAuthFailure},
        {"a refusal's words without its code are retried", Error("websocket: bad handshake"),
         Action::Retry},
        {"a host named like a refusal is retried",
         Error("dial tcp: lookup forbidden.example: no such host"), Action::Retry},
        {"a wrap may give its own code", Error::Wrap("dial", refused, Errc::Unknown),
         Action::Retry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecideAfter(OutcomeOfFailedConnect(c.error), delays).action, c.want);
    }
}

TEST(DecideAfter, DelaysComeFromTheCaller) {
    // Tests and the configuration shorten the delays: none is fixed inside the decision.
    const SupervisorDelays delays{30ms, 7ms};
    EXPECT_EQ(DecideAfter(SupervisorOutcome::ConnectFailed, delays).delay, 30ms);
    EXPECT_EQ(DecideAfter(SupervisorOutcome::LinkLost, delays).delay, 7ms);
}

}  // namespace
}  // namespace tarnix::service
