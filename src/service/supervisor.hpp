#pragma once
// The connection supervisor's decision: what ended an attempt to hold a connection, and what
// the supervisor does next. A pure function, so every outcome is tested from a table; the
// supervisor coroutine (ClientService::startSingleConnectionWithContext) only carries it out.

#include <chrono>

#include "base/error.hpp"

namespace tarnix::service {

/// How one attempt of the supervisor ended.
enum class SupervisorOutcome {
    ConnectFailed,        // dialling failed for any other reason
    ConnectRefused,       // dialling failed with an authentication refusal
    TunnelRequestFailed,  // the tunnel request could not be written
    LinkLost,             // the connection's reader ended (loss, region change, tunnel error)
    Cancelled,            // the service's context closed while the link was up
    StopRequested,        // Stop offered a stop while the link was up
};

/// The delays between attempts.
struct SupervisorDelays {
    std::chrono::nanoseconds afterFailedConnect;  // the configured reconnect delay
    std::chrono::nanoseconds afterLostLink;       // after a failed tunnel request or a loss
};

struct SupervisorDecision {
    enum class Action {
        Retry,              // wait `delay` (unless cancelled), then try again as reconnecting
        ReportAuthFailure,  // tell the watcher that the credentials were refused, then end
        End,                // end the supervisor
    };
    Action action = Action::End;
    std::chrono::nanoseconds delay{0};
    /// Mark the link as no longer connected before closing it (nothing more is sent on it).
    bool dropConnected = false;
    /// Close the connection before going on.
    bool closeLink = false;

    bool operator==(const SupervisorDecision&) const = default;
};

/// How an attempt whose dial failed with `error` ended: ConnectRefused when the service refused
/// the credentials (the code AuthRefused, whatever the text), else ConnectFailed. Any thread.
SupervisorOutcome OutcomeOfFailedConnect(const Error& error);

/// What the supervisor does after `outcome`. Any thread.
SupervisorDecision DecideAfter(SupervisorOutcome outcome, const SupervisorDelays& delays);

}  // namespace tarnix::service
