// The supervisor coroutine of each connection and the authentication watcher. What to do after
// each outcome is DecideAfter's (supervisor_decision.cpp); the lines are the supervisor's own.
#include "service/supervisor.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "auth/credentials.hpp"
#include "log/log.hpp"
#include "service/client_service.hpp"

namespace tarnix::service {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using console::LogError;
using console::LogInfo;
using console::LogSuccess;
using console::LogWarning;

// Waits for whichever comes first, refused credentials or the service's shutdown. The first ends
// the process with status 1, the second takes the orderly way through shutDown.
asio::awaitable<void> ClientService::watchAuthErrors(std::shared_ptr<tunnel::Signal> ctx) {
    auto first = co_await (authErrorChan_->Wait() || ctx->Wait());
    if (first.index() == 0 && authErrorChan_->IsClosed()) {
        console_->AddLog(LogError, "❌ Authentication Failed", "");
        co_await stopConsole();
        auth::PrintAuthSetupInstructions();
        // exitProcess is a function supplied through the options and need not flush stdio, so the
        // instructions are pushed out before it is called.
        std::fflush(stdout);
        options_.exitProcess(1);
        // Keeps the shutdown path below from running if the supplied exit function returns.
        co_return;
    }
    console_->AddLog(LogInfo, "Shutdown signal received", "Terminating connections");
    co_await shutDown();
}

// Reached from a tunnel error on a live link and from a refused dial; closing the channel is what
// wakes watchAuthErrors.
void ClientService::signalAuthError() { authErrorChan_->Close(); }

// Gives true only if the whole delay passed with the context still open. The context is checked
// again after the wait because both may finish together, and shutdown must then win.
asio::awaitable<bool> ClientService::sleepOrCancel(Duration delay,
                                                   std::shared_ptr<tunnel::Signal> ctx) {
    asio::steady_timer timer(executor_);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(delay));
    auto result = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
    co_return result.index() == 0 && !ctx->IsClosed();
}

// Holds one connection for the life of the service. Each round checks for shutdown and pause,
// dials, requests the tunnel, waits for the link to end and lets DecideAfter choose what follows.
// The connection is a bare pointer and must outlive this coroutine.
asio::awaitable<void> ClientService::startSingleConnectionWithContext(
    std::shared_ptr<tunnel::Signal> ctx, int n, tunnel::Connection* conn) {
    const SupervisorDelays delays{config_->ReconnectDelay, options_.timings.afterLostConnection};
    for (;;) {
        if (ctx->IsClosed()) {
            console_->AddLog(LogInfo, fmt::format("Connection {}: Shutdown signal received", n),
                             "");
            co_return;
        }

        if (pauseManager_->IsPaused()) {
            console_->AddLog(LogWarning, fmt::format("Connection {}: Paused", n),
                             "Waiting for resume signal");
            auto resume = pauseManager_->WaitForResume();
            auto woke = co_await (resume->Wait() || ctx->Wait() || conn->GetStopChannel().Wait());
            // Only the resume signal, index 0, lets the round go on. A stop or a shutdown during
            // the pause ends the supervisor without another dial.
            if (woke.index() != 0 || ctx->IsClosed()) co_return;
            console_->AddLog(LogInfo, fmt::format("Connection {}: Resume signal received", n), "");
        }

        SupervisorOutcome outcome = SupervisorOutcome::LinkLost;
        // Read once, so the line for a failed dial matches the line that announced the attempt.
        const bool reconnecting = conn->IsReconnecting();
        if (reconnecting) {
            console_->AddLog(LogWarning,
                             fmt::format("Connection {}: Attempting to reconnect...", n), "");
            console_->UpdateTunnelStatus("Reconnecting");
        } else {
            console_->AddLog(LogInfo, fmt::format("Connection {}: Connecting to server", n),
                             config_->ConnectURL);
            console_->UpdateTunnelStatus("Connecting");
        }

        auto connected = co_await conn->Connect();
        if (!connected) {
            const std::string cause = connected.error().message();
            console_->AddLog(LogError,
                             reconnecting
                                 ? fmt::format("Connection {}: Reconnection failed", n)
                                 : fmt::format("Connection {}: Initial connection failed", n),
                             cause);
            outcome = OutcomeOfFailedConnect(connected.error());
            // Only the log line is written here; the watcher is told further down, when the
            // decision is carried out.
            if (outcome == SupervisorOutcome::ConnectRefused) {
                log::Errorf(
                    "Connection {}: Authentication error during connection - signaling application "
                    "termination",
                    n);
            }
        } else {
            // Cleared only by a successful dial and set again by every retry. If the very first
            // dial fails, the second round is therefore already announced as a reconnect.
            conn->SetReconnecting(false);
            console_->AddLog(LogSuccess, fmt::format("Connection {}: Connected to server", n),
                             config_->ConnectURL);
            console_->AddLog(LogInfo, fmt::format("Connection {}: Client ID", n),
                             conn->GetClientID());
            console_->UpdateTunnelStatus("Connected");

            auto requested = co_await conn->RequestTunnel();
            if (!requested) {
                const Error err = requested.error();
                log::Errorf("Connection {}: Failed to request tunnel: {}", n, err);
                outcome = SupervisorOutcome::TunnelRequestFailed;
            } else {
                // Each link gets a new signal, because one left closed by the previous reader
                // would end the wait below at once. The reader, the ping task and this coroutine
                // share it.
                auto endSignal = std::make_shared<tunnel::Signal>(executor_);
                spawn(handleMessages(n, conn, endSignal));
                spawn(keepAlive(n, conn, endSignal));

                auto woke =
                    co_await (ctx->Wait() || conn->GetStopChannel().Wait() || endSignal->Wait());
                // The index follows the order of the waits: 0 context, 1 stop, 2 reader's end. The
                // context is also asked directly, so a link lost during shutdown counts as
                // cancelled and is not retried.
                if (ctx->IsClosed() || woke.index() == 0) {
                    log::Infof("Connection {}: Context cancelled, stopping", n);
                    outcome = SupervisorOutcome::Cancelled;
                } else if (woke.index() == 1) {
                    log::Infof("Connection {}: Stop signal received", n);
                    outcome = SupervisorOutcome::StopRequested;
                } else {
                    log::Warnf("Connection {}: Connection lost", n);
                    outcome = SupervisorOutcome::LinkLost;
                }
            }
        }

        const SupervisorDecision next = DecideAfter(outcome, delays);
        // Done before the close because the close is awaited and other tasks may run meanwhile:
        // handleHTTPRequest checks this mark and skips requests on a dropped link.
        if (next.dropConnected) conn->SetConnected(false);
        if (next.action == SupervisorDecision::Action::Retry) conn->SetReconnecting(true);
        // Awaited before the delay, so the old link is closed before the next dial.
        if (next.closeLink) co_await closeConnection(conn);
        switch (next.action) {
            case SupervisorDecision::Action::ReportAuthFailure:
                signalAuthError();
                co_return;
            case SupervisorDecision::Action::End:
                co_return;
            case SupervisorDecision::Action::Retry:
                if (!co_await sleepOrCancel(next.delay, ctx)) co_return;
                break;
        }
    }
}

// Runs beside the reader on the same link and reports only an unanswered ping; for any other end
// of the ping loop it returns silently.
asio::awaitable<void> ClientService::keepAlive(int n, tunnel::Connection* conn,
                                               std::shared_ptr<tunnel::Signal> endSignal) {
    auto end = co_await conn->StartPingLoop(endSignal);
    if (end != tunnel::PingLoopEnd::Unanswered) co_return;
    // The link is already shut: the reader ends and the supervisor reconnects as for any loss.
    const double seconds =
        std::chrono::duration<double>(tunnel::PongDeadline(conn->GetConfig().PingInterval)).count();
    log::Warnf("Connection {}: No answer within {:g}s of a ping, reconnecting", n, seconds);
    console_->AddLog(LogWarning, fmt::format("Connection {}: Connection lost", n),
                     fmt::format("No answer within {:g}s of a ping", seconds));
}

}  // namespace tarnix::service
