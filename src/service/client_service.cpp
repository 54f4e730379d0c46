/*
 * Builds the tunnel client around a tunnel record, runs it and takes it down again.
 * NewClientService fetches the record and hands it to AssembleClientService, whose assemble call
 * completes the config and creates the console, forwarder, timer and connections. StartWithContext
 * then starts the console and one supervisor per connection, and waits until they have ended or
 * ctx closes. Coroutines are spawned into tasks_, which Stop cancels and joins; the console's
 * Start and Stop run on the one-thread blockingPool_ instead. assemble must come first, because
 * the later steps use console_ unchecked.
 */
#include "service/client_service.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstdlib>

#include "console/console.hpp"
#include "log/log.hpp"
#include "net/blocking.hpp"

namespace tarnix::service {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using console::LogInfo;
using console::LogSuccess;
using console::LogWarning;

namespace {

void PrintOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

ClientService::ClientService(asio::any_io_executor executor, std::shared_ptr<config::Config> config,
                             std::optional<auth::Credentials> credentials, ServiceOptions options)
    : executor_(executor),
      config_(std::move(config)),
      credentials_(std::move(credentials)),
      options_(std::move(options)),
      tasks_(executor) {
    if (!options_.exitProcess) {
        options_.exitProcess = [](int status) {
            // _Exit runs no destructors or atexit handlers and need not flush streams, so the log
            // and the stdio buffers are written out first.
            log::Flush();
            std::fflush(nullptr);
            std::_Exit(status);
        };
    }
}

// Waits for the pool's pending jobs before the members are destroyed: a job from stopConsole or
// StartWithContext holds a raw pointer to the console.
ClientService::~ClientService() { blockingPool_.join(); }

std::unique_ptr<ClientService> NewClientService(asio::any_io_executor executor,
                                                std::shared_ptr<config::Config> config,
                                                std::optional<auth::Credentials> credentials,
                                                ServiceOptions options) {
    const std::string subdomain = config->Subdomain;
    log::Infof("Fetching tunnel configuration for subdomain: {}", subdomain);
    PrintOut(fmt::format("🔄 Fetching tunnel configuration for subdomain: {}\n", subdomain));

    auto record = fetchTunnelConnectionInfo(*config, credentials);
    if (!record) {
        PrintOut(fmt::format("\n❌ ERROR: Failed to fetch tunnel configuration for subdomain '{}'\n",
                             subdomain));
        PrintOut("   Please check:\n");
        PrintOut("   - The subdomain exists and is associated with your account\n");
        PrintOut("   - Your authentication token is valid\n");
        PrintOut("   - You have network connectivity\n\n");
        // Must not return: the code below dereferences record without another check.
        log::Fatalf("failed to fetch tunnel configuration for subdomain: {}", subdomain);
    }
    PrintOut("✅ Tunnel configuration fetched successfully\n\n");

    return AssembleClientService(executor, std::move(config), std::move(credentials), *record,
                                 std::move(options));
}

std::unique_ptr<ClientService> AssembleClientService(asio::any_io_executor executor,
                                                     std::shared_ptr<config::Config> config,
                                                     std::optional<auth::Credentials> credentials,
                                                     const protocol::TunnelConnection& record,
                                                     ServiceOptions options) {
    // The object gets its final heap address before assemble runs, since assemble hands `this` to
    // the timer, the connection handlers and a terminal console.
    auto service = std::make_unique<ClientService>(executor, std::move(config),
                                                   std::move(credentials), std::move(options));
    service->assemble(record);
    return service;
}

void ClientService::assemble(const protocol::TunnelConnection& record) {
    config::Config& cfg = *config_;

    if (options_.makeConsole) {
        console_ = options_.makeConsole(cfg);
    } else {
        console_ = console::NewConsole(cfg);
    }
    console_->AddLog(LogInfo, "Fetching tunnel configuration", cfg.Subdomain);
    console_->AddLog(LogSuccess, "Tunnel configuration fetched",
                     fmt::format("Region: {}", record.Region));
    console_->AddLog(LogInfo, "Connect RequestPath", record.GetConnectUrl(cfg.Service));
    console_->UpdateConnectionInfo(record);

    // An override changes only the dialled address; PublicURL and the address shown on the console
    // still come from the record.
    cfg.ConnectURL =
        options_.connectUrl.empty() ? record.GetConnectUrl(cfg.Service) : options_.connectUrl;
    cfg.PublicURL = record.GetPublicUrl(cfg.Service);
    log::Info("Connection RequestPath: ", cfg.ConnectURL);

    if (record.InspectEnabled) {
        // Set before cfg goes to the factory: a record port of 0 becomes 4000, 4100 stays 4100.
        cfg.InspectPort = record.InspectPort == 0 ? 4000 : record.InspectPort;
        if (options_.makeInspector) inspectServer_ = options_.makeInspector(cfg, record);
        if (inspectServer_) {
            console_->AddLog(
                LogSuccess, "Inspect server started",
                fmt::format("http://127.0.0.1:{} (WebSocket: /inspect, Replay: /replay)",
                            cfg.InspectPort));
            console_->UpdateInspectURL(InspectConsoleUrl(cfg));
        } else {
            console_->AddLog(LogWarning, "HTTP Inspector unavailable",
                             "This build has no inspect server");
        }
    } else {
        console_->AddLog(LogInfo, "HTTP Inspector disabled", "Inspect server not started");
    }

    // The inspector pointer is null when the record disables it or no factory made one.
    // httpHandler_ is declared after inspectServer_, so it is destroyed before the object it
    // borrows.
    httpHandler_ = forward::NewHandler(executor_, cfg, inspectServer_.get());
    responses_ = std::make_unique<ResponseWriter>(cfg, *console_);
    authErrorChan_ = std::make_shared<tunnel::Signal>(executor_);

    if (auto* terminal = dynamic_cast<console::TerminalConsole*>(console_.get())) {
        terminal->SetClientService(this);
    }

    pauseManager_ = std::make_unique<PauseManager>(executor_);
    // A SessionTimeout of 0 means the default from the timings, 60 minutes unless replaced; it
    // does not switch the pause off.
    const Duration period = cfg.SessionTimeout.count() == 0 ? options_.timings.defaultSessionTimeout
                                                            : cfg.SessionTimeout;
    activityTimer_ =
        std::make_unique<ActivityTimer>(executor_, period, [this] { spawn(pauseProcedure()); });
    spawn(timerUpdateLoop());

    connections_.reserve(static_cast<std::size_t>(cfg.Connections));
    for (std::int64_t n = 1; n <= cfg.Connections; ++n) {
        // Each connection owns its copy, differing in ConnectionID: ClientID "abc" with
        // Connections 3 gives abc-1, abc-2 and abc-3.
        config::Config copy = cfg;
        copy.ConnectionID = fmt::format("{}-{}", cfg.ClientID, n);
        const std::string id = copy.ConnectionID;
        connections_.push_back(tunnel::NewConnection(executor_, std::move(copy), credentials_));
        tunnel::Connection* conn = connections_.back().get();
        conn->SetDroppedRequestHandler(
            [this, n = static_cast<int>(n), conn](const tunnel::DroppedRequest& dropped) {
                onDroppedRequest(n, conn, dropped);
            });
        console_->AddLog(LogInfo, fmt::format("Created connection {}/{}", n, cfg.Connections), id);
    }
}

void ClientService::spawn(asio::awaitable<void> task) { tasks_.Spawn(std::move(task)); }

asio::awaitable<void> ClientService::closeConnection(tunnel::Connection* conn) {
    (void)co_await conn->Close();
    // The service forgets what this connection cached for the tunnel; a body remembered here
    // could otherwise be sent as a bare hash that the service no longer knows.
    responses_->ForgetContent();
}

asio::awaitable<void> ClientService::stopConsole() {
    console::Console* c = console_.get();
    // Start and Stop share a pool of one thread, so Stop cannot overtake a Start still running,
    // and the event loop is not blocked meanwhile.
    co_await net::RunBlocking(blockingPool_, [c] { c->Stop(); });
}

asio::awaitable<Result<void>> ClientService::StartWithContext(std::shared_ptr<tunnel::Signal> ctx) {
    console::Console* c = console_.get();
    co_await net::RunBlocking(blockingPool_, [c] { c->Start(); });
    console_->AddLog(LogInfo, "Starting Tunnel Client", "");

    // The completion callbacks share ownership of the signal and the counter, so both stay valid
    // even if this coroutine has gone.
    auto allEnded = std::make_shared<tunnel::Signal>(executor_);
    auto remaining = std::make_shared<std::size_t>(connections_.size());
    int n = 0;
    for (auto& conn : connections_) {
        ++n;
        tasks_.Spawn(startSingleConnectionWithContext(ctx, n, conn.get()),
                     [remaining, allEnded](std::exception_ptr e) {
                         // A failed supervisor is logged but still counted below; otherwise the
                         // wait could never see the last one end.
                         if (e) {
                             try {
                                 std::rethrow_exception(e);
                             } catch (const std::exception& ex) {
                                 log::Errorf("Connection supervisor failed: {}", ex.what());
                             }
                         }
                         if (--*remaining == 0) allEnded->Close();
                     });
    }
    // Without connections no callback would ever close the signal, and the wait would last until
    // ctx closes.
    if (connections_.empty()) allEnded->Close();
    spawn(watchAuthErrors(ctx));

    auto first = co_await (allEnded->Wait() || ctx->Wait());
    // Index 0 means allEnded won the race. Closing ctx can also be what ended the supervisors, so
    // ctx is checked again and a cancellation still goes through Stop; the success return does not
    // call it.
    if (first.index() == 0 && !ctx->IsClosed()) co_return Result<void>{};
    co_await Stop();
    co_return Error("context canceled");
}

asio::awaitable<void> ClientService::Stop() {
    // Connections and console are closed in order before the cancel. The join waits for the tasks
    // in tasks_, so one of them calling Stop would wait for itself.
    co_await shutDown();
    // Whatever still runs (a request waiting on the local server, a reader, a keep-alive) is
    // cancelled and awaited here, so nothing of the service is left on the loop.
    co_await tasks_.CancelAndJoin();
}

asio::awaitable<void> ClientService::shutDown() {
    // Stopped first, so the inactivity period cannot run out and start a pause while the
    // connections are closing.
    if (activityTimer_) activityTimer_->Stop();
    console_->AddLog(LogWarning, "Shutting down tunnel client", "");
    console_->UpdateTunnelStatus("Disconnecting");
    int n = 0;
    for (auto& conn : connections_) {
        ++n;
        console_->AddLog(LogInfo, fmt::format("Stopping connection {}", n), "");
        conn->GetStopChannel().TryOffer();
        co_await closeConnection(conn.get());
    }
    console_->UpdateTunnelStatus("Disconnected");
    // Last, since the status lines above still need a running console.
    co_await stopConsole();
}

void ClientService::NotifyUpdateAvailable(std::string latestBuild,
                                          std::map<std::string, std::string> binaries) {
    console_->NotifyUpdateAvailable(std::move(latestBuild), std::move(binaries));
}

}  // namespace tarnix::service
