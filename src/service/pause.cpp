// The inactivity pause and the resume, and the report of the time left before a pause.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "service/client_service.hpp"

namespace tarnix::service {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using console::LogInfo;
using console::LogWarning;

namespace {

// The cast cuts off towards zero: 90 seconds gives 1 and 59 seconds gives 0.
std::int64_t WholeMinutes(Duration d) {
    return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

// Does nothing when there is no timer, so request handling can call it without checking.
void ClientService::ResetActivityTimer() {
    if (activityTimer_) activityTimer_->ResetTimer();
}

// Needs the activity timer to exist, as it reads the period from it unchecked.
asio::awaitable<void> ClientService::pauseProcedure() {
    const Duration period = activityTimer_->Timeout();
    log::Infof("Activity timer expired - pausing connections");
    console_->AddLog(
        LogWarning, "Session timeout",
        fmt::format("Tunnel paused after {} minutes of inactivity", WholeMinutes(period)));
    console_->UpdateTunnelStatus("Paused");
    // Must come before the links are closed. Each supervisor sees its link end and starts another
    // round, and only the pause state found there keeps it from dialling again.
    pauseManager_->Pause();
    co_await handleTimeout();
}

asio::awaitable<void> ClientService::handleTimeout() {
    console_->AddLog(LogWarning, "🕒 Tunnel paused due to inactivity", "Press 'r' to resume");
    bool sent = false;
    // One delivered notice is enough: the first successful write ends the loop, and a failed one
    // moves on to the next connected link.
    for (auto& conn : connections_) {
        if (!conn->IsConnected()) continue;
        protocol::Message pause;
        pause.Type = "tunnel_pause";
        pause.Subdomain = config_->Subdomain;
        auto result = co_await conn->WriteMessage(std::move(pause));
        if (result) {
            log::Infof("Sent tunnel pause signal to server");
            console_->AddLog(LogInfo, "Sent pause signal to server", "");
            sent = true;
            break;
        }
        const Error err = result.error();
        log::Errorf("Failed to send pause signal: {}", err);
    }
    if (!sent) log::Warnf("No connected connection available to send pause signal");

    int n = 0;
    // Closing comes second because the notice needs an open link.
    for (auto& conn : connections_) {
        ++n;
        console_->AddLog(LogInfo, fmt::format("Pausing connection {}", n), "");
        co_await closeConnection(conn.get());
    }
}

// Only posts the work, so the pause state is read and changed on the executor and not in the
// caller's context.
void ClientService::ResumeConnections() {
    asio::post(executor_, [this] { spawn(resumeOnLoop()); });
}

asio::awaitable<void> ClientService::resumeOnLoop() {
    // Makes a repeated resume harmless: the second finds the tunnel no longer paused and stops.
    if (!pauseManager_->IsPaused()) co_return;
    console_->AddLog(LogInfo, "Resuming tunnel connections", "");
    activityTimer_->Resume();
    pauseManager_->Resume();
    console_->UpdateTunnelStatus("Connecting");
}

asio::awaitable<void> ClientService::timerUpdateLoop() {
    tunnel::Signal& done = activityTimer_->Done();
    for (;;) {
        asio::steady_timer tick(executor_);
        tick.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
            options_.timings.remainingReport));
        // The first wait to finish cancels the other; index 0 is the tick.
        auto woke = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || done.Wait());
        // The signal is checked as well, since it may have closed in the same turn as the tick.
        if (woke.index() != 0 || done.IsClosed()) co_return;
        console_->UpdateTimerRemaining(activityTimer_->GetTimeRemaining());
    }
}

}  // namespace tarnix::service
