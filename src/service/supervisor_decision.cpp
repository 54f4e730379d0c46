/*
 * Turns the error of a failed dial into an outcome, and an outcome into the supervisor's next
 * step. Both functions keep no state and depend on their arguments alone. The supervisor applies a
 * decision's flags first and its action last.
 */
#include "service/supervisor.hpp"

namespace tarnix::service {

SupervisorOutcome OutcomeOfFailedConnect(const Error& error) {
    return error.code() == Errc::AuthRefused ? SupervisorOutcome::ConnectRefused
                                             : SupervisorOutcome::ConnectFailed;
}

SupervisorDecision DecideAfter(SupervisorOutcome outcome, const SupervisorDelays& delays) {
    using Action = SupervisorDecision::Action;
    switch (outcome) {
        case SupervisorOutcome::ConnectFailed:
            return {Action::Retry, delays.afterFailedConnect, false, false};
        case SupervisorOutcome::ConnectRefused:
            return {Action::ReportAuthFailure, {}, false, false};
        case SupervisorOutcome::TunnelRequestFailed:
            return {Action::Retry, delays.afterLostLink, false, true};
        case SupervisorOutcome::LinkLost:
            return {Action::Retry, delays.afterLostLink, true, true};
        case SupervisorOutcome::Cancelled:
        case SupervisorOutcome::StopRequested:
            return {Action::End, {}, false, true};
    }
    // Reached only by a value outside the enumeration; the default decision ends the supervisor.
    return {};
}

}  // namespace tarnix::service
