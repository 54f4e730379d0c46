// The real Connection against scripted WebSocket peers on 127.0.0.1: handshake, the control
// messages it writes, the frames it reads, its failures, and its single writer under racing
// writes. Every case runs on one io_context with a hang guard.
#include "tunnel/connection.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "protocol/binary.hpp"
#include "protocol/chunking.hpp"
#include "protocol/encoding.hpp"
#include "protocol/message.hpp"
#include "test_support.hpp"
#include "tunnel/link.hpp"
#include "ws_peer.hpp"

namespace tarnix::tunnel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tarnix::testing::PeerFrame;
using tarnix::testing::PeerSession;
using tarnix::testing::WsPeer;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Bounds one call of RunAll, not one task, so it has to exceed the real time that the slowest case
// spends on its timers. A passing case does not wait for it, because the loop returns as soon as
// it has no work left.
constexpr auto kHangGuard = 30s;

// The subdomain and port reappear literally in the expected tunnel_request and cache_cleanup
// payloads, so a change here must be made there too. The ping interval equals the hang guard,
// hence a case that needs a ping, or a ping loop that ends by its tick, sets a shorter one of its
// own.
config::Config TestConfig(std::string url) {
    config::Config c;
    c.ConnectURL = std::move(url);
    c.Subdomain = "demo";
    c.LocalPort = 3000;
    c.ClientID = "client-1";
    c.PingInterval = 30s;
    return c;
}

// The same, for a connection whose responses travel as JSON text frames.
config::Config JsonConfig(std::string url) {
    config::Config c = TestConfig(std::move(url));
    // With this flag set the cases below expect responses as JSON text frames and binary frames to
    // be read as JSON; with TestConfig alone they decode the client's responses from binary
    // frames.
    c.ProtobufDisabled = true;
    return c;
}

// Runs every task on the loop to its end. Fails when one is unfinished after the hang guard,
// or when work is left on the loop once all have finished.
void RunAll(asio::io_context& ioc, std::vector<asio::awaitable<void>> tasks) {
    // The completion handlers refer to these two locals, which works because the loop runs inside
    // this function. They need no lock: one thread runs the loop, so the handlers follow one
    // another.
    std::size_t finished = 0;
    std::exception_ptr failure;
    for (auto& task : tasks) {
        asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
            ++finished;
            // The first exception is kept and later ones are dropped, as they often follow from
            // the first.
            if (e && !failure) failure = e;
        });
    }
    // Returns early once the loop has no work left; otherwise it returns when the guard expires,
    // with handlers still waiting.
    ioc.run_for(kHangGuard);
    // A fatal assertion leaves this function but not the test that called it, so the caller's own
    // checks still run afterwards on whatever the scripts recorded.
    ASSERT_EQ(finished, tasks.size()) << "a task did not finish (hang)";
    // The loop counts as stopped when it ran out of work, and not when the time ran out. This also
    // catches coroutines that scripts start detached, such as a ping loop or a pending read, which
    // `finished` does not count.
    EXPECT_TRUE(ioc.stopped()) << "work was left on the loop";
    // Rethrown on the test's own stack, where the test framework turns it into a failure of the
    // running test.
    if (failure) std::rethrow_exception(failure);
}

// Accepts one connection and completes the upgrade; the peer stops listening.
asio::awaitable<std::unique_ptr<PeerSession>> AcceptUpgraded(WsPeer* peer) {
    // Gives the script a session ready for frames, or null after the failure has been recorded. A
    // caller has to test for null before using it. The upgrade request is read before it is
    // answered, and the chain stops at the first step that fails.
    auto session = co_await peer->Accept();
    peer->Stop();
    if (!session || !co_await session->ReadUpgrade() || !co_await session->AcceptUpgrade()) {
        // Coroutines here report with ADD_FAILURE or EXPECT, because the ASSERT macros contain a
        // plain `return`, which a coroutine may not have.
        ADD_FAILURE() << "upgrade failed";
        co_return nullptr;
    }
    co_return session;
}

// The fixture holds nothing: each case builds its own loop, peer and connection. The settings that
// do outlast a case, the logger and write corking, are put back by the tests that change them.
class ConnectionTest : public ::testing::Test {};

// ---------------------------------------------------------------------------------------------
// A whole session: handshake fields, the tunnel request, the first ping one interval after the
// ping loop starts, and Close writing cache_cleanup before close 1000 while a read is pending.

struct SessionRecord {
    // Names alone, collected to check that the handshake carries the expected fields and no
    // others.
    std::vector<std::string> fieldNames;
    std::string authorization;
    std::string target;
    std::vector<PeerFrame> frames;
    // Taken on the peer's side after the ping was read, while pingLoopStarted is taken on the
    // client's side. Both come from the same steady clock in one process, so they can be
    // subtracted.
    Clock::time_point pingArrived;
    Clock::time_point pingLoopStarted;
    bool pingLoopEnded = false;
    std::string readError;
    bool readFailedAfterClose = false;
    // Starts as an error, so a session that ends before reaching Close cannot pass the check for a
    // successful one.
    Result<void> closed = Error("not run");
};

// The peer's half of the session. It reads exactly four frames in a fixed order, and closing
// `pingSeen` after the second is what lets SessionClient go on to Close. Thus the ping is on
// record before cache_cleanup and the close frame can be sent.
asio::awaitable<void> SessionPeer(WsPeer* peer, SessionRecord* rec,
                                  std::shared_ptr<Signal> pingSeen) {
    auto session = co_await peer->Accept();
    peer->Stop();
    if (!session || !co_await session->ReadUpgrade()) {
        ADD_FAILURE() << "no upgrade request";
        co_return;
    }
    for (const auto& field : session->UpgradeRequest()) {
        rec->fieldNames.emplace_back(field.name_string());
    }
    rec->authorization = std::string(session->UpgradeRequest()[http::field::authorization]);
    rec->target = std::string(session->UpgradeRequest().target());
    if (!co_await session->AcceptUpgrade()) co_return;
    rec->frames.push_back(co_await session->Read());  // tunnel_request
    rec->frames.push_back(co_await session->Read());  // ping
    rec->pingArrived = Clock::now();
    // SessionClient waits on this signal. If it were closed before the ping was read, Close could
    // overtake the ping and the third and fourth frames would no longer be the ones expected.
    pingSeen->Close();
    rec->frames.push_back(co_await session->Read());  // cache_cleanup
    rec->frames.push_back(co_await session->Read());  // close
}

// Keeps one read pending while the connection is closed. When that read fails, it closes `end`,
// which in turn ends the ping loop: Close fails the read, the read closes `end`, and `end` stops
// the pings.
asio::awaitable<void> ReadUntilFailure(Connection* conn, std::shared_ptr<Signal> end,
                                       SessionRecord* rec, std::shared_ptr<Signal> closeStarted) {
    auto message = co_await conn->ReadMessage();
    EXPECT_FALSE(message) << "unexpected message " << (message ? message->Type : "");
    if (!message) rec->readError = message.error().message();
    // Sampled as soon as the read has failed. It is true only if SessionClient had already begun
    // to close, which tells a read ended by Close from one that broke earlier.
    rec->readFailedAfterClose = closeStarted->IsClosed();
    end->Close();
}

// The flag is set after StartPingLoop has returned, so it proves that the loop ended and not
// merely that it was told to. The pointer must stay valid until then; the tests point it into
// records that outlive the run of the loop.
asio::awaitable<void> RunPingLoop(Connection* conn, std::shared_ptr<Signal> end, bool* ended) {
    co_await conn->StartPingLoop(end);
    *ended = true;
}

// The client's half: connect, request the tunnel, then run the ping loop and a read side by side,
// and close once the peer has seen a ping. The ping loop and the read are detached, so their
// results come back through `rec` and the signals.
asio::awaitable<void> SessionClient(Connection* conn, SessionRecord* rec,
                                    std::shared_ptr<Signal> pingSeen) {
    auto connected = co_await conn->Connect();
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().message());
    if (!connected) co_return;
    EXPECT_TRUE(conn->IsConnected());
    auto requested = co_await conn->RequestTunnel();
    EXPECT_TRUE(requested);

    auto executor = co_await asio::this_coro::executor;
    auto end = std::make_shared<Signal>(executor);
    auto closeStarted = std::make_shared<Signal>(executor);
    // Taken before the ping loop is started, so the measured span can be longer than the interval
    // but not shorter through late sampling.
    rec->pingLoopStarted = Clock::now();
    asio::co_spawn(executor, RunPingLoop(conn, end, &rec->pingLoopEnded), asio::detached);
    asio::co_spawn(executor, ReadUntilFailure(conn, end, rec, closeStarted), asio::detached);

    co_await pingSeen->Wait();
    // Must come before the call of Close. The pending read may fail while Close is still running,
    // and it looks at this signal at that moment.
    closeStarted->Close();
    rec->closed = co_await conn->Close();
    EXPECT_FALSE(conn->IsConnected());
}

// Runs the same session with and without a token. The two runs differ in the Authorization field
// alone; the four frames and the way the read and the ping loop end must be the same.
TEST_F(ConnectionTest, SessionWritesTheControlMessagesInOrderAndCloseEndsThePendingRead) {
    struct Case {
        const char* name;
        std::optional<auth::Credentials> credentials;
        std::string authorization;
    };
    const Case cases[] = {
        {"with a stored token", auth::Credentials{"tok-123"}, "Bearer tok-123"},
        {"without credentials", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        WsPeer peer(ioc);
        auto cfg = TestConfig(peer.Url());
        // The default interval equals the hang guard, so without this shorter one SessionPeer
        // would not get its ping in time.
        cfg.PingInterval = 200ms;
        auto conn = NewConnection(ioc.get_executor(), cfg, c.credentials);
        SessionRecord rec;
        auto pingSeen = std::make_shared<Signal>(ioc.get_executor());
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(SessionPeer(&peer, &rec, pingSeen));
        tasks.push_back(SessionClient(conn.get(), &rec, pingSeen));
        RunAll(ioc, std::move(tasks));

        std::vector<std::string> expectedFields = {"Host", "Upgrade", "Connection",
                                                   "Sec-WebSocket-Key", "Sec-WebSocket-Version"};
        if (c.credentials) expectedFields.push_back("Authorization");
        // Compares as a set, since the order of the fields does not matter, but as an exact one:
        // five names without credentials, six with them. An additional field from the HTTP library
        // fails the test.
        EXPECT_THAT(rec.fieldNames, ::testing::UnorderedElementsAreArray(expectedFields))
            << "exactly the standard fields (no User-Agent, no extensions) plus Authorization";
        EXPECT_EQ(rec.authorization, c.authorization);
        EXPECT_EQ(rec.target, "/-.-/ws/connect");

        // Fatal, because the checks below index up to the fourth frame.
        ASSERT_EQ(rec.frames.size(), 4u);
        EXPECT_EQ(rec.frames[0].kind, PeerFrame::Kind::Text);
        EXPECT_EQ(rec.frames[0].payload,
                  "{\"type\":\"tunnel_request\",\"subdomain\":\"demo\",\"localPort\":3000}\n");
        EXPECT_EQ(rec.frames[1].kind, PeerFrame::Kind::Text);
        EXPECT_EQ(rec.frames[1].payload, "{\"type\":\"ping\"}\n");
        // A lower bound only. A busy machine may deliver the ping late, so an upper bound would
        // make the result depend on load.
        EXPECT_GE(rec.pingArrived - rec.pingLoopStarted, 200ms)
            << "the first ping goes out one interval after the start, not at once";
        EXPECT_EQ(rec.frames[2].kind, PeerFrame::Kind::Text);
        EXPECT_EQ(rec.frames[2].payload, "{\"type\":\"cache_cleanup\",\"subdomain\":\"demo\"}\n");
        EXPECT_EQ(rec.frames[3].kind, PeerFrame::Kind::Close);
        EXPECT_EQ(rec.frames[3].closeCode, 1000);

        EXPECT_TRUE(rec.closed);
        EXPECT_EQ(rec.readError, "use of closed network connection");
        EXPECT_TRUE(rec.readFailedAfterClose);
        EXPECT_TRUE(rec.pingLoopEnded) << "the ping loop ends with the end signal";
    }
}

// ---------------------------------------------------------------------------------------------
// Close against a peer that never answers the close frame: the frames leave as raw bytes in
// order (the close payload exactly 03 E8) and the pending read still fails at once.

struct SilentCloseRecord {
    // Opcode and unmasked payload of each frame, in order of arrival.
    std::vector<std::pair<std::uint8_t, std::string>> rawFrames;
    std::string readError;
};

// Reads raw frames instead of using the session's Read, because the WebSocket layer answers a
// close frame by itself while reading, and this peer has to leave it unanswered.
asio::awaitable<void> SilentPeer(WsPeer* peer, SilentCloseRecord* rec,
                                 std::shared_ptr<Signal> clientDone) {
    auto session = co_await AcceptUpgraded(peer);
    if (!session) co_return;
    for (int i = 0; i < 2; ++i) {
        auto frame = co_await session->ReadRawFrame();
        if (!frame) break;
        rec->rawFrames.push_back(std::move(*frame));
    }
    // Keeps the session, and with it the socket, alive until the client has finished. If the peer
    // went away here, the end of the TCP link could fail the client's read, and the test would no
    // longer show that Close did it.
    co_await clientDone->Wait();
}

asio::awaitable<void> ReadOnce(Connection* conn, SilentCloseRecord* rec,
                               std::shared_ptr<Signal> readDone) {
    auto message = co_await conn->ReadMessage();
    if (!message) rec->readError = message.error().message();
    readDone->Close();
}

// Starts a read, closes the connection under it, and then waits for the read to end. A Close that
// left the read pending would hang at that last wait and be reported by the hang guard.
asio::awaitable<void> CloseWhileReading(Connection* conn, SilentCloseRecord* rec,
                                        std::shared_ptr<Signal> clientDone) {
    if (co_await conn->Connect()) {
        auto executor = co_await asio::this_coro::executor;
        auto readDone = std::make_shared<Signal>(executor);
        asio::co_spawn(executor, ReadOnce(conn, rec, readDone), asio::detached);
        auto closed = co_await conn->Close();
        EXPECT_TRUE(closed);
        co_await readDone->Wait();
    }
    // Closed on the failure path as well, since SilentPeer waits for it after a session that was
    // accepted. The other client scripts follow the same rule.
    clientDone->Close();
}

// The peer withholds its answer throughout, so a Close that waited for one would keep both scripts
// waiting. The raw frames also fix the order: the cache_cleanup text first, then the close frame.
TEST_F(ConnectionTest, CloseDoesNotWaitForAPeerThatNeverAnswers) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
    SilentCloseRecord rec;
    auto clientDone = std::make_shared<Signal>(ioc.get_executor());
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(SilentPeer(&peer, &rec, clientDone));
    tasks.push_back(CloseWhileReading(conn.get(), &rec, clientDone));
    RunAll(ioc, std::move(tasks));

    ASSERT_EQ(rec.rawFrames.size(), 2u);
    // 0x1 is the WebSocket opcode of a text frame and 0x8, checked below, that of a close frame.
    EXPECT_EQ(rec.rawFrames[0].first, 0x1);
    EXPECT_EQ(rec.rawFrames[0].second, "{\"type\":\"cache_cleanup\",\"subdomain\":\"demo\"}\n");
    EXPECT_EQ(rec.rawFrames[1].first, 0x8);
    // The status code travels as two bytes, high byte first: 3 * 256 + 232 = 1000. The exact
    // comparison also shows that no reason text follows the code.
    EXPECT_EQ(rec.rawFrames[1].second, std::string("\x03\xE8", 2));
    EXPECT_EQ(rec.readError, "use of closed network connection");
}

// ---------------------------------------------------------------------------------------------
// A refused upgrade: the error names the bad handshake, and the log shows the status line and
// the response's fields with the cookie masked.

asio::awaitable<void> RefusingPeer(WsPeer* peer) {
    auto session = co_await peer->Accept();
    peer->Stop();
    if (!session || !co_await session->ReadUpgrade()) co_return;
    std::vector<std::pair<std::string, std::string>> headers;
    // The cookie's value is a marker that must not turn up in the log. The second field is one
    // that must appear there unchanged, so the test notices if all fields were masked or left out.
    headers.emplace_back("Set-Cookie", "sid=cookie-secret-42");
    headers.emplace_back("WWW-Authenticate", "Bearer");
    co_await session->Refuse(http::status::unauthorized, std::move(headers),
                             "invalid bearer token");
}

// Shared by the refusal tests. It stores the error text for the test to compare, and also checks
// that a failed Connect does not leave the connection marked as connected.
asio::awaitable<void> ConnectExpectingFailure(Connection* conn, std::string* error) {
    auto connected = co_await conn->Connect();
    EXPECT_FALSE(connected);
    if (!connected) *error = connected.error().message();
    EXPECT_FALSE(conn->IsConnected());
}

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent from the log would then pass, so the tests pair such checks with others for text that
// must be present.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ConnectionTest, RefusedUpgradeFailsWithBadHandshakeAndLogsTheAnswerMasked) {
    tarnix::testing::TempDir dir;
    auto logPath = dir.path() / "tunnel.log";
    log::LogConfig logConfig;
    logConfig.Level = "debug";
    logConfig.Development = true;
    logConfig.FilePath = logPath.string();
    logConfig.FileOnly = true;
    // The connection is given no logger of its own and writes to the shared one, so that is what
    // the test points at its file, before the connection is made.
    log::InitializeWithConfig(logConfig);

    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()),
                              auth::Credentials{"token-secret-77"});
    std::string error;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(RefusingPeer(&peer));
    tasks.push_back(ConnectExpectingFailure(conn.get(), &error));
    RunAll(ioc, std::move(tasks));

    EXPECT_THAT(error, HasSubstr("websocket: bad handshake"));
    // Brings pending log lines into the file before it is read back.
    log::Flush();
    std::string logged = ReadFile(logPath);
    EXPECT_THAT(logged, HasSubstr("with Bearer token authentication"));
    EXPECT_THAT(logged, HasSubstr("WebSocket dial error: websocket: bad handshake"));
    EXPECT_THAT(logged, HasSubstr("HTTP Response Status: 401 Unauthorized"));
    EXPECT_THAT(logged, HasSubstr("HTTP Response Headers: {"));
    EXPECT_THAT(logged, HasSubstr("WWW-Authenticate: Bearer"));
    // Neither the cookie that the server sent nor the token that the client sent may be readable,
    // although the lines above show that the log mentions both the authentication and the
    // response's fields.
    EXPECT_THAT(logged, Not(HasSubstr("cookie-secret-42")));
    EXPECT_THAT(logged, Not(HasSubstr("token-secret-77")));
    // Replaces the configuration set above, so that later tests in the same process do not go on
    // writing to this test's file.
    log::Initialize("info", "json", "");
}

// Every refusal of the upgrade, whatever its status and however large its header, reads as a bad
// handshake: the supervisor recognises refused credentials by that text.

asio::awaitable<void> RefuseWith(WsPeer* peer, int status, std::size_t headerBytes) {
    // Refuses with a given status and at least `headerBytes` bytes of filler fields. Connect is
    // expected to fail in the same way whatever the two values are.
    auto session = co_await peer->Accept();
    peer->Stop();
    if (!session || !co_await session->ReadUpgrade()) co_return;
    std::vector<std::pair<std::string, std::string>> headers;
    // A field has a value of 90 bytes plus its name and separators, a little over 100 in all, so
    // the total reaches the size asked for. For 4096 the loop adds 41 fields (40 * 100 is still
    // below 4096, 41 * 100 is not), for 12288 it adds 123, and for 0 none.
    for (std::size_t i = 0; i * 100 < headerBytes; ++i) {
        headers.emplace_back("X-Filler-" + std::to_string(i), std::string(90, 'f'));
    }
    co_await session->Refuse(static_cast<http::status>(status), std::move(headers), "no");
}

TEST_F(ConnectionTest, EveryRefusalOfTheUpgradeIsABadHandshake) {
    struct Case {
        int status;
        std::size_t headerBytes;
    };
    // 200 is in the list because any answer other than 101 refuses the upgrade, even a successful
    // one. The last size lies above the 8 KiB to which Beast's HTTP parser limits a header by
    // default, the one before it below.
    const Case cases[] = {{401, 0}, {403, 0}, {502, 0}, {200, 0}, {401, 4096}, {403, 12288}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.status << " with " << c.headerBytes << " bytes of header fields");
        asio::io_context ioc;
        WsPeer peer(ioc);
        auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
        std::string error;
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(RefuseWith(&peer, c.status, c.headerBytes));
        tasks.push_back(ConnectExpectingFailure(conn.get(), &error));
        RunAll(ioc, std::move(tasks));
        // The whole text is compared, so neither the status nor a complaint about the size of the
        // header may be mixed into it.
        EXPECT_EQ(error, "websocket: bad handshake");
    }
}

// ---------------------------------------------------------------------------------------------
// Reads that fail: what the peer does, the error ReadMessage returns, the close code it
// reports, and the close frame the peer sees from the client.

using PeerScript = asio::awaitable<void> (*)(PeerSession*);

// Encodes one piece of a chunk sequence exactly as told. The index is not compared with the total,
// which lets the scripts below build sequences that CreateChunks would have no reason to produce,
// such as index 5 of 2.
std::string Chunk(const std::string& sequence, std::int32_t index, std::int32_t total,
                  std::string_view data, const std::string& type) {
    protocol::ChunkedMessage chunk;
    chunk.sequence_id = sequence;
    chunk.chunk_index = index;
    chunk.total_chunks = total;
    chunk.data = data;
    chunk.message_type = type;
    std::string out;
    EXPECT_TRUE(protocol::AppendChunkedMessage(chunk, out));
    return out;
}

// Encodes a request in the binary form in which the service forwards it. The header with two
// values is there to show that a list of values survives the trip. If encoding fails, the failure
// is recorded and an empty string is returned.
std::string ForwardMessage(const std::string& id, const std::string& method,
                           const std::string& path, std::string body) {
    protocol::Message request;
    request.ID = id;
    request.Method = method;
    request.RequestPath = path;
    // ReadsTextFramesForwardedRequestsAndReassembledChunks expects this very list back, in this
    // order.
    request.Headers["X-A"] = std::vector<std::string>{"1", "2"};
    request.Body = protocol::Bytes{std::move(body)};
    auto encoded = protocol::EncodeHttpForwardMessage(request);
    EXPECT_TRUE(encoded);
    return encoded ? *encoded : std::string();
}

asio::awaitable<void> SendCloseNormal(PeerSession* s) { co_await s->SendClose(1000, ""); }
asio::awaitable<void> SendCloseGoingAwayAndDrop(PeerSession* s) {
    // The link is dropped right behind the close frame. The client must still report the code and
    // reason it received, 1001 and "restart", and not the abnormal closure that a broken link
    // alone would give.
    co_await s->SendClose(1001, "restart");
    s->Drop();
}
asio::awaitable<void> DropMidMessage(PeerSession* s) {
    // The header promises 100 bytes but 11 are sent, so the client is waiting for the other 89
    // when the link goes away.
    co_await s->WriteRaw(tarnix::testing::ServerFrame(0x1, "{\"type\":\"po", true, 100));
    s->Drop();
}
asio::awaitable<void> SendOversizeHeader(PeerSession* s) {
    // The header announces one byte over the limit; the client must refuse before the payload.
    co_await s->WriteRaw(tarnix::testing::ServerFrame(0x1, "", true, 4194305));
}
asio::awaitable<void> SendOversizeInTwoFrames(PeerSession* s) {
    // Each frame is under the limit, the message is over it.
    std::string half(2097152, 'a');
    // `fin` is false, so the message goes on in the next frame, whose opcode 0x0 marks a
    // continuation. The sizes add up to 2097152 + 2097153 = 4194305, one byte over the limit of
    // 4194304. The second frame's payload is not sent, so the header alone has to trigger the
    // refusal.
    co_await s->WriteRaw(tarnix::testing::ServerFrame(0x2, half, false));
    co_await s->WriteRaw(tarnix::testing::ServerFrame(0x0, "", true, 2097153));
}
asio::awaitable<void> SendNotJson(PeerSession* s) { co_await s->WriteText("hello, not json"); }
asio::awaitable<void> SendChunkGap(PeerSession* s) {
    // Two pieces arrive for a total of two, so by count the sequence is complete, but the indexes
    // are 0 and 5. The error is expected to name index 1 as the missing one.
    co_await s->WriteBinary(Chunk("seq-gap", 0, 2, "abc", "http_request"));
    co_await s->WriteBinary(Chunk("seq-gap", 5, 2, "def", "http_request"));
}
asio::awaitable<void> SendUnknownChunkType(PeerSession* s) {
    // A sequence of one piece is complete on arrival, so the reader gets as far as looking at its
    // type. This one belongs to responses, which the client does not expect to receive.
    co_await s->WriteBinary(Chunk("seq-x", 0, 1, "abc", "http_response"));
}
// Zero bytes still decode as a message, one with none of its parts present, so the failure
// expected here is the missing request and not a decoding error.
asio::awaitable<void> SendEmptyBinary(PeerSession* s) { co_await s->WriteBinary(""); }
asio::awaitable<void> SendGarbageBinary(PeerSession* s) { co_await s->WriteBinary("\xff\xff\xff"); }
asio::awaitable<void> SendHugeChunkIndex(PeerSession* s) {
    // The largest index must not overflow the 1-based position the reader logs.
    co_await s->WriteBinary(Chunk("seq-big", 2147483647, 2, "abc", "http_request"));
    // This second piece brings the count to the declared total of two, and the reader then finds
    // index 1 missing, as in SendChunkGap.
    co_await s->WriteBinary(Chunk("seq-big", 0, 2, "def", "http_request"));
}

// One row of the table below: what the peer does after the upgrade and what both sides should then
// observe. An empty `closeCode` demands that the connection reports no code, and an empty
// `peerSeesClose` means that the peer does not look for a close frame at all.
struct ReadFailureCase {
    const char* name;
    PeerScript script;
    std::string error;  // the whole text, or a part of it when `partial`
    bool partial;
    std::optional<int> closeCode;
    std::optional<int> peerSeesClose;
};

// What the two scripts observed. FailureClient fills the first two members and FailurePeer the
// last, which stays empty in the cases that expect no close frame.
struct ReadFailureRecord {
    std::string error;
    std::optional<int> closeCode;
    std::optional<PeerFrame> peerFrame;
};

// Takes the case by value, so the coroutine has its own copy for as long as it runs.
asio::awaitable<void> FailurePeer(WsPeer* peer, ReadFailureCase c, ReadFailureRecord* rec,
                                  std::shared_ptr<Signal> clientDone) {
    auto session = co_await AcceptUpgraded(peer);
    if (!session) co_return;
    co_await c.script(session.get());
    // Done only where the client is expected to send a close frame by itself, as it does with 1009
    // after a message over the limit.
    if (c.peerSeesClose) rec->peerFrame = co_await session->Read();
    // The session stays open until the client has read, so that the script alone decides.
    co_await clientDone->Wait();
}

// Connects, expects a single read to fail, and records the reason. Closing `clientDone` at the end
// releases the peer, whether or not the connect succeeded.
asio::awaitable<void> FailureClient(Connection* conn, ReadFailureRecord* rec,
                                    std::shared_ptr<Signal> clientDone) {
    if (co_await conn->Connect()) {
        auto message = co_await conn->ReadMessage();
        EXPECT_FALSE(message) << "read a message of type " << (message ? message->Type : "");
        if (!message) rec->error = message.error().message();
        // Read before the client's own Close, so that the code belongs to the failed read.
        rec->closeCode = conn->LastCloseCode();
        (void)co_await conn->Close();
    } else {
        ADD_FAILURE() << "connect failed";
    }
    clientDone->Close();
}

// Runs a fresh connection for each way in which a read can fail. The codes come from the peer's
// close frame, or are 1006 when the link broke without one. Failures the client finds by itself,
// such as bad JSON or a missing chunk, leave the code empty.
TEST_F(ConnectionTest, FailedReadsReturnTheirCauseAndEndReading) {
    const ReadFailureCase cases[] = {
        {"peer closes normally",
         SendCloseNormal,
         "websocket: close 1000 (normal)",
         false,
         1000,
         {}},
        {"peer goes away and drops the link at once",
         SendCloseGoingAwayAndDrop,
         "websocket: close 1001 (going away): restart",
         false,
         1001,
         {}},
        {"link dropped in the middle of a message",
         DropMidMessage,
         "websocket: close 1006 (abnormal closure): unexpected EOF",
         false,
         1006,
         {}},
        {"frame over the read limit", SendOversizeHeader, "websocket: read limit exceeded", false,
         std::nullopt, 1009},
        {"message over the read limit in two frames", SendOversizeInTwoFrames,
         "websocket: read limit exceeded", false, std::nullopt, 1009},
        {"text frame that is not JSON", SendNotJson, "", true, std::nullopt, {}},
        {"chunk sequence with a gap",
         SendChunkGap,
         "missing chunk 1 in sequence seq-gap",
         false,
         std::nullopt,
         {}},
        {"complete sequence of another type",
         SendUnknownChunkType,
         "unknown chunked message type: http_response",
         false,
         std::nullopt,
         {}},
        {"forwarded message without a request part",
         SendEmptyBinary,
         "no request",
         true,
         std::nullopt,
         {}},
        {"binary frame that decodes as nothing", SendGarbageBinary, "", true, std::nullopt, {}},
        {"chunk with the largest index",
         SendHugeChunkIndex,
         "missing chunk 1 in sequence seq-big",
         false,
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        WsPeer peer(ioc);
        auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
        ReadFailureRecord rec;
        auto clientDone = std::make_shared<Signal>(ioc.get_executor());
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(FailurePeer(&peer, c, &rec, clientDone));
        tasks.push_back(FailureClient(conn.get(), &rec, clientDone));
        RunAll(ioc, std::move(tasks));

        if (c.partial) {
            EXPECT_THAT(rec.error, HasSubstr(c.error));
            // An expected part may be empty where the exact wording comes from a decoder, and an
            // empty part is found in any text. This check makes sure that there was some message.
            EXPECT_FALSE(rec.error.empty());
        } else {
            EXPECT_EQ(rec.error, c.error);
        }
        // Compares two optional values, so an expected empty code fails if the connection reports
        // one.
        EXPECT_EQ(rec.closeCode, c.closeCode);
        if (c.peerSeesClose) {
            ASSERT_TRUE(rec.peerFrame.has_value());
            EXPECT_EQ(rec.peerFrame->kind, PeerFrame::Kind::Close);
            EXPECT_EQ(rec.peerFrame->closeCode, *c.peerSeesClose);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Messages read from text and binary frames, chunks out of order with a text frame between
// them, and the JSON mode's reading of binary frames.

struct ReadRecord {
    std::vector<protocol::Message> messages;
    // Set when a read fails early. The tests print it when fewer messages arrived than expected.
    std::string error;
};

// Sends five messages in a deliberate order: a text frame, a whole request in one binary frame, a
// request in three pieces with a text frame among them, and a request in a single piece. The pong
// overtakes the request in pieces, so the reader gets tunnel_created, r1, pong, r2, r3.
asio::awaitable<void> MixedFramesPeer(WsPeer* peer, std::shared_ptr<Signal> clientDone) {
    auto session = co_await AcceptUpgraded(peer);
    if (!session) co_return;
    // The member is spelled "Type" with a capital letter, and the test still expects the type to
    // be recognised. The unknown member with a nested object must not disturb the reading.
    co_await session->WriteText("{\"Type\":\"tunnel_created\",\"somethingNew\":{\"a\":1}}");
    co_await session->WriteBinary(ForwardMessage("r1", "GET", "/a?b=1", ""));

    std::string big(2500000, 'x');
    // Places a letter that depends on the position at every seventh byte, so that pieces joined in
    // a wrong order can be noticed. Position 7, for example, gets 'h', while the bytes in between
    // stay 'x'.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    std::string encoded = ForwardMessage("r2", "POST", "/upload", big);
    auto chunks = protocol::CreateChunks(encoded, "http_request");
    // 2500000 bytes lie between two and three pieces of 1 MiB (2097152 and 3145728), so three
    // pieces are expected. The order in which they are sent below relies on that count.
    EXPECT_TRUE(chunks && chunks->size() == 3);
    if (!chunks || chunks->size() != 3) co_return;
    std::vector<std::string> frames;
    for (const auto& chunk : *chunks) {
        std::string frame;
        EXPECT_TRUE(protocol::AppendChunkedMessage(chunk, frame));
        frames.push_back(std::move(frame));
    }
    // The pieces go out as 0, 2 and 1, with a pong before the last. The reader has to hold the
    // first two, return the pong at once, and finish the request when piece 1 arrives.
    co_await session->WriteBinary(frames[0]);
    co_await session->WriteBinary(frames[2]);
    co_await session->WriteText("{\"type\":\"pong\",\"region\":\"eu\"}");
    co_await session->WriteBinary(frames[1]);
    co_await session->WriteBinary(
        Chunk("seq-one", 0, 1, ForwardMessage("r3", "GET", "/one", "1"), "http_request"));
    co_await clientDone->Wait();
}

// Reads up to `n` messages and stops at the first error, keeping those that came before it. `n`
// must not exceed what the peer's script sends, or the next read would wait, as the peer stays
// open until `clientDone` is closed.
asio::awaitable<void> ReadN(Connection* conn, int n, ReadRecord* rec,
                            std::shared_ptr<Signal> clientDone) {
    if (co_await conn->Connect()) {
        for (int i = 0; i < n; ++i) {
            auto message = co_await conn->ReadMessage();
            if (!message) {
                rec->error = message.error().message();
                break;
            }
            rec->messages.push_back(std::move(*message));
        }
        (void)co_await conn->Close();
    }
    clientDone->Close();
}

// Runs the peer's script against a fresh connection that reads `n` messages.
ReadRecord ReadFromPeer(asio::awaitable<void> (*script)(WsPeer*, std::shared_ptr<Signal>), int n) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
    ReadRecord rec;
    auto clientDone = std::make_shared<Signal>(ioc.get_executor());
    std::vector<asio::awaitable<void>> tasks;
    // The scripts hold pointers to `peer` and `rec`, both local here, so the result may be handed
    // back only after the loop has run them to their end.
    tasks.push_back(script(&peer, clientDone));
    tasks.push_back(ReadN(conn.get(), n, &rec, clientDone));
    RunAll(ioc, std::move(tasks));
    return rec;
}

TEST_F(ConnectionTest, ReadsTextFramesForwardedRequestsAndReassembledChunks) {
    const ReadRecord rec = ReadFromPeer(MixedFramesPeer, 5);

    ASSERT_EQ(rec.messages.size(), 5u) << rec.error;
    EXPECT_EQ(rec.messages[0].Type, "tunnel_created") << "an unknown member is ignored";

    const auto& r1 = rec.messages[1];
    EXPECT_EQ(r1.Type, "http_request");
    EXPECT_EQ(r1.ID, "r1");
    EXPECT_EQ(r1.Method, "GET");
    EXPECT_EQ(r1.RequestPath, "/a?b=1");
    ASSERT_EQ(r1.Headers.count("X-A"), 1u);
    EXPECT_EQ(std::get<std::vector<std::string>>(r1.Headers.at("X-A")),
              (std::vector<std::string>{"1", "2"}));
    // The body was sent empty and must come back as bytes of length zero. The comparison also
    // covers the kind of body, so one of another kind would differ.
    EXPECT_EQ(r1.Body, protocol::BodyValue(protocol::Bytes{""}));

    EXPECT_EQ(rec.messages[2].Type, "pong") << "a text frame between pieces is returned at once";
    EXPECT_EQ(rec.messages[2].Region, "eu");

    const auto& r2 = rec.messages[3];
    EXPECT_EQ(r2.Type, "http_request");
    EXPECT_EQ(r2.ID, "r2");
    EXPECT_EQ(r2.Method, "POST");
    const auto* body = std::get_if<protocol::Bytes>(&r2.Body);
    // Fatal, since the checks below go through this pointer, which is null when the body is not of
    // the bytes kind.
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(body->value.size(), 2500000u);
    EXPECT_EQ(body->value[7], 'h') << "pieces joined in index order";
    // The last patterned position: 2499994 is 7 * 357142, and 2499994 % 26 is 16, which gives 'q'.
    // It lies behind the first 2097152 bytes and thus in the third piece, which was sent second.
    EXPECT_EQ(body->value[2499994], static_cast<char>('a' + 2499994 % 26));

    EXPECT_EQ(rec.messages[4].ID, "r3") << "a single piece is complete at once";
}

// A service that opens more chunk sequences than the connection holds and never finishes them:
// the oldest is dropped with an error line, the rest of it is ignored, and the link goes on
// serving the other requests.

asio::awaitable<void> SequenceFloodPeer(WsPeer* peer, std::shared_ptr<Signal> clientDone) {
    // Opens one sequence more than the connection holds and then sends the missing halves of the
    // two oldest. The test expects r1 followed by the pong, with r0 absent.
    auto session = co_await AcceptUpgraded(peer);
    if (!session) co_return;
    auto pieces = [](const std::string& id) {
        std::string encoded = ForwardMessage(id, "POST", "/" + id, std::string(100, 'b'));
        const std::size_t half = encoded.size() / 2;
        // The halves are views into `encoded`. Chunk copies them into strings of its own, so the
        // pair returned does not depend on the local string.
        const std::string_view all(encoded);
        return std::pair{Chunk("seq-" + id, 0, 2, all.substr(0, half), "http_request"),
                         Chunk("seq-" + id, 1, 2, all.substr(half), "http_request")};
    };
    std::vector<std::pair<std::string, std::string>> sequences;
    // Note the `<=`: the loop opens kMaxOpenSequences + 1 sequences, and the last one is the one
    // too many that pushes out r0.
    for (std::size_t i = 0; i <= protocol::kMaxOpenSequences; ++i) {
        sequences.push_back(pieces("r" + std::to_string(i)));
        co_await session->WriteBinary(sequences.back().first);
    }
    // If this piece opened a new sequence, the limit would be passed again and r1, by then the
    // oldest, would be dropped in turn. The next write would then complete nothing.
    co_await session->WriteBinary(sequences[0].second);  // the dropped one: ignored
    co_await session->WriteBinary(sequences[1].second);
    co_await session->WriteText("{\"type\":\"pong\"}");
    co_await clientDone->Wait();
}

// The drop must show in two ways: the messages read, where r1 is complete and r0 is absent, and
// the log, where one line names r0 and none reports r1 as dropped.
TEST_F(ConnectionTest, TooManyOpenChunkSequencesDropTheOldestAndTheLinkGoesOn) {
    tarnix::testing::TempDir dir;
    auto logPath = dir.path() / "tunnel.log";
    log::LogConfig logConfig;
    logConfig.Level = "info";
    logConfig.FilePath = logPath.string();
    logConfig.FileOnly = true;
    log::InitializeWithConfig(logConfig);

    // Two messages are all that can be completed; the other sequences stay half finished until the
    // connection closes.
    const ReadRecord rec = ReadFromPeer(SequenceFloodPeer, 2);

    ASSERT_EQ(rec.messages.size(), 2u) << rec.error;
    EXPECT_EQ(rec.messages[0].ID, "r1") << "the dropped sequence's last piece completes nothing";
    EXPECT_EQ(rec.messages[0].RequestPath, "/r1");
    EXPECT_EQ(rec.messages[1].Type, "pong");
    log::Flush();
    std::string logged = ReadFile(logPath);
    EXPECT_THAT(logged,
                HasSubstr(fmt::format("Chunk sequence seq-r0 dropped: more than {} sequences open",
                                      protocol::kMaxOpenSequences)));
    EXPECT_THAT(logged, Not(HasSubstr("seq-r1 dropped")));
    log::Initialize("info", "json", "");
}

asio::awaitable<void> JsonModePeer(WsPeer* peer, std::vector<PeerFrame>* seen,
                                   std::shared_ptr<Signal> clientDone) {
    auto session = co_await AcceptUpgraded(peer);
    if (!session) co_return;
    // JSON text inside a binary frame. In this mode the client must read it as JSON and not as the
    // binary encoding.
    co_await session->WriteBinary("{\"type\":\"http_request\",\"id\":\"j1\",\"method\":\"GET\"}");
    seen->push_back(co_await session->Read());
    co_await clientDone->Wait();
}

// Reads one request and answers it under the same identifier, so the peer's frame shows both that
// the request was understood and how a response is written in this mode.
asio::awaitable<void> JsonModeClient(Connection* conn, ReadRecord* rec,
                                     std::shared_ptr<Signal> clientDone) {
    if (co_await conn->Connect()) {
        auto message = co_await conn->ReadMessage();
        if (message) {
            rec->messages.push_back(*message);
            protocol::Message response;
            response.Type = "http_response";
            response.ID = message->ID;
            response.StatusCode = 200;
            response.Body = protocol::Text{"ok"};
            EXPECT_TRUE(co_await conn->WriteMessage(response));
        } else {
            rec->error = message.error().message();
        }
        (void)co_await conn->Close();
    }
    clientDone->Close();
}

TEST_F(ConnectionTest, JsonModeReadsBinaryFramesAsJsonAndWritesResponsesAsText) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), JsonConfig(peer.Url()), std::nullopt);
    ReadRecord rec;
    std::vector<PeerFrame> seen;
    auto clientDone = std::make_shared<Signal>(ioc.get_executor());
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(JsonModePeer(&peer, &seen, clientDone));
    tasks.push_back(JsonModeClient(conn.get(), &rec, clientDone));
    RunAll(ioc, std::move(tasks));

    ASSERT_EQ(rec.messages.size(), 1u) << rec.error;
    EXPECT_EQ(rec.messages[0].Type, "http_request");
    EXPECT_EQ(rec.messages[0].ID, "j1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, PeerFrame::Kind::Text);
    // The frame is compared character by character, so the order of the members and the closing
    // newline are part of what is checked.
    EXPECT_EQ(seen[0].payload,
              "{\"type\":\"http_response\",\"id\":\"j1\",\"body\":\"ok\",\"statusCode\":200}\n");
}

// ---------------------------------------------------------------------------------------------
// One writer: a response cut into three pieces reaches the peer as three consecutive frames
// while many other writes race it; every write arrives whole.

constexpr int kRacingWrites = 40;
// Just under 2.4 MiB, so its encoding is cut into three pieces: two full ones of 1 MiB and a
// remainder. The test's frame count depends on this.
constexpr std::size_t kLargeBody = 2500000;

// Reads `count` frames into `seen` (once `startReading` closes, when given), then closes
// `peerDone` and stays open until the client's close arrives.
asio::awaitable<void> CollectFrames(WsPeer* peer, std::size_t count, std::vector<PeerFrame>* seen,
                                    std::shared_ptr<Signal> peerDone,
                                    std::shared_ptr<Signal> startReading = nullptr) {
    auto session = co_await AcceptUpgraded(peer);
    if (!session) {
        // The writer scripts wait for this signal before they close, so it has to be closed when
        // the upgrade fails too.
        peerDone->Close();
        co_return;
    }
    if (startReading) co_await startReading->Wait();
    while (seen->size() < count) {
        auto frame = co_await session->Read();
        // Stops on a close or a failure, so `seen` may hold fewer than `count` frames. The tests
        // therefore check its size before they index it.
        if (frame.kind == PeerFrame::Kind::Close || frame.kind == PeerFrame::Kind::Failed) break;
        seen->push_back(std::move(frame));
    }
    // Allows the client to begin its Close. That Close writes a cache_cleanup text before the
    // close frame, and the loop below reads past it without adding it to `seen`.
    peerDone->Close();
    // Stays open until the client's close arrives.
    for (;;) {
        auto frame = co_await session->Read();
        if (frame.kind == PeerFrame::Kind::Close || frame.kind == PeerFrame::Kind::Failed) break;
    }
}

// Takes the message by value, so it stays alive inside the coroutine while the write waits for its
// turn. Successful writes alone are counted, and since one thread runs the loop a plain int is
// enough.
asio::awaitable<void> WriteAndCount(Connection* conn, protocol::Message message, int* ok) {
    auto written = co_await conn->WriteMessage(std::move(message));
    if (written) ++*ok;
}

// Queues 40 small messages with the large one in the middle, then one last message that it awaits
// itself. It closes only after the peer has all its frames, so the close cannot cut off writes
// that are still queued.
asio::awaitable<void> RacingWriter(Connection* conn, int* ok, std::shared_ptr<Signal> peerDone) {
    if (co_await conn->Connect()) {
        auto executor = co_await asio::this_coro::executor;
        protocol::Message large;
        large.Type = "http_response";
        large.ID = "big";
        large.StatusCode = 200;
        large.Body = protocol::Bytes{std::string(kLargeBody, 'z')};
        // Small writes on both sides of the large one, all started in the same turn of the loop.
        for (int i = 0; i < kRacingWrites; ++i) {
            protocol::Message m;
            // Half of the small messages are pings, which travel as text, and half are 204
            // responses, which travel as binary frames. Both kinds thus compete with the pieces of
            // the large response.
            if (i % 2 == 0) {
                m.Type = "ping";
            } else {
                m.Type = "http_response";
                m.ID = "small-" + std::to_string(i);
                m.StatusCode = 204;
            }
            asio::co_spawn(executor, WriteAndCount(conn, std::move(m), ok), asio::detached);
            // True at i = 20, after that small message has been started: 21 small writes are ahead
            // of the large one and 19 behind it.
            if (i == kRacingWrites / 2) {
                asio::co_spawn(executor, WriteAndCount(conn, large, ok), asio::detached);
            }
        }
        protocol::Message last;
        last.Type = "tunnel_resume";
        last.Subdomain = "demo";
        if (co_await conn->WriteMessage(last)) ++*ok;
    }
    co_await peerDone->Wait();
    (void)co_await conn->Close();
}

TEST_F(ConnectionTest, ChunkedResponseStaysContiguousWhileOtherWritesRace) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
    std::vector<PeerFrame> seen;
    int ok = 0;
    auto peerDone = std::make_shared<Signal>(ioc.get_executor());
    // 40 small frames, 3 pieces and the final tunnel_resume: 44 frames. The number of successful
    // writes is 42, because the three pieces belong to one write.
    const std::size_t expectedFrames = kRacingWrites + 3 + 1;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(CollectFrames(&peer, expectedFrames, &seen, peerDone));
    tasks.push_back(RacingWriter(conn.get(), &ok, peerDone));
    RunAll(ioc, std::move(tasks));

    EXPECT_EQ(ok, kRacingWrites + 2);
    ASSERT_EQ(seen.size(), expectedFrames);
    // Positions within `seen` at which pieces were found. Its size doubles as the index that the
    // next piece should carry.
    std::vector<std::size_t> pieceAt;
    std::string joined;
    std::string sequence;
    int smallResponses = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Text frames are the pings and the final tunnel_resume. The binary ones are either pieces
        // or whole small responses, told apart below by trying to decode them as a chunk.
        if (seen[i].kind == PeerFrame::Kind::Text) continue;
        auto chunk = protocol::DecodeChunkedMessage(seen[i].payload);
        if (protocol::IsChunk(chunk)) {
            EXPECT_EQ(chunk->chunk_index, static_cast<int>(pieceAt.size()));
            EXPECT_EQ(chunk->total_chunks, 3);
            EXPECT_EQ(chunk->message_type, "http_response");
            // Pieces of exactly 1 MiB but the last, wherever the encoding's head ends.
            if (pieceAt.size() < 2) {
                EXPECT_EQ(chunk->data.size(), protocol::kChunkSize);
            }
            // The first piece sets the identifier that the following ones must share.
            if (sequence.empty()) sequence = chunk->sequence_id;
            EXPECT_EQ(chunk->sequence_id, sequence);
            pieceAt.push_back(i);
            joined.append(chunk->data);
        } else {
            auto response = protocol::DecodeHttpResponseMessage(seen[i].payload);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->StatusCode, 204);
            ++smallResponses;
        }
    }
    ASSERT_EQ(pieceAt.size(), 3u);
    // Successive positions in the list of received frames mean that no other write slipped in
    // between, although dozens were waiting.
    EXPECT_EQ(pieceAt[1], pieceAt[0] + 1) << "nothing may come between the pieces";
    EXPECT_EQ(pieceAt[2], pieceAt[1] + 1) << "nothing may come between the pieces";
    EXPECT_EQ(smallResponses, kRacingWrites / 2);
    EXPECT_EQ(seen.back().payload, "{\"type\":\"tunnel_resume\",\"subdomain\":\"demo\"}\n")
        << "writes leave in the order they were queued";
    // The pieces put together must decode as the original response, so nothing was lost or
    // repeated where it was cut.
    auto whole = protocol::DecodeHttpResponseMessage(joined);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->ID, "big");
    EXPECT_EQ(std::get<protocol::Bytes>(whole->Body).value.size(), kLargeBody);
}

// ---------------------------------------------------------------------------------------------
// JSON mode: a body filled in at the writer's turn. While the writer is stuck on a frame the peer
// does not read yet, the next frame's body is not made; once the peer reads, every frame arrives
// whole, in queue order, as the eagerly written form would.

constexpr std::size_t kStuckBody = 16u << 20;  // more than loopback's socket buffers hold

// The response without its body. The writer script and the expected frames are both built from it,
// so they can differ only in how the body came to be there.
protocol::Message DeferredHead(const std::string& id) {
    protocol::Message m;
    m.Type = "http_response";
    m.ID = id;
    m.StatusCode = 200;
    return m;
}

struct DeferredRecord {
    std::vector<std::string> filled;  // ids, in the order their bodies were made
    // Starts as true, the failing value, so a script that does not get as far as sampling cannot
    // pass.
    bool secondFilledWhileStuck = true;
    int ok = 0;
};

asio::awaitable<void> WriteDeferred(Connection* conn, std::string id, std::size_t size, char c,
                                    DeferredRecord* rec) {
    // Called when the writer reaches this message, not when it is queued. Noting the identifier
    // shows when and in which order the bodies were made. It holds copies of the values it needs,
    // so nothing but `rec` has to outlive it.
    auto fill = [id, size, c, rec](protocol::Message& m) {
        rec->filled.push_back(id);
        m.Body = protocol::Bytes{std::string(size, c)};
    };
    // The encoded size is passed along because the body does not exist yet when the message is
    // queued.
    if (co_await conn->WriteMessage(DeferredHead(id), fill, protocol::Base64EncodedSize(size)))
        ++rec->ok;
}

// Queues a frame too big for the socket buffers, then a second deferred one and a ping, while
// CollectFrames is held back by `startReading`. After a pause it looks at which bodies exist, and
// then lets the peer read.
asio::awaitable<void> DeferredWriter(Connection* conn, DeferredRecord* rec,
                                     std::shared_ptr<Signal> startReading,
                                     std::shared_ptr<Signal> peerDone) {
    if (co_await conn->Connect()) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, WriteDeferred(conn, "stuck", kStuckBody, 's', rec),
                       asio::detached);
        asio::co_spawn(executor, WriteDeferred(conn, "next", 100000, 'n', rec), asio::detached);
        protocol::Message small;
        small.Type = "ping";
        asio::co_spawn(executor, WriteAndCount(conn, small, &rec->ok), asio::detached);
        asio::steady_timer wait(executor);
        // Gives the writer time to fill the buffers and get stuck on the first frame, so that the
        // second body would have been made by now if it were made too early.
        wait.expires_after(200ms);
        co_await wait.async_wait(asio::use_awaitable);
        // Exactly one body, that of "stuck", should exist here. None at all counts as a failure as
        // well, since the writer would then not have reached the first frame.
        rec->secondFilledWhileStuck = rec->filled.size() != 1;
        startReading->Close();
    } else {
        // CollectFrames waits for this signal once its upgrade is done, so it must be closed on
        // this path too.
        startReading->Close();
    }
    co_await peerDone->Wait();
    (void)co_await conn->Close();
}

TEST_F(ConnectionTest, JsonModeBodiesFilledAtTheWritersTurnArriveWholeAndInOrder) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), JsonConfig(peer.Url()), std::nullopt);
    DeferredRecord rec;
    std::vector<PeerFrame> seen;
    auto startReading = std::make_shared<Signal>(ioc.get_executor());
    auto peerDone = std::make_shared<Signal>(ioc.get_executor());
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(CollectFrames(&peer, 3, &seen, peerDone, startReading));
    tasks.push_back(DeferredWriter(conn.get(), &rec, startReading, peerDone));
    RunAll(ioc, std::move(tasks));

    EXPECT_EQ(rec.ok, 3);
    EXPECT_EQ(rec.filled, (std::vector<std::string>{"stuck", "next"}));
    EXPECT_FALSE(rec.secondFilledWhileStuck)
        << "the second body was made before the writer reached it";
    ASSERT_EQ(seen.size(), 3u);
    // Builds the frame the plain way, with the body present from the start, so the comparison
    // shows that deferring the body does not change a byte.
    auto expected = [](const std::string& id, std::size_t size, char c) {
        protocol::Message m = DeferredHead(id);
        m.Body = protocol::Bytes{std::string(size, c)};
        return protocol::MarshalMessage(m);
    };
    EXPECT_EQ(seen[0].kind, PeerFrame::Kind::Text);
    // Compared through a bool, so a mismatch prints a short message and not two payloads of more
    // than 20 MB each.
    EXPECT_TRUE(seen[0].payload == expected("stuck", kStuckBody, 's')) << "first frame differs";
    EXPECT_EQ(seen[1].payload, expected("next", 100000, 'n'));
    EXPECT_EQ(seen[2].payload, "{\"type\":\"ping\"}\n");
}

// ---------------------------------------------------------------------------------------------
// A burst of small writes queued in one turn of the loop leaves in a few socket writes when the
// writer corks, against one per frame without it; the frames arrive whole and in order either way.

constexpr int kBurst = 40;

// Starts all 40 writes without awaiting in between, so they are queued together and the writer has
// a chance to combine them.
asio::awaitable<void> BurstWriter(Connection* conn, int* ok, std::shared_ptr<Signal> peerDone) {
    if (co_await conn->Connect()) {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kBurst; ++i) {
            protocol::Message m;
            m.Type = "http_response";
            m.ID = "r" + std::to_string(i);
            m.StatusCode = 200;
            m.Body = protocol::Text{std::string(100, 'b')};
            asio::co_spawn(executor, WriteAndCount(conn, std::move(m), ok), asio::detached);
        }
    }
    co_await peerDone->Wait();
    (void)co_await conn->Close();
}

TEST_F(ConnectionTest, BurstOfSmallWritesLeavesInFewSocketWrites) {
    // Index 0 holds the count without corking, index 1 the count with it.
    std::size_t socketWrites[2] = {0, 0};
    for (bool corking : {false, true}) {
        SCOPED_TRACE(corking ? "corking" : "no corking");
        // Set before the connection exists, so the whole of its life runs in one mode. The switch
        // is not part of the connection's configuration, which is why it is set back after the
        // loop.
        SetWriteCorking(corking);
        // The counter keeps running from one case to the next, so each pass takes the difference
        // between two readings.
        std::size_t before = SocketWritesStarted();
        asio::io_context ioc;
        WsPeer peer(ioc);
        auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
        std::vector<PeerFrame> seen;
        int ok = 0;
        auto peerDone = std::make_shared<Signal>(ioc.get_executor());
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(CollectFrames(&peer, kBurst, &seen, peerDone));
        tasks.push_back(BurstWriter(conn.get(), &ok, peerDone));
        RunAll(ioc, std::move(tasks));
        // Destroyed before the counter is read, so the difference covers the connection's whole
        // life, its close included.
        conn.reset();
        socketWrites[corking ? 1 : 0] = SocketWritesStarted() - before;

        EXPECT_EQ(ok, kBurst);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBurst));
        for (int i = 0; i < kBurst; ++i) {
            auto response = protocol::DecodeHttpResponseMessage(seen[i].payload);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->ID, "r" + std::to_string(i));
        }
    }
    SetWriteCorking(true);
    EXPECT_GE(socketWrites[0], static_cast<std::size_t>(kBurst));
    // Corking must cut the number at least to a quarter: with 44 writes uncorked, for example, 11
    // would pass and 12 would fail. The ratio leaves room for the writes of the handshake and the
    // close.
    EXPECT_LE(socketWrites[1] * 4, socketWrites[0])
        << "corked: " << socketWrites[1] << ", not corked: " << socketWrites[0];
}

// ---------------------------------------------------------------------------------------------
// Close against a peer that stopped reading, with far more queued than the socket buffers hold:
// the close is bounded, and every queued write ends (failed) instead of hanging.

constexpr int kStalledWrites = 12;

asio::awaitable<void> StalledPeer(WsPeer* peer, std::shared_ptr<Signal> clientDone) {
    // The session is held but not read from, so the client's data piles up in the socket buffers
    // until its writer can no longer go on.
    auto session = co_await AcceptUpgraded(peer);
    co_await clientDone->Wait();
}

asio::awaitable<void> WriteAndRecord(Connection* conn, protocol::Message message, int* ended) {
    (void)co_await conn->WriteMessage(std::move(message));
    // Counts the end of a write whatever its result. Most of these writes cannot succeed, and what
    // matters is that none is left waiting.
    ++*ended;
}

asio::awaitable<void> CloseWhileStalled(Connection* conn, int* ended, bool* closedReturned,
                                        std::shared_ptr<Signal> clientDone) {
    if (co_await conn->Connect()) {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kStalledWrites; ++i) {
            protocol::Message m;
            m.Type = "http_response";
            m.ID = "stalled-" + std::to_string(i);
            m.StatusCode = 200;
            // Twelve of these make 24 MB, most of which is still queued when Close begins.
            m.Body = protocol::Bytes{std::string(2000000, 's')};
            asio::co_spawn(executor, WriteAndRecord(conn, std::move(m), ended), asio::detached);
        }
        (void)co_await conn->Close();
        *closedReturned = true;
    }
    clientDone->Close();
}

TEST_F(ConnectionTest, CloseIsBoundedWhenThePeerStopsReading) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
    int ended = 0;
    bool closedReturned = false;
    auto clientDone = std::make_shared<Signal>(ioc.get_executor());
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(StalledPeer(&peer, clientDone));
    tasks.push_back(CloseWhileStalled(conn.get(), &ended, &closedReturned, clientDone));
    RunAll(ioc, std::move(tasks));
    // RunAll has already shown that Close came back within the hang guard; this confirms that the
    // script got there through a working connection.
    EXPECT_TRUE(closedReturned);
    // Checked after the loop has run dry and not right after Close, because the detached writes
    // may still be ending when Close returns.
    EXPECT_EQ(ended, kStalledWrites) << "every queued write must end";
}

// ---------------------------------------------------------------------------------------------
// wss: the certificate chain is checked against the system's store (here pointed at a file by
// SSL_CERT_FILE) and the host name against the certificate.

using testing::ScopedEnv;

// TlsPeer fills the first two members and TlsClient the others. The upgrade flag shows whether any
// HTTP reached the peer.
struct TlsRecord {
    bool upgradeRequested = false;
    std::string peerTlsError;
    std::string clientError;
    std::vector<protocol::Message> messages;
};

asio::awaitable<void> TlsPeer(WsPeer* peer, TlsRecord* rec) {
    auto session = co_await peer->Accept();
    peer->Stop();
    if (!session) co_return;
    // The handshake has already run inside Accept, so its outcome is known here. After a failed
    // one the script still tries to read a request, to show that none comes.
    rec->peerTlsError = session->TlsError();
    rec->upgradeRequested = co_await session->ReadUpgrade();
    if (!rec->upgradeRequested || !co_await session->AcceptUpgrade()) co_return;
    co_await session->WriteText("{\"type\":\"tunnel_created\"}");
    (void)co_await session->Read();  // until the client closes
}

asio::awaitable<void> TlsClient(Connection* conn, TlsRecord* rec) {
    auto connected = co_await conn->Connect();
    if (!connected) {
        rec->clientError = connected.error().message();
        co_return;
    }
    auto message = co_await conn->ReadMessage();
    if (message) rec->messages.push_back(*message);
    (void)co_await conn->Close();
}

// Three cases cover the two checks separately: an unknown issuer with the right name, a trusted
// issuer with the right name, and a trusted issuer with a wrong name. Only the second may get as
// far as the upgrade.
TEST_F(ConnectionTest, SecureLinkVerifiesTheChainAndTheHostName) {
    tarnix::testing::TempDir dir;
    enum class Store { System, TrustsPeer };
    struct Case {
        const char* name;
        std::vector<std::string> certNames;
        Store store;
        const char* host;
        std::string error;  // empty: the link works
    };
    const Case cases[] = {
        {"self-signed certificate the system does not trust",
         {"localhost"},
         Store::System,
         "localhost",
         "certificate verify failed"},
        {"trusted certificate for the host", {"localhost"}, Store::TrustsPeer, "localhost", ""},
        {"trusted certificate for another host",
         {"other.example"},
         Store::TrustsPeer,
         "localhost",
         "certificate verify failed (SSL routines): hostname mismatch"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto certificate = tarnix::testing::MakeSelfSignedCertificate(c.certNames, {});
        // A trusting store is a file of its own (SSL_CERT_FILE), so the machine's real store
        // plays no part there.
        std::optional<ScopedEnv> storeFile;
        // Both overrides are declared in the loop's body ahead of the connection, so they are in
        // force throughout the connect and belong to this case alone.
        std::optional<ScopedEnv> storeDir;
        if (c.store == Store::TrustsPeer) {
            auto path = dir.path() / ("store-" + std::to_string(++n) + ".pem");
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the connection loads it. The certificate is its own issuer, which is why
            // adding it to the store is enough to trust it.
            std::ofstream(path) << certificate.certPem;
            storeFile.emplace("SSL_CERT_FILE", path.string());
            // OpenSSL looks in a directory as well as in the file, so that is pointed at a path
            // that is not created here.
            storeDir.emplace("SSL_CERT_DIR", (dir.path() / "no-such-dir").string());
        }

        asio::io_context ioc;
        WsPeer peer(ioc, certificate);
        auto conn =
            NewConnection(ioc.get_executor(), TestConfig(peer.Url("wss", c.host)), std::nullopt);
        TlsRecord rec;
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(TlsPeer(&peer, &rec));
        tasks.push_back(TlsClient(conn.get(), &rec));
        RunAll(ioc, std::move(tasks));

        if (c.error.empty()) {
            EXPECT_EQ(rec.clientError, "");
            ASSERT_EQ(rec.messages.size(), 1u);
            EXPECT_EQ(rec.messages[0].Type, "tunnel_created");
        } else {
            EXPECT_THAT(rec.clientError, HasSubstr(c.error));
            EXPECT_FALSE(rec.upgradeRequested) << "no upgrade request over an unverified link";
            // The client breaks off the handshake when it rejects the certificate, so the peer's
            // side of the handshake fails too.
            EXPECT_FALSE(rec.peerTlsError.empty());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Addresses refused before any traffic.

asio::awaitable<void> ConnectOnly(Connection* conn, std::string* error) {
    auto connected = co_await conn->Connect();
    EXPECT_FALSE(connected);
    if (!connected) *error = connected.error().message();
}

TEST_F(ConnectionTest, MalformedAddressesFailBeforeAnyTraffic) {
    asio::io_context ioc;
    // Listens without accepting. A client that dialled by mistake would end up in the backlog,
    // where the check at the end of each pass finds it.
    WsPeer peer(ioc);
    const std::string hostPort = "127.0.0.1:" + std::to_string(peer.Port());
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"http://" + hostPort + "/-.-/ws/connect", "malformed ws or wss URL"},
        {"https://" + hostPort + "/", "malformed ws or wss URL"},
        {"ws://user@" + hostPort + "/-.-/ws/connect", "malformed ws or wss URL"},
        {"wss://user:secret@" + hostPort + "/", "malformed ws or wss URL"},
        {"localhost:" + std::to_string(peer.Port()) + "/ws", "malformed ws or wss URL"},
        {hostPort + "/ws", "parse \"" + hostPort + "/ws\""},
        {"ws://bad host:1/", "parse \"ws://bad host:1/\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Credentials are given, so a connection to one of these addresses would have had a token
        // to send.
        auto conn = NewConnection(ioc.get_executor(), TestConfig(c.url), auth::Credentials{"t"});
        std::string error;
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(ConnectOnly(conn.get(), &error));
        // One loop serves all the cases, because the peer belongs to it. A loop that has run out
        // of work stays stopped until it is restarted; without this, the second pass would return
        // at once with its task unfinished.
        ioc.restart();
        RunAll(ioc, std::move(tasks));
        EXPECT_THAT(error, HasSubstr(c.error));
        EXPECT_FALSE(peer.TakeWaitingConnection()) << "the client dialled";
    }
}

// ---------------------------------------------------------------------------------------------
// The pong deadline: a link that shows no life within the deadline after a ping is shut down as
// lost, while any frame from the service, even one that arrives slowly in pieces, keeps a busy
// link going although no pong comes.

constexpr auto kTestPingInterval = 250ms;

// Looks for the word with its quotation marks, so a pong or a longer word that contains it does
// not match.
bool IsPing(const PeerFrame& frame) {
    return frame.kind == PeerFrame::Kind::Text &&
           frame.payload.find("\"ping\"") != std::string::npos;
}

// Ends a script in an orderly way, so the client's read fails with close 1000. The test uses that
// to tell a link that lived to the end from one that was shut down as lost.
asio::awaitable<void> EndWithClose(PeerSession* s) {
    co_await s->SendClose(1000, "");
    (void)co_await s->Read();  // the client's answering close, or its going away
}

// Answers four pings before it closes. With one ping per 250 ms the link has to outlive several
// deadlines, each met by a pong.
asio::awaitable<void> AnswerPings(PeerSession* s) {
    for (int pings = 0; pings < 4;) {
        auto frame = co_await s->Read();
        if (frame.kind != PeerFrame::Kind::Text) co_return;
        if (IsPing(frame)) {
            ++pings;
            co_await s->WriteText("{\"type\":\"pong\"}");
        }
    }
    co_await EndWithClose(s);
}

// Sends a frame about every 50 ms, well within the deadline of 250 ms, until `*done` is set. It
// looks at the flag again after the pause, so a flag set in the meantime prevents one more write.
asio::awaitable<void> Chatter(PeerSession* s, const bool* done, std::shared_ptr<Signal> ended) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!*done) {
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        if (*done) break;
        co_await s->WriteText("{\"type\":\"connection_established\"}");
    }
    ended->Close();
}

// Counts the pings without answering them while Chatter keeps frames flowing. The reading loop
// breaks off instead of returning, so the chatter is stopped on that path as well.
asio::awaitable<void> ChatterWithoutPongs(PeerSession* s) {
    auto executor = co_await asio::this_coro::executor;
    bool done = false;
    auto chatterEnded = std::make_shared<Signal>(executor);
    asio::co_spawn(executor, Chatter(s, &done, chatterEnded), asio::detached);
    for (int pings = 0; pings < 4;) {
        auto frame = co_await s->Read();
        if (frame.kind != PeerFrame::Kind::Text) break;
        if (IsPing(frame)) ++pings;
    }
    done = true;
    // Chatter uses the flag and the session of this coroutine, so it must have ended before this
    // one goes on. The close frame would otherwise also be written while a text frame might still
    // be on its way.
    co_await chatterEnded->Wait();
    co_await EndWithClose(s);
}

// Sends about 3040 bytes in slices of 100, one every 25 ms, so the frame takes at least 31 * 25 =
// 775 ms. That is longer than the 500 ms after which a silent link is given up, and no complete
// frame arrives before the end.
asio::awaitable<void> TrickleOneFrame(PeerSession* s) {
    // One frame that takes several ping intervals to arrive; no pong ever.
    const std::string frame = tarnix::testing::ServerFrame(
        0x1, "{\"type\":\"tunnel_created\",\"pad\":\"" + std::string(3000, 'x') + "\"}");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t at = 0; at < frame.size(); at += 100) {
        pause.expires_after(25ms);
        co_await pause.async_wait(asio::use_awaitable);
        // Written under the WebSocket layer, which would otherwise send the frame in one go. The
        // close that follows may use that layer again, since by then the raw frame is complete.
        if (!co_await s->WriteRaw(frame.substr(at, 100))) co_return;
    }
    co_await EndWithClose(s);
}

asio::awaitable<void> SilentAfterTheFirstPing(PeerSession* s) {
    auto frame = co_await s->Read();
    EXPECT_TRUE(IsPing(frame));
    (void)co_await s->Read();  // ends when the client drops the link
}

// The outcome of one pinging session. `end` starts with a value that no case expects, so a loop
// that did not run fails the comparison.
struct PongRecord {
    PingLoopEnd end = PingLoopEnd::NotConnected;
    Clock::duration loopTook{};
    int messages = 0;
    std::string readError;
};

// Reads until the link ends, counting the messages, and then closes `end`. This is how a close
// from the peer reaches the ping loop and makes it stop.
asio::awaitable<void> ReadAll(Connection* conn, std::shared_ptr<Signal> end, PongRecord* rec) {
    for (;;) {
        auto message = co_await conn->ReadMessage();
        if (!message) {
            rec->readError = message.error().message();
            break;
        }
        ++rec->messages;
    }
    end->Close();
}

// Reads in the background while the ping loop runs in the foreground. The loop returns either
// because ReadAll closed `end` or because a ping stayed without any sign of life, and its result
// tells which.
asio::awaitable<void> PingingClient(Connection* conn, PongRecord* rec) {
    if (!co_await conn->Connect()) {
        ADD_FAILURE() << "no connection";
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto end = std::make_shared<Signal>(executor);
    asio::co_spawn(executor, ReadAll(conn, end, rec), asio::detached);
    const auto start = Clock::now();
    rec->end = co_await conn->StartPingLoop(end);
    rec->loopTook = Clock::now() - start;
    // Waits for the reader before calling Close. In the silent case this shows that the ping loop
    // itself shut the link down; a read that only Close could end would hang here.
    co_await end->Wait();
    (void)co_await conn->Close();
}

asio::awaitable<void> ScriptedPeer(WsPeer* peer, asio::awaitable<void> (*script)(PeerSession*)) {
    auto session = co_await AcceptUpgraded(peer);
    if (session) co_await script(session.get());
}

TEST_F(ConnectionTest, PongDeadlineEndsOnlyALinkThatShowsNoLife) {
    struct Case {
        const char* name;
        asio::awaitable<void> (*peer)(PeerSession*);
        PingLoopEnd end;
        int minMessages;
    };
    const Case cases[] = {
        {"a pong for every ping", AnswerPings, PingLoopEnd::Stopped, 4},
        {"other frames and no pong", ChatterWithoutPongs, PingLoopEnd::Stopped, 4},
        {"one frame arriving slowly in pieces, no pong", TrickleOneFrame, PingLoopEnd::Stopped, 1},
        {"silence after the first ping", SilentAfterTheFirstPing, PingLoopEnd::Unanswered, 0},
    };
    // The deadline equals the interval for short intervals and is capped at 15 s for long ones, so
    // 30 s gives 15 s.
    EXPECT_EQ(PongDeadline(kTestPingInterval), kTestPingInterval);
    EXPECT_EQ(PongDeadline(30s), 15s) << "the deadline is at most 15 s";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        WsPeer peer(ioc);
        auto cfg = TestConfig(peer.Url());
        cfg.PingInterval = kTestPingInterval;
        auto conn = NewConnection(ioc.get_executor(), cfg, std::nullopt);
        PongRecord rec;
        std::vector<asio::awaitable<void>> tasks;
        tasks.push_back(ScriptedPeer(&peer, c.peer));
        tasks.push_back(PingingClient(conn.get(), &rec));
        RunAll(ioc, std::move(tasks));

        EXPECT_EQ(rec.end, c.end);
        // A lower bound, since the number of frames that the chattering peer gets through depends
        // on timing.
        EXPECT_GE(rec.messages, c.minMessages);
        if (c.end == PingLoopEnd::Unanswered) {
            EXPECT_EQ(rec.readError, "use of closed network connection")
                << "the pending read ends at once";
            // The first ping leaves after one interval and the deadline runs from there: 250 + 250
            // = 500 ms is the earliest the loop may give up.
            EXPECT_GE(rec.loopTook, kTestPingInterval + PongDeadline(kTestPingInterval));
        } else {
            EXPECT_THAT(rec.readError, HasSubstr("websocket: close 1000"));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A connection that never connected: writes are dropped with success, Close succeeds, reads
// fail, and the ping loop ends at its first tick without sending.

asio::awaitable<void> NeverConnected(Connection* conn, bool* pingLoopEnded) {
    protocol::Message ping;
    ping.Type = "ping";
    // Success here does not mean that anything was sent: without a link the message is dropped,
    // and the caller is not told otherwise.
    EXPECT_TRUE(co_await conn->WriteMessage(ping));
    protocol::Message response;
    response.Type = "http_response";
    response.ID = "x";
    EXPECT_TRUE(co_await conn->WriteMessage(response));
    EXPECT_FALSE(co_await conn->ReadMessage());
    EXPECT_TRUE(co_await conn->Close());
    auto end = std::make_shared<Signal>(co_await asio::this_coro::executor);
    co_await conn->StartPingLoop(end);
    *pingLoopEnded = true;
    // The signal is still open, so the loop was not told to stop but ended by itself on finding no
    // connection at its first tick.
    EXPECT_FALSE(end->IsClosed());
}

TEST_F(ConnectionTest, NeverConnectedDropsWritesAndCloseSucceeds) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto cfg = TestConfig(peer.Url());
    // The ping loop returns at its first tick, so with the default of 30 s this test would run
    // into the hang guard.
    cfg.PingInterval = 20ms;
    auto conn = NewConnection(ioc.get_executor(), cfg, std::nullopt);
    bool pingLoopEnded = false;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(NeverConnected(conn.get(), &pingLoopEnded));
    RunAll(ioc, std::move(tasks));
    EXPECT_TRUE(pingLoopEnded);
    // The peer has been listening all along, so a connection attempt would be waiting in its
    // backlog.
    EXPECT_FALSE(peer.TakeWaitingConnection()) << "nothing may be sent";
}

// ---------------------------------------------------------------------------------------------
// Reconnection on the same object: region and processed identifiers survive, the old socket is
// closed, and a stop offer ends the ping loop of the new link.

struct ReconnectRecord {
    int accepted = 0;
    std::optional<PeerFrame> firstLinkEnd;
    bool offerTaken = false;
    bool pingLoopEnded = false;
};

// Accepts twice, so it cannot use AcceptUpgraded, which stops listening after the first
// connection. The first session is kept until the second is up, and then read to find out what
// became of it.
asio::awaitable<void> TwoLinksPeer(WsPeer* peer, ReconnectRecord* rec,
                                   std::shared_ptr<Signal> clientDone) {
    auto first = co_await peer->Accept();
    if (!first || !co_await first->ReadUpgrade() || !co_await first->AcceptUpgrade()) co_return;
    ++rec->accepted;
    auto second = co_await peer->Accept();
    peer->Stop();
    if (!second || !co_await second->ReadUpgrade() || !co_await second->AcceptUpgrade()) co_return;
    ++rec->accepted;
    // The first link was replaced without a Close: its socket must be gone.
    rec->firstLinkEnd = co_await first->Read();
    co_await clientDone->Wait();
}

// Connects, sets some state, and connects again without a Close in between. The state must still
// be there afterwards. It then stops the new link's ping loop through the stop channel while `end`
// stays open, so nothing but the offer can have ended the loop before Close.
asio::awaitable<void> Reconnecting(Connection* conn, ReconnectRecord* rec,
                                   std::shared_ptr<Signal> clientDone) {
    if (!co_await conn->Connect()) co_return;
    conn->SetRegion("eu");
    conn->MarkRequestProcessed("req-1");
    conn->SetReconnecting(true);
    if (!co_await conn->Connect()) co_return;
    EXPECT_EQ(conn->GetRegion(), "eu");
    EXPECT_TRUE(conn->HasProcessedRequest("req-1"));
    EXPECT_FALSE(conn->HasProcessedRequest("req-2"));
    EXPECT_TRUE(conn->IsReconnecting()) << "the flag belongs to the supervisor";

    auto executor = co_await asio::this_coro::executor;
    auto end = std::make_shared<Signal>(executor);
    asio::co_spawn(executor, RunPingLoop(conn, end, &rec->pingLoopEnded), asio::detached);
    // Lets the ping loop start and begin to wait on the stop channel before the offer is made. The
    // interval is 30 s here, so no ping falls into this time.
    asio::steady_timer settle(executor, 20ms);
    co_await settle.async_wait(asio::use_awaitable);
    rec->offerTaken = conn->GetStopChannel().TryOffer();
    // Gives the loop time to act on the offer before Close could end it for another reason.
    settle.expires_after(20ms);
    co_await settle.async_wait(asio::use_awaitable);
    (void)co_await conn->Close();
    clientDone->Close();
}

TEST_F(ConnectionTest, ReconnectKeepsStateAndClosesTheReplacedSocket) {
    asio::io_context ioc;
    WsPeer peer(ioc);
    auto conn = NewConnection(ioc.get_executor(), TestConfig(peer.Url()), std::nullopt);
    ReconnectRecord rec;
    auto clientDone = std::make_shared<Signal>(ioc.get_executor());
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(TwoLinksPeer(&peer, &rec, clientDone));
    tasks.push_back(Reconnecting(conn.get(), &rec, clientDone));
    RunAll(ioc, std::move(tasks));

    EXPECT_EQ(rec.accepted, 2);
    ASSERT_TRUE(rec.firstLinkEnd.has_value());
    // Either a close frame or a failed read proves that the old link is gone, so the test rules
    // out data frames and accepts both.
    EXPECT_NE(rec.firstLinkEnd->kind, PeerFrame::Kind::Text);
    EXPECT_NE(rec.firstLinkEnd->kind, PeerFrame::Kind::Binary);
    EXPECT_TRUE(rec.offerTaken) << "the ping loop waits on the stop channel";
    EXPECT_TRUE(rec.pingLoopEnded);
}

}  // namespace
}  // namespace tarnix::tunnel
