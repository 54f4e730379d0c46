#include "service/client_service.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "config/build_info.hpp"
#include "console/console.hpp"
#include "log/log.hpp"
#include "net/blocking.hpp"
#include "net/curl_client.hpp"
#include "protocol/encoding.hpp"
#include "service/auth_errors.hpp"

namespace tarnix::service {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using console::LogError;
using console::LogInfo;
using console::LogSuccess;
using console::LogWarning;

namespace {

void PrintOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Ends the reader's end signal whatever way the reader returns.
struct CloseOnExit {
    std::shared_ptr<tunnel::Signal> signal;
    ~CloseOnExit() { signal->Close(); }
};

// Pieces of a streamed body from this size on are copied out only when the writer reaches them.
constexpr std::size_t kDeferPieceFrom = 64 * 1024;

std::int64_t WholeMinutes(Duration d) {
    return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

std::optional<protocol::TunnelConnection> fetchTunnelConnectionInfo(
    const config::Config& cfg, const std::optional<auth::Credentials>& credentials) {
    net::CurlRequest request;
    if (config::IsLocalMode()) {
        request.url = fmt::format("http://localhost:8080{}/api/tunnels/{}", config::kPathPrefix,
                                  cfg.Subdomain);
    } else {
        request.url = fmt::format("https://tunnel.{}{}/api/tunnels/{}", config::kServiceBaseDomain,
                                  config::kPathPrefix, cfg.Subdomain);
    }
    if (credentials && !credentials->Token.empty()) {
        request.headers.push_back("Authorization: " + credentials->GetBearerAuthHeader());
    }
    // Header values must not carry line breaks into the request.
    for (const auto& h : request.headers) {
        if (h.find_first_of("\r\n") != std::string::npos) {
            log::Errorf("Failed to create request for tunnel info: {}",
                        "invalid header field value for \"Authorization\"");
            return std::nullopt;
        }
    }

    auto response = net::CurlPerform(request);
    if (!response) {
        const Error err = response.error();
        log::Errorf("Failed to fetch tunnel info: {}", err);
        return std::nullopt;
    }
    if (response->status != 200) {
        log::Errorf("Failed to fetch tunnel info: status {}", response->status);
        return std::nullopt;
    }
    auto decoded = protocol::UnmarshalApiResult(response->body);
    if (!decoded) {
        const Error err = decoded.error();
        log::Errorf("Failed to decode tunnel info: {}", err);
        return std::nullopt;
    }
    if (!decoded->Success) return std::nullopt;
    return decoded->Data;
}

ClientService::ClientService(asio::any_io_executor executor, std::shared_ptr<config::Config> config,
                             std::optional<auth::Credentials> credentials, ServiceOptions options)
    : executor_(executor),
      config_(std::move(config)),
      credentials_(std::move(credentials)),
      options_(std::move(options)),
      contentCache_(net::BoundedSet::kDefaultCapacity) {
    if (!options_.exitProcess) {
        options_.exitProcess = [](int status) {
            log::Flush();
            std::fflush(nullptr);
            std::_Exit(status);
        };
    }
}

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
        log::Fatalf("failed to fetch tunnel configuration for subdomain: {}", subdomain);
    }
    PrintOut("✅ Tunnel configuration fetched successfully\n\n");

    auto service = std::make_unique<ClientService>(executor, std::move(config),
                                                   std::move(credentials), std::move(options));
    service->assemble(*record);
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
    console_->AddLog(LogInfo, "Connect RequestPath", record.GetConnectUrl());
    console_->UpdateConnectionInfo(record);

    cfg.ConnectURL = record.GetConnectUrl();
    cfg.PublicURL = record.GetPublicUrl();
    log::Info("Connection RequestPath: ", cfg.ConnectURL);

    if (record.InspectEnabled) {
        cfg.InspectPort = record.InspectPort == 0 ? 4000 : record.InspectPort;
        if (options_.makeInspector) inspectServer_ = options_.makeInspector(cfg, record);
        if (inspectServer_) {
            console_->AddLog(
                LogSuccess, "Inspect server started",
                fmt::format("http://127.0.0.1:{} (WebSocket: /inspect, Replay: /replay)",
                            cfg.InspectPort));
            if (config::IsLocalMode()) {
                console_->UpdateInspectURL(fmt::format(
                    "http://localhost:3000/console/inspect?subdomain={}", cfg.Subdomain));
            } else {
                console_->UpdateInspectURL(fmt::format("https://{}/console/inspect?subdomain={}",
                                                       config::kServiceBaseDomain, cfg.Subdomain));
            }
        } else {
            console_->AddLog(LogWarning, "HTTP Inspector unavailable",
                             "This build has no inspect server");
        }
    } else {
        console_->AddLog(LogInfo, "HTTP Inspector disabled", "Inspect server not started");
    }

    httpHandler_ = forward::NewHandler(executor_, cfg, inspectServer_.get());
    authErrorChan_ = std::make_shared<tunnel::Signal>(executor_);

    if (auto* terminal = dynamic_cast<console::TerminalConsole*>(console_.get())) {
        terminal->SetClientService(this);
    }

    pauseManager_ = std::make_unique<PauseManager>(executor_);
    const Duration period = cfg.SessionTimeout.count() == 0 ? options_.timings.defaultSessionTimeout
                                                            : cfg.SessionTimeout;
    activityTimer_ =
        std::make_unique<ActivityTimer>(executor_, period, [this] { spawn(pauseProcedure()); });
    spawn(timerUpdateLoop());

    connections_.reserve(static_cast<std::size_t>(cfg.Connections));
    for (std::int64_t n = 1; n <= cfg.Connections; ++n) {
        config::Config copy = cfg;
        copy.ConnectionID = fmt::format("{}-{}", cfg.ClientID, n);
        const std::string id = copy.ConnectionID;
        connections_.push_back(tunnel::NewConnection(executor_, std::move(copy), credentials_));
        console_->AddLog(LogInfo, fmt::format("Created connection {}/{}", n, cfg.Connections), id);
    }
}

void ClientService::spawn(asio::awaitable<void> task) {
    asio::co_spawn(executor_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::Errorf("Task ended with an unexpected error: {}", ex.what());
        }
    });
}

asio::awaitable<bool> ClientService::sleepOrCancel(Duration delay,
                                                   std::shared_ptr<tunnel::Signal> ctx) {
    asio::steady_timer timer(executor_);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(delay));
    auto result = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
    co_return result.index() == 0 && !ctx->IsClosed();
}

asio::awaitable<void> ClientService::closeConnection(tunnel::Connection* conn) {
    (void)co_await conn->Close();
    // The service forgets what this connection cached for the tunnel; a body remembered here
    // could otherwise be sent as a bare hash that the service no longer knows.
    contentCache_.Clear();
}

asio::awaitable<void> ClientService::stopConsole() {
    console::Console* c = console_.get();
    co_await net::RunBlocking(blockingPool_, [c] { c->Stop(); });
}

asio::awaitable<Result<void>> ClientService::StartWithContext(std::shared_ptr<tunnel::Signal> ctx) {
    console::Console* c = console_.get();
    co_await net::RunBlocking(blockingPool_, [c] { c->Start(); });
    console_->AddLog(LogInfo, "Starting Tunnel Client", "");

    auto allEnded = std::make_shared<tunnel::Signal>(executor_);
    auto remaining = std::make_shared<std::size_t>(connections_.size());
    int n = 0;
    for (auto& conn : connections_) {
        ++n;
        asio::co_spawn(executor_, startSingleConnectionWithContext(ctx, n, conn.get()),
                       [remaining, allEnded](std::exception_ptr e) {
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
    if (connections_.empty()) allEnded->Close();
    spawn(watchAuthErrors(ctx));

    auto first = co_await (allEnded->Wait() || ctx->Wait());
    if (first.index() == 0 && !ctx->IsClosed()) co_return Result<void>{};
    co_await Stop();
    co_return Error("context canceled");
}

asio::awaitable<void> ClientService::watchAuthErrors(std::shared_ptr<tunnel::Signal> ctx) {
    auto first = co_await (authErrorChan_->Wait() || ctx->Wait());
    if (first.index() == 0 && authErrorChan_->IsClosed()) {
        console_->AddLog(LogError, "❌ Authentication Failed", "");
        co_await stopConsole();
        auth::PrintAuthSetupInstructions();
        std::fflush(stdout);
        options_.exitProcess(1);
        co_return;
    }
    console_->AddLog(LogInfo, "Shutdown signal received", "Terminating connections");
    co_await Stop();
}

void ClientService::signalAuthError() { authErrorChan_->Close(); }

asio::awaitable<void> ClientService::startSingleConnectionWithContext(
    std::shared_ptr<tunnel::Signal> ctx, int n, tunnel::Connection* conn) {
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
            if (woke.index() != 0 || ctx->IsClosed()) co_return;
            console_->AddLog(LogInfo, fmt::format("Connection {}: Resume signal received", n), "");
        }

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
            if (isAuthenticationError(cause)) {
                log::Errorf(
                    "Connection {}: Authentication error during connection - signaling application "
                    "termination",
                    n);
                signalAuthError();
                co_return;
            }
            conn->SetReconnecting(true);
            if (!co_await sleepOrCancel(config_->ReconnectDelay, ctx)) co_return;
            continue;
        }

        conn->SetReconnecting(false);
        console_->AddLog(LogSuccess, fmt::format("Connection {}: Connected to server", n),
                         config_->ConnectURL);
        console_->AddLog(LogInfo, fmt::format("Connection {}: Client ID", n), conn->GetClientID());
        console_->UpdateTunnelStatus("Connected");

        auto requested = co_await conn->RequestTunnel();
        if (!requested) {
            const Error err = requested.error();
            log::Errorf("Connection {}: Failed to request tunnel: {}", n, err);
            co_await closeConnection(conn);
            conn->SetReconnecting(true);
            if (!co_await sleepOrCancel(options_.timings.afterLostConnection, ctx)) co_return;
            continue;
        }

        auto endSignal = std::make_shared<tunnel::Signal>(executor_);
        spawn(handleMessages(n, conn, endSignal));
        spawn(keepAlive(n, conn, endSignal));

        auto outcome = co_await (ctx->Wait() || conn->GetStopChannel().Wait() || endSignal->Wait());
        if (ctx->IsClosed() || outcome.index() == 0) {
            log::Infof("Connection {}: Context cancelled, stopping", n);
            co_await closeConnection(conn);
            co_return;
        }
        if (outcome.index() == 1) {
            log::Infof("Connection {}: Stop signal received", n);
            co_await closeConnection(conn);
            co_return;
        }
        log::Warnf("Connection {}: Connection lost", n);
        conn->SetConnected(false);
        conn->SetReconnecting(true);
        co_await closeConnection(conn);
        if (!co_await sleepOrCancel(options_.timings.afterLostConnection, ctx)) co_return;
    }
}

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

asio::awaitable<void> ClientService::handleMessages(int n, tunnel::Connection* conn,
                                                    std::shared_ptr<tunnel::Signal> endSignal) {
    CloseOnExit guard{endSignal};
    for (;;) {
        auto read = co_await conn->ReadMessage();
        if (!read) {
            auto code = conn->LastCloseCode();
            if (code && *code != 1001 && *code != 1006) {
                const Error err = read.error();
                log::Errorf("WebSocket error: {}", err);
            }
            co_return;
        }
        protocol::Message& msg = *read;

        if (msg.Type == "connection_established") {
            console_->UpdateClientInfo(msg.ClientIP, msg.Region);
            conn->SetRegion(msg.Region);
            console_->AddLog(LogSuccess, fmt::format("Connection {}: Connection established", n),
                             fmt::format("Connection ID: {}", msg.ConnectionID));
        } else if (msg.Type == "tunnel_created") {
            console_->AddLog(LogSuccess,
                             fmt::format("Connection {}: Tunnel created successfully!", n), "");
            console_->UpdateTunnelStatus("Active");
            if (n == 1) {
                protocol::Message resume;
                resume.Type = "tunnel_resume";
                resume.Subdomain = config_->Subdomain;
                auto sent = co_await conn->WriteMessage(std::move(resume));
                if (!sent) {
                    const Error err = sent.error();
                    log::Errorf("Failed to send resume signal: {}", err);
                } else {
                    log::Infof("Sent tunnel resume signal to server");
                }
            }
        } else if (msg.Type == "pong") {
            const std::string current = conn->GetRegion();
            if (!msg.Region.empty() && msg.Region != current) {
                log::Warnf(
                    "Region mismatch detected: tunnel is now in region '{}' but client is "
                    "connected "
                    "to '{}'. Reconnecting...",
                    msg.Region, current);
                console_->AddLog(
                    LogWarning, fmt::format("Connection {}: Region changed", n),
                    fmt::format("Tunnel moved to region '{}', reconnecting...", msg.Region));
                co_await closeConnection(conn);
                co_return;
            }
        } else if (msg.Type == "tunnel_error") {
            console_->AddLog(LogError, fmt::format("Connection {}: Tunnel error", n), msg.Error);
            if (isAuthenticationError(msg.Error)) {
                log::Errorf(
                    "Connection {}: Authentication error detected - signaling application "
                    "termination",
                    n);
                signalAuthError();
            }
            co_return;
        } else if (msg.Type == "http_request") {
            if (conn->HasProcessedRequest(msg.ID)) {
                log::Infof(
                    FMT_COMPILE(
                        "Connection {}: ⏭️  Skipping duplicate request {} (already processed)"),
                    n, msg.ID);
                console_->AddLog(LogInfo,
                                 fmt::format(FMT_COMPILE("Skipped duplicate request {}"), msg.ID),
                                 "Already processed");
                continue;
            }
            conn->MarkRequestProcessed(msg.ID);
            const auto arrived = std::chrono::steady_clock::now();
            console_->UpdateHTTPRequest(msg.ID, msg.Method, msg.RequestPath);
            spawn(handleHTTPRequest(n, conn, std::move(msg), arrived));
        } else {
            log::Warnf("Unknown message type: {}", msg.Type);
        }
    }
}

asio::awaitable<void> ClientService::handleHTTPRequest(
    int n, tunnel::Connection* conn, protocol::Message request,
    std::chrono::steady_clock::time_point arrived) {
    ResetActivityTimer();
    if (!conn->IsConnected()) {
        log::Warnf("Connection {}: Not connected, skipping request {}", n, request.ID);
        co_return;
    }
    log::Infof(FMT_COMPILE("Connection {}: 📨 Received HTTP request {} {} (ID: {})"), n,
               request.Method, request.RequestPath, request.ID);
    if (request.RequestPath.find(".js") != std::string::npos) {
        log::Infof(FMT_COMPILE("Connection {}: 🔍 JavaScript file request detected: {}"), n,
                   request.RequestPath);
    }

    if (!config::ProtobufDisabled()) {
        std::string id = request.ID;
        std::string method = request.Method;
        std::string path = request.RequestPath;
        protocol::Message response = co_await httpHandler_->ProcessRequest(std::move(request));
        console_->UpdateHTTPResponse(id, std::move(method), std::move(path), response.StatusCode,
                                     std::chrono::steady_clock::now() - arrived);
        response.Subdomain = config_->Subdomain;
        auto sent = co_await conn->WriteMessage(std::move(response));
        if (!sent) {
            const Error err = sent.error();
            log::Errorf("Connection {}: Failed to send response: {}", n, err);
        }
        log::Infof(
            FMT_COMPILE("Connection {}: ✅ Completed response for request {} (protobuf mode)"), n,
            id);
        co_return;
    }

    // The records are sent one after the other, each awaited: they may use this frame's state.
    StreamedRequest streamed{request.ID, request.Method, request.RequestPath, arrived, 0};
    auto send = [this, n, conn, &streamed](protocol::StreamingMessage message) {
        return sendStreamingMessage(n, conn, &streamed, std::move(message));
    };
    auto result = co_await httpHandler_->ProcessRequestWithStreaming(send, std::move(request));
    if (!result) {
        const Error err = result.error();
        log::Errorf("Connection {}: ❌ Failed to process streaming request {}: {}", n, streamed.id,
                    err);
    } else {
        log::Infof(FMT_COMPILE("Connection {}: ✅ Completed streaming response for request {}"), n,
                   streamed.id);
    }
}

asio::awaitable<Result<void>> ClientService::sendStreamingMessage(
    int n, tunnel::Connection* conn, StreamedRequest* request, protocol::StreamingMessage message) {
    // A response in pieces carries its status in the first record and ends with a record
    // without one: the console hears of it at the end, with the status it started with.
    if (message.Type == "http_response_start") request->status = message.StatusCode;
    if (message.Type == "http_response_end") {
        const std::int64_t status = message.StatusCode > 0 ? message.StatusCode : request->status;
        if (status > 0) {
            console_->UpdateHTTPResponse(request->id, request->method, request->path, status,
                                         std::chrono::steady_clock::now() - request->arrived);
        }
    }

    protocol::Message out;
    out.Type = message.Type;
    out.ID = message.ID;
    out.Subdomain = config_->Subdomain;
    out.StatusCode = message.StatusCode;
    out.Headers = std::move(message.Headers);
    // A large piece of the body is copied out (and encoded, for a binary body) only when the
    // connection's writer reaches it: with many responses under way, their pieces would
    // otherwise all wait in the writer's queue at once, each held twice (its text and its frame).
    bool deferPiece = message.bodyOwner && message.BodyPiece.size() >= kDeferPieceFrom;
    if (message.bodyOwner && !deferPiece) {
        out.Body = protocol::Bytes{message.PieceText()};
    } else if (!message.bodyOwner) {
        out.Body = std::move(message.Body);
    }
    out.BodyHash = message.BodyHash;
    out.BodySize = message.BodySize;
    out.Method = message.Method;
    out.RequestPath = message.URL;

    if (!out.BodyHash.empty() && out.Type == "http_response_end") {
        const std::string shortHash = out.BodyHash.substr(0, 8);
        if (contentCache_.Has(out.BodyHash)) {
            log::Infof("Connection {}: Using cached content (hash: {}, size: {} bytes)", n,
                       shortHash, out.BodySize);
            out.Body = std::monostate{};
            deferPiece = false;
        } else {
            log::Infof("Connection {}: Caching new content (hash: {}, size: {} bytes)", n,
                       shortHash, out.BodySize);
            contentCache_.Add(out.BodyHash);
        }
    }

    if (message.ChunkInfo) {
        out.Headers["X-Chunk-Info"] =
            fmt::format("{}/{}", message.ChunkInfo->ChunkIndex + 1, message.ChunkInfo->TotalChunks);
    }
    if (deferPiece) {
        const std::size_t textSize = message.pieceIsRaw
                                         ? protocol::Base64EncodedSize(message.BodyPiece.size())
                                         : message.BodyPiece.size();
        // The piece's bytes stay alive through bodyOwner, which the filler keeps.
        auto fill = [piece = std::move(message)](protocol::Message& m) {
            m.Body = protocol::Bytes{piece.PieceText()};
        };
        co_return co_await conn->WriteMessage(std::move(out), std::move(fill),
                                              protocol::Base64EncodedSize(textSize));
    }
    co_return co_await conn->WriteMessage(std::move(out));
}

void ClientService::ResetActivityTimer() {
    if (activityTimer_) activityTimer_->ResetTimer();
}

asio::awaitable<void> ClientService::pauseProcedure() {
    const Duration period = activityTimer_->Timeout();
    log::Infof("Activity timer expired - pausing connections");
    console_->AddLog(
        LogWarning, "Session timeout",
        fmt::format("Tunnel paused after {} minutes of inactivity", WholeMinutes(period)));
    console_->UpdateTunnelStatus("Paused");
    pauseManager_->Pause();
    co_await handleTimeout();
}

asio::awaitable<void> ClientService::handleTimeout() {
    console_->AddLog(LogWarning, "🕒 Tunnel paused due to inactivity", "Press 'r' to resume");
    bool sent = false;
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
    for (auto& conn : connections_) {
        ++n;
        console_->AddLog(LogInfo, fmt::format("Pausing connection {}", n), "");
        co_await closeConnection(conn.get());
    }
}

void ClientService::ResumeConnections() {
    asio::post(executor_, [this] { spawn(resumeOnLoop()); });
}

asio::awaitable<void> ClientService::resumeOnLoop() {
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
        auto woke = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || done.Wait());
        if (woke.index() != 0 || done.IsClosed()) co_return;
        console_->UpdateTimerRemaining(activityTimer_->GetTimeRemaining());
    }
}

asio::awaitable<void> ClientService::Stop() {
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
    co_await stopConsole();
}

void ClientService::NotifyUpdateAvailable(std::string latestBuild,
                                          std::map<std::string, std::string> binaries) {
    console_->NotifyUpdateAvailable(std::move(latestBuild), std::move(binaries));
}

}  // namespace tarnix::service
