// The client service in-process, against a scripted tunnel endpoint on 127.0.0.1 and a local
// HTTP server: reconnection, an authentication refusal, duplicate requests, a region change,
// the inactivity pause and resume, and a shutdown that leaves no task behind. Each case runs
// the service and the peer's script on one io_context with a hang guard; when the script has
// stopped the service, the loop must run dry on its own.
#include "service/client_service.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local_http_server.hpp"
#include "protocol/binary.hpp"
#include "protocol/message.hpp"
#include "ws_peer.hpp"

namespace tarnix::service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tarnix::testing::LocalHttpServer;
using tarnix::testing::PeerFrame;
using tarnix::testing::PeerSession;
using tarnix::testing::ServerRequest;
using tarnix::testing::ServerResponse;
using tarnix::testing::WsPeer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The in-flight test's local server delays its answer by 60 s, twice this limit, so a Stop that
// waited for that answer would fail the test instead of passing late.
constexpr auto kHangGuard = 30s;

// What the service told its console, kept by the test after the service is gone.
struct ConsoleRecord {
    // Mutable so that the const readers Lines and Statuses can lock it.
    mutable std::mutex mu;
    std::vector<console::LogEntry> logs;
    std::vector<std::string> statuses;
    std::vector<std::string> answered;  // request ids with a response line
    // Calls of Stop so far; the harness copies the value at the moment the service asks for the
    // process to exit, which fixes the order of the two events.
    int stops = 0;

    // Matches the whole message, not a part of it, so the size of the result is how often exactly
    // that line was logged. Returns copies, which the caller may inspect without the lock.
    std::vector<console::LogEntry> Lines(const std::string& message) const {
        std::lock_guard lock(mu);
        std::vector<console::LogEntry> out;
        for (const auto& e : logs) {
            if (e.Message == message) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> Statuses() const {
        std::lock_guard lock(mu);
        return statuses;
    }
};

// Writes into a record it shares with the harness, since the console object itself is handed over
// to the service. The empty overrides are calls that no test here looks at.
class RecordingConsole final : public console::Console {
  public:
    explicit RecordingConsole(std::shared_ptr<ConsoleRecord> record) : record_(std::move(record)) {}
    void AddLog(console::LogLevel level, std::string message, std::string details) override {
        std::lock_guard lock(record_->mu);
        // The entry's first field stays at its default; the tests compare level, message and
        // details.
        record_->logs.push_back({{}, level, std::move(message), std::move(details)});
    }
    void UpdateHTTPRequest(std::string, std::string, std::string) override {}
    void NotifyUpdateAvailable(std::string, std::map<std::string, std::string>) override {}
    void RequestResume() override {}
    void Start() override {}
    void Stop() override {
        std::lock_guard lock(record_->mu);
        ++record_->stops;
    }
    void UpdateClientInfo(std::string, std::string) override {}
    void UpdateConnectionInfo(const protocol::TunnelConnection&) override {}
    void UpdateConnections(std::int64_t) override {}
    void UpdateHTTPResponse(std::string id, std::string, std::string, std::int64_t,
                            std::chrono::nanoseconds) override {
        std::lock_guard lock(record_->mu);
        record_->answered.push_back(std::move(id));
    }
    void UpdateInspectURL(std::string) override {}
    void UpdateTimerRemaining(std::chrono::nanoseconds) override {}
    void UpdateTunnelStatus(std::string status) override {
        std::lock_guard lock(record_->mu);
        record_->statuses.push_back(std::move(status));
    }

  private:
    std::shared_ptr<ConsoleRecord> record_;
};

// Gives an empty string for a frame that is not text and for text that does not parse, so a failed
// read shows up as a mismatch in the caller's comparison and needs no check of its own.
std::string TypeOf(const PeerFrame& frame) {
    if (frame.kind != PeerFrame::Kind::Text) return "";
    auto message = protocol::UnmarshalMessage(frame.payload);
    return message ? message->Type : "";
}

std::string ControlMessage(protocol::Message m) { return protocol::MarshalMessage(m); }

// Two calls with the same id give identical messages; the duplicate test depends on that. Method
// and path are fixed because the tests tell requests apart by id.
std::string Request(std::string id) {
    protocol::Message m;
    m.Type = "http_request";
    m.ID = std::move(id);
    m.Method = "GET";
    m.RequestPath = "/hello";
    return ControlMessage(std::move(m));
}

// An empty region is a valid argument: it stands for a pong that names no region.
std::string Pong(std::string region) {
    protocol::Message m;
    m.Type = "pong";
    m.Region = std::move(region);
    return ControlMessage(std::move(m));
}

// Puts the service, the scripted peer and the recorded console together for one test. The
// constructor assembles the service but starts nothing; Run does that. Scripts get a pointer to
// the harness, so it has to outlive the loop's work, which it does as a local of the test body.
struct Harness {
    explicit Harness(std::function<void(config::Config&)> tweak = {}) {
        auto cfg = std::make_shared<config::Config>();
        cfg->Subdomain = "demo";
        cfg->LocalPort = localServer.port();
        cfg->ClientID = "client";
        cfg->Connections = 1;
        cfg->PingInterval = 30s;
        cfg->HTTPTimeout = 30s;
        cfg->ReconnectDelay = 5s;
        // Runs after the defaults are set and before the service is assembled, so a test states
        // just the values it needs to differ, such as two connections.
        if (tweak) tweak(*cfg);

        ServiceOptions options;
        // Shortens the wait after a lost link, which keeps the reconnection and region tests
        // quick.
        options.timings.afterLostConnection = 50ms;
        options.makeConsole = [record = console](const config::Config&) {
            return std::make_unique<RecordingConsole>(record);
        };
        // Stands in for ending the process: it notes the status and returns, so the script can go
        // on watching the peer and then shut the service down. The console's stop count is taken
        // here because a later shutdown could still change it.
        options.exitProcess = [this](int status) {
            exits.push_back(status);
            consoleStopsAtExit = console->stops;
        };
        options.connectUrl = peer.Url();

        // The starting region is "eu", the same one RegionScript announces, so a pong with "us" is
        // the first real change.
        protocol::TunnelConnection record;
        record.Subdomain = "demo";
        record.Region = "eu";
        svc = AssembleClientService(ioc.get_executor(), cfg, std::nullopt, record,
                                    std::move(options));
        ctx = std::make_shared<tunnel::Signal>(ioc.get_executor());
    }

    // Runs the service and the script until both have ended; fails on a hang or on work left
    // on the loop afterwards.
    void Run(asio::awaitable<void> script) {
        // These locals are captured by reference in the script's completion handler, which runs
        // inside run_for below while they are still alive.
        bool scriptEnded = false;
        std::exception_ptr failure;
        // An exception from the service is rethrown inside the handler and so leaves run_for at
        // once, while one from the script is kept in `failure` until the checks below have run.
        asio::co_spawn(ioc, Start(this), [this](std::exception_ptr e) {
            serviceEnded = true;
            if (e) std::rethrow_exception(e);
        });
        asio::co_spawn(ioc, std::move(script), [&](std::exception_ptr e) {
            scriptEnded = true;
            failure = e;
        });
        // Returns early once the loop has no work left, so a healthy test does not use up the 30
        // s.
        ioc.run_for(kHangGuard);
        ASSERT_TRUE(scriptEnded) << "the script did not finish (hang)";
        ASSERT_TRUE(serviceEnded) << "StartWithContext did not return";
        // The context counts as stopped when it ran out of work. If a timer or a read were still
        // pending, run_for would have come back at its time limit with this false.
        EXPECT_TRUE(ioc.stopped()) << "work was left on the loop after Stop";
        EXPECT_EQ(svc->RunningTasks(), 0u);
        if (failure) std::rethrow_exception(failure);
    }

    static asio::awaitable<void> Start(Harness* h) {
        auto result = co_await h->svc->StartWithContext(h->ctx);
        h->startFailed = !result;
    }

    // Declared first and so destroyed last: the peer, the service, the signal and the sessions
    // below are built on this loop and go before it.
    asio::io_context ioc;
    WsPeer peer{ioc};
    LocalHttpServer localServer;
    std::shared_ptr<ConsoleRecord> console = std::make_shared<ConsoleRecord>();
    std::vector<int> exits;
    // Stays -1 when no exit was requested, which differs from 0, an exit requested before the
    // console was stopped.
    int consoleStopsAtExit = -1;
    std::unique_ptr<ClientService> svc;
    std::shared_ptr<tunnel::Signal> ctx;
    // A member and not a local of Run, because DuplicateScript waits on it.
    bool serviceEnded = false;
    bool startFailed = false;
    // Owns the accepted links while the scripts pass plain pointers around. The unique_ptr keeps
    // those pointers valid when the vector grows.
    std::vector<std::unique_ptr<PeerSession>> sessions;
    std::chrono::steady_clock::duration stopTook{};
};

// Waits on a timer of the current loop. A blocking sleep would also halt the service, which runs
// on the same thread.
asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Polls until `done` holds; the hang guard bounds the wait.
asio::awaitable<void> WaitUntil(std::function<bool()> done) {
    while (!done()) co_await Pause(5ms);
}

// Accepts the next dial, completes the upgrade and reads the tunnel request.
asio::awaitable<PeerSession*> AcceptTunnel(Harness* h) {
    // The steps depend on each other, and the || chain stops at the first that fails. The null
    // result tells the script to end, and the failure is already noted for the test.
    auto session = co_await h->peer.Accept();
    if (!session || !co_await session->ReadUpgrade() || !co_await session->AcceptUpgrade()) {
        ADD_FAILURE() << "upgrade failed";
        co_return nullptr;
    }
    // Scripts use EXPECT_ and an explicit co_return because the ASSERT_ macros contain a plain
    // return, which a coroutine may not have.
    PeerFrame first = co_await session->Read();
    EXPECT_EQ(TypeOf(first), "tunnel_request");
    h->sessions.push_back(std::move(session));
    co_return h->sessions.back().get();
}

// Reads frames until the link ends (answering the client's close); the control messages' types.
asio::awaitable<std::vector<std::string>> ReadToEnd(PeerSession* session) {
    // Binary frames, which carry the HTTP responses, are listed as "<binary>". A caller can
    // therefore check both the order of the control messages and that no further response was
    // sent.
    std::vector<std::string> types;
    for (;;) {
        PeerFrame frame = co_await session->Read();
        if (frame.kind == PeerFrame::Kind::Close || frame.kind == PeerFrame::Kind::Failed) break;
        types.push_back(frame.kind == PeerFrame::Kind::Binary ? "<binary>" : TypeOf(frame));
    }
    co_return types;
}

// Fits a detached co_spawn: it reads the link to its end and drops the collected types.
asio::awaitable<void> Drain(PeerSession* session) { (void)co_await ReadToEnd(session); }

// Cancels the service's context and stops it, as the entry point does on an interrupt, while
// the peer answers the close of each live link.
asio::awaitable<void> ShutDown(Harness* h, PeerSession* live = nullptr,
                               PeerSession* alsoLive = nullptr) {
    // The readers are spawned and not awaited, because they must run while Stop is in progress;
    // awaiting them first would wait for a close that Stop has yet to cause.
    if (live) asio::co_spawn(h->ioc, Drain(live), asio::detached);
    if (alsoLive) asio::co_spawn(h->ioc, Drain(alsoLive), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    h->ctx->Close();
    co_await h->svc->Stop();
    h->stopTook = std::chrono::steady_clock::now() - start;
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> ReconnectScript(Harness* h) {
    // Close code 1000 means a normal closure, and the service is still expected to dial again: the
    // second AcceptTunnel completes only on a new connection.
    PeerSession* first = co_await AcceptTunnel(h);
    if (!first) co_return;
    co_await first->SendClose(1000, "going");
    PeerSession* second = co_await AcceptTunnel(h);
    if (!second) co_return;
    co_await ShutDown(h, second);
}

// Two dials in all: the first is logged as "Connecting", the second as "Attempting to reconnect",
// and both end in "Connected", hence the counts 1, 1 and 2. The last status comes from the
// shutdown.
TEST(ClientService, ReconnectsAfterTheServiceClosesTheLink) {
    Harness h;
    h.Run(ReconnectScript(&h));
    EXPECT_EQ(h.console->Lines("Connection 1: Connecting to server").size(), 1u);
    EXPECT_EQ(h.console->Lines("Connection 1: Attempting to reconnect...").size(), 1u);
    EXPECT_EQ(h.console->Lines("Connection 1: Connected to server").size(), 2u);
    EXPECT_THAT(h.console->Statuses(), Contains("Reconnecting"));
    EXPECT_EQ(h.console->Statuses().back(), "Disconnected");
    EXPECT_TRUE(h.exits.empty());
}

// Answers the upgrade with a 403 instead of accepting it. No tunnel exists afterwards, so ShutDown
// gets no link to drain.
asio::awaitable<void> RefuseScript(Harness* h) {
    auto session = co_await h->peer.Accept();
    if (!session || !co_await session->ReadUpgrade()) co_return;
    co_await session->Refuse(http::status::forbidden, {}, "denied");
    co_await WaitUntil([h] { return !h->exits.empty(); });
    // The supervisor ended for good: no second dial.
    co_await Pause(200ms);
    EXPECT_FALSE(h->peer.TakeWaitingConnection()) << "the refused client dialled again";
    co_await ShutDown(h);
}

// The stop count is the one noted inside exitProcess: a console stopped only afterwards, during
// ShutDown, would leave 0 there and fail the test.
TEST(ClientService, RefusedUpgradeEndsTheProcessWithStatusOne) {
    Harness h;
    h.Run(RefuseScript(&h));
    EXPECT_EQ(h.exits, std::vector<int>{1});
    EXPECT_EQ(h.consoleStopsAtExit, 1) << "the terminal is given back before the instructions";
    auto failed = h.console->Lines("Connection 1: Initial connection failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0].Details, HasSubstr("websocket: bad handshake"));
    auto authFailed = h.console->Lines("❌ Authentication Failed");
    ASSERT_EQ(authFailed.size(), 1u);
    EXPECT_EQ(authFailed[0].Level, console::LogError);
    EXPECT_TRUE(h.console->Lines("Connection 1: Attempting to reconnect...").empty());
}

// Sends three requests under two ids and expects two responses. The order is left open, since r2
// may be answered before r1.
asio::awaitable<void> DuplicateScript(Harness* h) {
    PeerSession* s = co_await AcceptTunnel(h);
    if (!s) co_return;
    co_await s->WriteText(Request("r1"));
    co_await s->WriteText(Request("r1"));
    co_await s->WriteText(Request("r2"));
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        PeerFrame frame = co_await s->Read();
        EXPECT_EQ(frame.kind, PeerFrame::Kind::Binary);
        auto response = protocol::DecodeHttpResponseMessage(frame.payload);
        if (response) ids.push_back(response->ID);
    }
    EXPECT_THAT(ids, UnorderedElementsAre("r1", "r2"));
    co_await WaitUntil(
        [h] { return h->console->Lines("Skipped duplicate request r1").size() == 1; });
    // Nothing more comes for r1: whatever the client still sends before its close is no response.
    asio::co_spawn(h->ioc, ShutDown(h), asio::detached);
    auto rest = co_await ReadToEnd(s);
    EXPECT_THAT(rest, ::testing::Not(Contains("<binary>")));
    // ShutDown was detached, so its end has to be awaited through the service's own.
    co_await WaitUntil([h] { return h->serviceEnded; });
}

TEST(ClientService, DuplicateRequestOnOneConnectionIsServedOnce) {
    Harness h;
    h.Run(DuplicateScript(&h));
    // Two requests at the local server show that the duplicate was dropped before it was
    // forwarded, not merely that its response was held back.
    EXPECT_EQ(h.localServer.Requests().size(), 2u);
    auto skipped = h.console->Lines("Skipped duplicate request r1");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].Details, "Already processed");
}

// Sends "eu", then an empty region, then "us" on one link. The frames up to the close must be a
// single cache_cleanup, so a region change sends no pause, unlike the inactivity case.
asio::awaitable<void> RegionScript(Harness* h) {
    PeerSession* s = co_await AcceptTunnel(h);
    if (!s) co_return;
    protocol::Message established;
    established.Type = "connection_established";
    established.Region = "eu";
    established.ConnectionID = "c-1";
    established.ClientIP = "192.0.2.1";
    co_await s->WriteText(ControlMessage(established));
    co_await s->WriteText(Pong("eu"));  // the same region: nothing happens
    co_await s->WriteText(Pong(""));    // no region: nothing happens
    co_await s->WriteText(Pong("us"));
    auto closing = co_await ReadToEnd(s);
    EXPECT_EQ(closing, std::vector<std::string>{"cache_cleanup"});
    PeerSession* again = co_await AcceptTunnel(h);
    if (!again) co_return;
    co_await ShutDown(h, again);
}

TEST(ClientService, RegionChangeClosesAndReconnects) {
    Harness h;
    h.Run(RegionScript(&h));
    // One line, naming 'us', shows that the two earlier pongs did not count as changes.
    auto changed = h.console->Lines("Connection 1: Region changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].Details, "Tunnel moved to region 'us', reconnecting...");
    // Just the first link is sent connection_established, so one line is right although two links
    // were opened.
    EXPECT_EQ(h.console->Lines("Connection 1: Connection established").size(), 1u);
    EXPECT_EQ(h.console->Lines("Connection 1: Attempting to reconnect...").size(), 1u);
}

// Leaves the link silent so that the inactivity period runs out. The expected list also fixes the
// order: the pause must be announced before the cleanup message and the close.
asio::awaitable<void> PauseScript(Harness* h) {
    PeerSession* s = co_await AcceptTunnel(h);
    if (!s) co_return;
    // The period runs out: the service hears of the pause, then the link closes.
    auto closing = co_await ReadToEnd(s);
    EXPECT_EQ(closing, (std::vector<std::string>{"tunnel_pause", "cache_cleanup"}));
    co_await WaitUntil([h] { return h->console->Lines("Connection 1: Paused").size() == 1; });
    EXPECT_FALSE(h->peer.TakeWaitingConnection()) << "a paused tunnel dialled";

    // The next dial has to come from this call; without it AcceptTunnel would wait until the hang
    // guard.
    h->svc->ResumeConnections();
    PeerSession* again = co_await AcceptTunnel(h);
    if (!again) co_return;
    // The client's resume message is expected as the next frame after it hears that the tunnel was
    // created.
    protocol::Message created;
    created.Type = "tunnel_created";
    co_await again->WriteText(ControlMessage(created));
    PeerFrame resume = co_await again->Read();
    EXPECT_EQ(TypeOf(resume), "tunnel_resume");
    co_await ShutDown(h, again);
}

TEST(ClientService, InactivityPausesUntilResumed) {
    // 2 s is short enough for a test and comes to 0 whole minutes, which is why the text below
    // says "0 minutes".
    Harness h([](config::Config& c) { c.SessionTimeout = 2s; });
    h.Run(PauseScript(&h));
    auto timeout = h.console->Lines("Session timeout");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0].Details, "Tunnel paused after 0 minutes of inactivity");
    EXPECT_EQ(h.console->Lines("Sent pause signal to server").size(), 1u);
    EXPECT_EQ(h.console->Lines("Resuming tunnel connections").size(), 1u);
    EXPECT_EQ(h.console->Lines("Connection 1: Resume signal received").size(), 1u);
    auto statuses = h.console->Statuses();
    auto paused = std::find(statuses.begin(), statuses.end(), "Paused");
    ASSERT_NE(paused, statuses.end());
    // The search starts at "Paused", so the "Connecting" of the first dial cannot satisfy it.
    EXPECT_NE(std::find(paused, statuses.end(), "Connecting"), statuses.end())
        << "resume sets the status back to Connecting";
}

// Both links must be up before the request goes out. The local server records a request before it
// starts its delay, so a count of 1 means the request is now waiting for its answer.
asio::awaitable<void> InFlightScript(Harness* h) {
    PeerSession* first = co_await AcceptTunnel(h);
    PeerSession* second = co_await AcceptTunnel(h);
    if (!first || !second) co_return;
    co_await first->WriteText(Request("slow"));
    co_await WaitUntil([h] { return h->localServer.Requests().size() == 1; });
    co_await ShutDown(h, first, second);
}

TEST(ClientService, StopEndsEveryTaskWithARequestInFlight) {
    // Two links with their readers and keep-alives, the watcher, the remaining-time report and a
    // request whose local server takes a minute: Stop returns with all of them ended, and the
    // loop then runs dry by itself.
    Harness h([](config::Config& c) { c.Connections = 2; });
    // The delay also exceeds the 30 s HTTPTimeout, so neither the answer nor the timeout can end
    // the request within the guard; Stop has to. It runs on the local server's own thread and does
    // not hold up the test's loop.
    h.localServer.SetHandler([](const ServerRequest&) {
        ServerResponse r;
        r.delay = 60s;
        return r;
    });
    h.Run(InFlightScript(&h));
    // Printed for information; the only limit on the duration is the hang guard.
    std::cout << "Stop took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(h.stopTook).count()
              << " ms\n";
}

}  // namespace
}  // namespace tarnix::service
