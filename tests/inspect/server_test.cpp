/*
 * Runs a real inspect server on a loopback port and drives it with real sockets: websocket clients
 * for the feed and plain HTTP requests for handshakes and replays. The server and the test's
 * clients share the fixture's io_context, which moves on only while the test runs it, chiefly
 * through Run and RunUntil. A test first calls Make, then attaches feed readers with Connect or
 * sends requests with Exchange, and finally checks answers, collected frames and the log file.
 * Replay tests also start a local HTTP server as the destination, before Make, because its port
 * goes into the server's options.
 */
#include "inspect/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <fstream>
#include <functional>
#include <optional>

#include "config/build_info.hpp"
#include "inspect/record.hpp"
#include "log/log.hpp"
#include "support/local_http_server.hpp"
#include "support/test_support.hpp"

namespace tarnix::inspect {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using protocol::HeaderMap;
using Answer = http::response<http::string_body>;

// Operations awaited with this token return their error code as the first tuple element instead of
// throwing, so a coroutine can treat a lost connection as an ordinary outcome.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kBase(config::kServiceBaseDomain);

// The two fields of a log line that the tests compare. In the Handshake table an empty msg means
// that no line is looked for.
struct LogLine {
    std::string level;
    std::string msg;
};

// What a feed client received, frame by frame, until its connection ended.
struct FeedReader {
    std::vector<std::string> frames;
    bool open = false;
    // Set after a failed connect or handshake as well as after a feed that closed, so a wait that
    // includes it does not hang on a refused client.
    bool ended = false;
    std::string error;
    // Held here and not inside the coroutine, so that Close can shut the socket from outside while
    // a read is pending.
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
};

// The strings are taken by value because the coroutine runs on after the call that created it,
// when references could dangle. The shared pointer keeps the reader alive for as long as a read is
// pending.
asio::awaitable<void> ReadFeed(std::uint16_t port, std::string target, std::string origin,
                               std::shared_ptr<FeedReader> reader) {
    auto ex = co_await asio::this_coro::executor;
    reader->ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
    auto& ws = *reader->ws;
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
    if (!cec) {
        // Beast builds the handshake request itself, and a decorator is the place to add fields to
        // it. With no origin the header is left out altogether, not sent empty.
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        auto [hec] = co_await ws.async_handshake("127.0.0.1", target, kTuple);
        // Folds the handshake's result into the connect's, so that one branch below handles both
        // failures.
        cec = hec;
    }
    if (cec) {
        reader->error = cec.message();
        reader->ended = true;
        co_return;
    }
    reader->open = true;
    beast::flat_buffer buffer;
    for (;;) {
        // Completes once per whole websocket message, so one entry in `frames` is one record, even
        // if it arrived in fragments.
        auto [ec, n] = co_await ws.async_read(buffer, kTuple);
        if (ec) break;
        EXPECT_TRUE(ws.got_text());
        reader->frames.push_back(beast::buffers_to_string(buffer.data()));
        // The buffer accumulates: without this the next frame would be appended to the one already
        // stored.
        buffer.clear();
    }
    reader->ended = true;
}

// Sends one request on a new connection and reads the answer.
asio::awaitable<Answer> Exchange(std::uint16_t port, http::request<http::string_body> req,
                                 bool prepare = true) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    Answer answer;
    auto [cec] = co_await stream.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
    if (cec) {
        ADD_FAILURE() << "connect: " << cec.message();
        co_return answer;
    }
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    // For a string body this sets Content-Length and removes a chunked encoding. A caller that
    // wants its request sent in chunks therefore passes prepare = false.
    if (prepare) req.prepare_payload();
    // One deadline for the write and the read together, as nothing renews it in between.
    stream.expires_after(40s);
    // A write error does not end the exchange: a server may answer and close before it has taken
    // the whole body, as with one over the limit. The answer is still read, and the write error is
    // shown only if that read fails.
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's own limit, so that the length of an answer can't fail the read.
    parser.body_limit(boost::none);
    // A 101 answer has no body, so the read completes at the end of its header. That lets Exchange
    // serve websocket handshakes too; the connection closes when the stream goes out of scope.
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (rec)
        ADD_FAILURE() << "reading the answer: " << rec.message() << " (write: " << wec.message()
                      << ")";
    co_return parser.release();
}

class InspectServerTest : public ::testing::Test {
  protected:
    // Logging is set up before a server exists, so that start-up lines reach the file. The level
    // has to let info through, because several tests look for info lines such as "Inspect client
    // disconnected".
    InspectServerTest() {
        log::LogConfig c;
        c.Level = "info";
        c.Format = "text";
        c.ServiceName = "tarnix-client";
        c.FilePath = (dir_.path() / "inspect.log").string();
        c.FileOnly = true;
        log::InitializeWithConfig(c);
    }

    // Checks that destroying the server also ends its work. The loop gets 3 s to run dry;
    // stopped() is true if it ran out of work and false if the time ran out first, so a forgotten
    // timer or coroutine fails the test here.
    void TearDown() override {
        server_.reset();
        // A loop that has run out of work stays stopped until it is restarted; without this
        // run_for would return at once and stopped() would report the old state.
        ioc_.restart();
        ioc_.run_for(3s);
        EXPECT_TRUE(ioc_.stopped()) << "work left on the loop";
    }

    Server& Make(ServerLimits limits = {}, std::int64_t localPort = 3000) {
        ServerOptions o;
        // Port 0 lets the system pick a free port, so tests do not collide with each other or with
        // other programs.
        o.port = 0;
        o.subdomain = "demo";
        o.secret = "s3cret";
        o.localPort = localPort;
        o.limits = limits;
        server_ = std::make_unique<Server>(ioc_.get_executor(), o);
        server_->Start();
        // Read straight after Start, with no turn of the loop in between: the port must be bound
        // by the time Start returns. A failed bind shows as 0, as the test with an occupied port
        // expects.
        EXPECT_NE(server_->BoundPort(), 0);
        return *server_;
    }

    // Repeats the subdomain and secret that Make sets; change them together.
    std::string FeedTarget() const { return "/inspect?subdomain=demo&secret=s3cret"; }

    // Runs the loop until `done` holds; fails the test after `limit`.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        ioc_.restart();
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the time, so one that already holds succeeds without
        // running a handler.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "condition not reached in time";
                return false;
            }
            // Runs at most one handler and waits at most 20 ms for it. The condition is thus
            // checked again after each handler, and the time limit is noticed even when nothing
            // happens.
            ioc_.run_one_for(20ms);
        }
        return true;
    }

    // Starts the coroutine on the fixture's loop and drives the loop until it has a result. T must
    // be default-constructible: after a timeout, which RunUntil has already recorded as a failure,
    // an empty T is returned and the caller's checks go on with that.
    template <class T>
    T Run(asio::awaitable<T> task) {
        std::optional<T> result;
        asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e, T v) {
            // Rethrown from a completion handler, the exception travels out through the running
            // loop into the test body, where gtest reports it.
            if (e) std::rethrow_exception(e);
            result.emplace(std::move(v));
        });
        RunUntil([&] { return result.has_value(); }, 40s);
        return result ? std::move(*result) : T{};
    }

    // Attaches a feed reader and returns once the server has counted it or the attempt has failed.
    // The server may count the client before the client has finished its own side of the
    // handshake, so frames may still be some turns of the loop away.
    std::shared_ptr<FeedReader> Connect(std::string origin = "") {
        auto reader = std::make_shared<FeedReader>();
        asio::co_spawn(ioc_,
                       ReadFeed(server_->BoundPort(), FeedTarget(), std::move(origin), reader),
                       asio::detached);
        // Still the count without the new client, although co_spawn comes first: the coroutine
        // does not run until RunUntil turns the loop.
        const std::size_t before = server_->GetConnectionCount();
        RunUntil([&] { return reader->ended || server_->GetConnectionCount() > before; });
        return reader;
    }

    // Drops the TCP connection without a websocket closing handshake. The pending read then fails
    // and ReadFeed sets `ended`. The server may notice later, so tests that depend on its count or
    // its log wait for that separately.
    void Close(const std::shared_ptr<FeedReader>& reader) {
        if (reader->ws && !reader->ended) beast::get_lowest_layer(*reader->ws).close();
        RunUntil([&] { return reader->ended; });
    }

    // Flushes first, since lines may still sit in the logger's buffer, then reads the whole file
    // again. Lines pile up over a test, so the result also holds those of earlier cases.
    std::vector<LogLine> Logs() {
        log::Flush();
        std::ifstream in(dir_.path() / "inspect.log", std::ios::binary);
        std::vector<LogLine> lines;
        std::string line;
        while (std::getline(in, line)) {
            const auto obj = boost::json::parse(line).as_object();
            lines.push_back(
                {std::string(obj.at("level").as_string()), std::string(obj.at("msg").as_string())});
        }
        return lines;
    }
    // rfind with position 0 matches at the start of the message only. A prefix is enough because
    // some messages end in an error text that differs between systems.
    bool Logged(std::string_view level, std::string_view msgPrefix) {
        for (const LogLine& l : Logs()) {
            if (l.level == level && l.msg.rfind(msgPrefix, 0) == 0) return true;
        }
        return false;
    }

    // Members are destroyed in reverse order: the server before the loop it runs on, and the
    // directory with the log file last.
    tarnix::testing::TempDir dir_;
    asio::io_context ioc_;
    std::unique_ptr<Server> server_;
};

// Writes the websocket handshake as a plain HTTP/1.1 request (11 is Beast's notation), so that
// Exchange can return the status and body of a refusal, which a websocket client would report as a
// mere error. The key is the sample from RFC 6455.
http::request<http::string_body> Upgrade(std::string target, std::string origin = "") {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (!origin.empty()) req.set(http::field::origin, origin);
    return req;
}

// The feed's handshake: subdomain, then secret, then origin; other paths are not found.
TEST_F(InspectServerTest, Handshake) {
    Make();
    struct Case {
        std::string name;
        http::request<http::string_body> request;
        int status;
        std::string body;  // expected exactly when not empty
        LogLine log;       // a line that must have been written, when not empty
    };
    // Begins the log line of a handshake that passed the subdomain and secret but was refused
    // afterwards. In the table, origins count as exact text: scheme, port and letter case all
    // matter. Query values are percent-decoded before they are compared, so %64emo is "demo" and
    // s3c%72et is "s3cret".
    const std::string notUpgraded = "Failed to upgrade inspect connection: ";
    const std::vector<Case> cases = {
        {"right subdomain and secret, no origin",
         Upgrade(FeedTarget()),
         101,
         "",
         {"info", "New inspect client connected for subdomain 'demo' (total: 1)"}},
        {"subdomain differing by case",
         Upgrade("/inspect?subdomain=Demo&secret=s3cret"),
         403,
         "Invalid subdomain. Client is connected to 'demo'\n",
         {"warning",
          "Rejected inspect connection for subdomain 'Demo' (client is connected to 'demo')"}},
        {"missing subdomain",
         Upgrade("/inspect?secret=s3cret"),
         403,
         "Invalid subdomain. Client is connected to 'demo'\n",
         {"warning",
          "Rejected inspect connection for subdomain '' (client is connected to 'demo')"}},
        {"wrong secret",
         Upgrade("/inspect?subdomain=demo&secret=s3cre"),
         401,
         "Invalid secret\n",
         {"warning", "Rejected inspect connection for subdomain 'demo' due to invalid secret"}},
        {"missing secret",
         Upgrade("/inspect?subdomain=demo"),
         401,
         "Invalid secret\n",
         {"warning", "Rejected inspect connection for subdomain 'demo' due to invalid secret"}},
        {"secret checked before the origin",
         Upgrade("/inspect?subdomain=demo&secret=x", "https://evil.example"),
         401,
         "Invalid secret\n",
         {}},
        {"encoded query values are decoded",
         Upgrade("/inspect?subdomain=%64emo&secret=s3c%72et"),
         101,
         "",
         {}},
        {"origin localhost:3001, whatever the local port",
         Upgrade(FeedTarget(), "http://localhost:3001"),
         101,
         "",
         {}},
        {"origin 127.0.0.1:3000", Upgrade(FeedTarget(), "http://127.0.0.1:3000"), 101, "", {}},
        {"origin base domain", Upgrade(FeedTarget(), "https://" + kBase), 101, "", {}},
        {"origin www.base domain", Upgrade(FeedTarget(), "https://www." + kBase), 101, "", {}},
        {"origin base domain over http",
         Upgrade(FeedTarget(), "http://" + kBase),
         403,
         "",
         {"error", notUpgraded}},
        {"origin other port", Upgrade(FeedTarget(), "http://localhost:3002"), 403, "", {}},
        {"origin letter case differs", Upgrade(FeedTarget(), "http://LOCALHOST:3000"), 403, "", {}},
        {"origin other label", Upgrade(FeedTarget(), "https://app." + kBase), 403, "", {}},
        {"not a websocket handshake",
         http::request<http::string_body>{http::verb::get, FeedTarget(), 11},
         400,
         "",
         {"error", notUpgraded}},
        {"other path",
         Upgrade("/inspect/?subdomain=demo&secret=s3cret"),
         404,
         "404 page not found\n",
         {}},
        {"root path", Upgrade("/"), 404, "404 page not found\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Run(Exchange(server_->BoundPort(), c.request));
        EXPECT_EQ(answer.result_int(), static_cast<unsigned>(c.status));
        // Cases with an empty body here are either upgrades, which have none, or refusals whose
        // wording is left open.
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body(), c.body);
            EXPECT_EQ(answer[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
        }
        if (!c.log.msg.empty()) {
            EXPECT_TRUE(Logged(c.log.level, c.log.msg)) << c.log.msg;
        }
        // A refused handshake registers nothing; the accepted one leaves with its connection.
        RunUntil([&] { return server_->GetConnectionCount() == 0; });
    }
    // Exchange closes its connection after the answer, so the accepted handshakes leave this line
    // when their clients go.
    EXPECT_TRUE(Logged("info", "Inspect client disconnected (remaining: 0)"));
}

// Two clients each get every record in broadcast order, one text frame per record.
TEST_F(InspectServerTest, EveryClientGetsEveryRecordInOrder) {
    Make();
    // No client: nothing is encoded or sent, and nothing fails.
    server_->BroadcastRequest("r0", "GET", "/", {}, 0, "");
    auto a = Connect("http://localhost:3000");
    auto b = Connect();
    ASSERT_EQ(server_->GetConnectionCount(), 2u);

    const HeaderMap headers = {{"Accept", std::string("*/*")}};
    const HeaderMap responseHeaders = {{"Content-Type", std::vector<std::string>{"text/plain"}}};
    // The loop does not run between these calls, so the records pile up for both clients. The
    // default limits must therefore leave room for about 100 waiting records per client.
    for (int i = 1; i <= 50; ++i) {
        const std::string id = fmt::format("r{}", i);
        server_->BroadcastRequest(id, "POST", "/p?i=" + std::to_string(i), headers, 5, "hello");
        server_->BroadcastResponse(id, 201, responseHeaders, "done", 4);
    }
    // 50 requests and 50 responses make 100 frames.
    RunUntil([&] { return a->frames.size() == 100 && b->frames.size() == 100; });
    for (const auto& reader : {a, b}) {
        ASSERT_EQ(reader->frames.size(), 100u);
        for (int i = 1; i <= 50; ++i) {
            // Request i sits at 2(i-1) with its response right after it: for i = 3, frames 4 and
            // 5.
            const auto req = boost::json::parse(reader->frames[2 * (i - 1)]).as_object();
            const auto res = boost::json::parse(reader->frames[2 * (i - 1) + 1]).as_object();
            EXPECT_EQ(req.at("type"), "http_request");
            EXPECT_EQ(req.at("id"), boost::json::value(fmt::format("r{}", i)));
            EXPECT_EQ(req.at("path"), boost::json::value(fmt::format("/p?i={}", i)));
            // A header given as text arrives as a JSON string; one given as a list stays an array,
            // even with a single entry.
            EXPECT_EQ(req.at("headers").at("Accept"), "*/*");
            EXPECT_EQ(res.at("type"), "http_response");
            EXPECT_EQ(res.at("id"), boost::json::value(fmt::format("r{}", i)));
            EXPECT_EQ(res.at("status"), 201);
            EXPECT_EQ(res.at("headers").at("Content-Type").as_array().size(), 1u);
        }
    }
    // A stamp in RFC 3339 form with the local zone.
    const std::string stamp(boost::json::parse(a->frames[0]).at("timestamp").as_string());
    // The test runs in whatever zone the machine has, so the stamp may end in Z or in a numeric
    // offset of six characters. The first shape already needs 19 characters, so size() - 6 can't
    // wrap around.
    EXPECT_TRUE(tarnix::testing::StartsWithShape(stamp, "9999-99-99T99:99:99") &&
                (stamp.ends_with("Z") ||
                 tarnix::testing::StartsWithShape(stamp.substr(stamp.size() - 6), "+99:99")))
        << stamp;

    // Close returns when the reader has ended, while the server notices on a later turn of the
    // loop; hence the waits for its log lines, with 1 and then 0 clients remaining.
    Close(a);
    RunUntil([&] { return Logged("info", "Inspect client disconnected (remaining: 1)"); });
    Close(b);
    RunUntil([&] { return Logged("info", "Inspect client disconnected (remaining: 0)"); });
    // Later broadcasts find no client.
    server_->BroadcastRequest("late", "GET", "/", {}, 0, "");
    EXPECT_EQ(server_->GetConnectionCount(), 0u);
}

// A client that never reads: its handshake is done by hand and its receive buffer kept small.
struct StalledClient {
    explicit StalledClient(asio::io_context& ioc) : socket(ioc) {}
    tcp::socket socket;
    bool upgraded = false;
};

// Takes a plain pointer, so the client has to outlive the coroutine; the test keeps it on its
// stack and waits for `upgraded`.
asio::awaitable<void> ConnectStalled(std::uint16_t port, std::string target,
                                     StalledClient* client) {
    // Opened explicitly so that the buffer size can be set before connecting: TCP settles its
    // window scaling during the connect.
    client->socket.open(tcp::v4());
    client->socket.set_option(asio::socket_base::receive_buffer_size(4096));
    auto [cec] = co_await client->socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
    // Leaves `upgraded` false; the test's wait then runs into its limit and reports it.
    if (cec) co_return;
    const std::string handshake = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        target);
    co_await asio::async_write(client->socket, asio::buffer(handshake), kTuple);
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(client->socket, asio::dynamic_buffer(head),
                                                    "\r\n\r\n", kTuple);
    // From here on nothing reads the socket. The coroutine ends but the client object keeps the
    // connection open, so the server's writes stall once the buffers on both sides are full.
    client->upgraded = !rec && head.rfind("HTTP/1.1 101", 0) == 0;
}

// A client that stops reading is dropped, by its full queue or by its write's time limit,
// while broadcasting goes on and the reading client gets every record.
TEST_F(InspectServerTest, StalledClientIsDropped) {
    struct Case {
        std::string name;
        ServerLimits limits;
        std::string cause;
    };
    // Eight waiting records are reached long before a write could take 60 s, so this case can end
    // by the full queue and not by the time limit.
    ServerLimits byQueue;
    byQueue.queueRecords = 8;
    byQueue.writeLimit = 60s;
    ServerLimits byTime;
    // Long enough that a reading client starved by a loaded machine is not dropped too.
    byTime.writeLimit = 2s;
    // Only the time limit may drop it: the queue holds every record of the run.
    byTime.queueRecords = 1u << 20;
    // 1 GiB against 400 bodies of 64 KiB, 25 MiB in all, so the limit on bytes can't be what drops
    // the client either.
    byTime.queueBytes = std::size_t{1} << 30;
    const std::vector<Case> cases = {
        {"queue full", byQueue, "client fell behind"},
        {"write time limit", byTime, "write: i/o timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.limits);
        StalledClient stalled(ioc_);
        asio::co_spawn(ioc_, ConnectStalled(server_->BoundPort(), FeedTarget(), &stalled),
                       asio::detached);
        RunUntil([&] { return server_->GetConnectionCount() == 1; });
        // The server may count the client before the client has read the 101 answer. If it has
        // been read already, the second wait is skipped.
        ASSERT_TRUE(stalled.upgraded || RunUntil([&] { return stalled.upgraded; }));
        auto reader = Connect();
        ASSERT_EQ(server_->GetConnectionCount(), 2u);

        // 400 records of 64 KiB: far more than the stalled client's socket buffers hold.
        const std::string body(64 * 1024, 'x');
        constexpr int kRecords = 400;
        int sent = 0;
        // Broadcasting goes on at the pace of the reading client.
        RunUntil(
            [&] {
                // Keeps the broadcasts at most three records ahead of the reader: with 10 frames
                // read, a record goes out while `sent` is 12 or less, which takes it to 13. That
                // stays below the queue of 8 in the first case, so the reading client is not
                // dropped. One record is sent per check, leaving the loop a turn in between.
                if (sent < kRecords &&
                    reader->frames.size() + 2 >= static_cast<std::size_t>(sent)) {
                    server_->BroadcastRequest(fmt::format("r{}", sent), "GET", "/", {}, 0, body);
                    ++sent;
                }
                // The client count belongs to the condition, because the reader may have its last
                // frame before the time limit drops the stalled client.
                return sent == kRecords && reader->frames.size() == kRecords &&
                       server_->GetConnectionCount() == 1;
            },
            60s);
        EXPECT_EQ(reader->frames.size(), static_cast<std::size_t>(kRecords));
        EXPECT_EQ(server_->GetConnectionCount(), 1u);
        // Samples records 0, 97, 194, 291 and 388: enough to show the order without parsing 400
        // large frames.
        for (std::size_t i = 0; i < reader->frames.size(); i += 97) {
            EXPECT_EQ(boost::json::parse(reader->frames[i]).at("id"),
                      boost::json::value(fmt::format("r{}", i)));
        }
        // The reader may notice the closed socket and drop the client before the writer logs.
        EXPECT_TRUE(RunUntil([&] {
            // The cause tells the two cases apart: the first must end by the full queue, the
            // second by the write's time limit.
            return Logged("error", "Failed to send request to inspect client: " + c.cause);
        })) << c.cause;
        RunUntil([&] { return Logged("info", "Inspect client disconnected (remaining: 1)"); });
        Close(reader);
        // Destroys this case's server while the stalled client's socket is still open; that socket
        // closes at the end of the iteration.
        server_.reset();
    }
}

// The service may let the inspector go before the loop has run any of its tasks: the listener's
// task must not reach into the freed server (AddressSanitizer reports it when it does).
TEST_F(InspectServerTest, DestroyedBeforeTheLoopRunsItsTasks) {
    Make();
    server_.reset();
    ioc_.restart();
    // The tasks queued by Start get their first turn here, with the server already gone, and must
    // finish by themselves within 3 s.
    ioc_.run_for(3s);
    EXPECT_TRUE(ioc_.stopped()) << "work left on the loop";
}

TEST_F(InspectServerTest, PortInUseIsLoggedAndBroadcastsGoOn) {
    // Takes a free port and keeps listening on it until the test ends, so the server's bind to the
    // same port must fail.
    tcp::acceptor holder(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = holder.local_endpoint().port();
    ServerOptions o;
    o.port = port;
    o.subdomain = "demo";
    // Built by hand and not through Make, which asks for port 0 and expects the bind to succeed.
    server_ = std::make_unique<Server>(ioc_.get_executor(), o);
    server_->Start();
    EXPECT_EQ(server_->BoundPort(), 0);
    EXPECT_TRUE(Logged(
        "info", fmt::format("Starting inspect server on http://127.0.0.1:{} (WebSocket: /inspect, "
                            "Replay: /replay)",
                            port)));
    // The failure is reported in the log and not thrown by Start. The system's own error text
    // follows the prefix and is left open.
    EXPECT_TRUE(Logged("error",
                       fmt::format("Inspect server error: listen tcp 127.0.0.1:{}: bind: ", port)));
    server_->BroadcastRequest("r1", "GET", "/", {}, 0, "");
    server_->BroadcastResponse("r1", 200, {}, "", 0);
    EXPECT_EQ(server_->GetConnectionCount(), 0u);
}

// The content type is what a browser's fetch sends for a string body, so the replay route must
// accept JSON under a text type. The length or chunking is left to Exchange.
http::request<http::string_body> Post(std::string target, std::string body,
                                      std::string origin = "") {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::content_type, "text/plain;charset=UTF-8");
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.body() = std::move(body);
    return req;
}

using testing::LocalHttpServer;
using testing::ServerRequest;
using testing::ServerResponse;

// The replay route's answers in their order: OPTIONS, then 405, then 401, then 413 and 400,
// then the local server's outcome; CORS headers only for its three origins.
TEST_F(InspectServerTest, ReplayAnswers) {
    // Answers 404 so that the local server's status can be told from the inspector's own: a replay
    // that reached the server is answered 200 and carries the 404 in its body.
    LocalHttpServer local([](const ServerRequest&) {
        ServerResponse r;
        r.status = 404;
        r.body = "nope";
        return r;
    });
    const int lp = local.port();
    Make({}, lp);
    auto feed = Connect();
    const std::string ok = "/replay?secret=s3cret";
    const std::string good = R"({"method":"GET","path":"/"})";
    const std::string localOrigin = fmt::format("http://localhost:{}", lp);
    struct Case {
        std::string name;
        http::request<http::string_body> request;
        int status;
        std::string body;  // the whole answer body, or its beginning when it ends in "..."
        bool cors;
        std::size_t fed;   // records fed
        std::size_t sent;  // requests that reached the local server
    };
    // Builds requests other than POST with the right secret, so that their outcome depends on the
    // method and origin alone.
    auto method = [&](http::verb v, std::string origin) {
        http::request<http::string_body> req{v, ok, 11};
        if (!origin.empty()) req.set(http::field::origin, origin);
        return req;
    };
    // One byte over the default limit. Sent in chunks there is no Content-Length to announce the
    // size, so the server finds out while it reads.
    std::string chunkedBody(ServerLimits{}.maxReplayBody + 1, ' ');
    auto oversize = Post(ok, chunkedBody);
    oversize.chunked(true);
    // A replay that got an answer feeds two records, request and response. One that failed after
    // its payload was decoded feeds the request alone and, in these cases, does not reach the
    // local server. Requests refused earlier feed nothing.
    const std::vector<Case> cases = {
        {"preflight from the local port's origin", method(http::verb::options, localOrigin), 200,
         "", true, 0, 0},
        {"preflight from 127.0.0.1",
         method(http::verb::options, fmt::format("http://127.0.0.1:{}", lp)), 200, "", true, 0, 0},
        {"preflight from the base domain", method(http::verb::options, "https://" + kBase), 200, "",
         true, 0, 0},
        {"preflight from the feed's own origin list",
         method(http::verb::options, "http://localhost:3001"), 200, "", false, 0, 0},
        {"GET is not allowed, before the secret",
         http::request<http::string_body>{http::verb::get, "/replay", 11}, 405,
         "Method not allowed\n", false, 0, 0},
        {"PUT from an allowed origin keeps CORS on the error", method(http::verb::put, localOrigin),
         405, "Method not allowed\n", true, 0, 0},
        {"wrong secret, before the body", Post("/replay?secret=nope", "{"), 401, "Invalid secret\n",
         false, 0, 0},
        {"missing secret", Post("/replay", good, localOrigin), 401, "Invalid secret\n", true, 0, 0},
        {"empty body", Post(ok, ""), 400, "Invalid request body: EOF\n", false, 0, 0},
        {"malformed body", Post(ok, "{\"method\":"), 400, "Invalid request body: ...", false, 0, 0},
        {"wrong type", Post(ok, R"({"path":5})"), 400, "Invalid request body: ...", false, 0, 0},
        {"body over the limit, streamed", oversize, 413, "Request body too large...", false, 0, 0},
        {"local 404 is answered 200", Post(ok, good), 200,
         "{\"message\":\"Request replayed successfully: 404 404 Not "
         "Found\",\"status\":404,\"success\":true}\n",
         false, 2, 1},
        {"www origin gets no CORS headers but is replayed", Post(ok, good, "https://www." + kBase),
         200, "{...", false, 2, 1},
        {"invalid method", Post(ok, R"({"method":"G T","path":"/"})"), 500,
         "Failed to create request: ...", false, 1, 0},
        {"path without a slash", Post(ok, R"({"path":"x"})"), 500, "Failed to create request: ...",
         false, 1, 0},
        {"header value with a line break", Post(ok, R"({"path":"/","headers":{"A":"1\r\nB: 2"}})"),
         502, "Request failed: ...", false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The feed and the list of local requests grow over all cases, so each case is measured by
        // how much it adds.
        const std::size_t framesBefore = feed->frames.size();
        const std::size_t sentBefore = local.Requests().size();
        // A case whose name contains "streamed" is sent without prepare_payload, which would undo
        // its chunked encoding. Keep that word if the case is renamed.
        const Answer answer = Run(Exchange(server_->BoundPort(), c.request,
                                           c.name.find("streamed") == std::string::npos));
        EXPECT_EQ(answer.result_int(), static_cast<unsigned>(c.status));
        // "..." at the end asks for a prefix only: "{..." has 4 characters, so just the leading
        // "{" is compared.
        if (c.body.size() > 3 && c.body.ends_with("...")) {
            EXPECT_EQ(answer.body().rfind(c.body.substr(0, c.body.size() - 3), 0), 0u)
                << answer.body();
        } else {
            EXPECT_EQ(answer.body(), c.body);
        }
        if (c.status >= 400) {
            EXPECT_EQ(answer[http::field::content_type], "text/plain; charset=utf-8");
        }
        // Preflights are answered 200 as well, but with an empty body; the record count picks out
        // the replays, which answer in JSON.
        if (c.status == 200 && c.fed > 0) {
            EXPECT_EQ(answer[http::field::content_type], "application/json");
        }
        const std::string origin(c.request[http::field::origin]);
        // A header that is not there reads as an empty string, so "" stands for its absence. An
        // allowed origin is echoed back as it was sent, not answered with a wildcard.
        EXPECT_EQ(answer[http::field::access_control_allow_origin], c.cors ? origin : "");
        EXPECT_EQ(answer[http::field::access_control_allow_methods], c.cors ? "POST, OPTIONS" : "");
        EXPECT_EQ(answer[http::field::access_control_allow_headers], c.cors ? "Content-Type" : "");
        RunUntil([&] { return feed->frames.size() >= framesBefore + c.fed; });
        // Give a stray record a moment to show up.
        ioc_.restart();
        ioc_.run_for(20ms);
        EXPECT_EQ(feed->frames.size() - framesBefore, c.fed);
        EXPECT_EQ(local.Requests().size() - sentBefore, c.sent);
    }
    EXPECT_TRUE(Logged("warning", "Rejected replay request due to invalid secret"));
    Close(feed);
}

// What reaches the local server, what the feed shows, and what the caller gets.
TEST_F(InspectServerTest, ReplayRequestAndFeed) {
    LocalHttpServer local([](const ServerRequest&) {
        ServerResponse r;
        r.status = 201;
        r.body = "made";
        // A lower-case name and a repeated one, to show how response headers are rendered in the
        // feed.
        r.headers = {{"content-type", "text/plain"}, {"X-Multi", "a"}, {"X-Multi", "b"}};
        return r;
    });
    Make({}, local.port());
    auto feed = Connect();
    // Mixes what is forwarded with what is not: text headers go out, while the list under X-List
    // and the payload's Host do not.
    const std::string payload =
        R"({"Method":"PUT","path":"/a?b=1","headers":{"x-one":"1","X-List":["2"],"Host":"evil:1","Accept":"text/html"},"body":"data"})";
    const Answer answer =
        Run(Exchange(server_->BoundPort(), Post("/replay?secret=s3cret", payload)));
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(),
              "{\"message\":\"Request replayed successfully: 201 201 "
              "Created\",\"status\":201,\"success\":true}\n");

    // Ends the test if nothing arrived, because the next line reads the first entry.
    ASSERT_EQ(local.Requests().size(), 1u);
    const ServerRequest sent = local.Requests()[0];
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, "/a?b=1");
    EXPECT_EQ(sent.body, "data");
    EXPECT_EQ(sent.Values("X-One"), std::vector<std::string>{"1"});
    // A value that is not text is left out of the outgoing request, yet the feed below still shows
    // it.
    EXPECT_FALSE(sent.Has("X-List"));
    EXPECT_EQ(sent.Values("Accept"), std::vector<std::string>{"text/html"});
    // Host names the local server that the request is sent to, not the "evil:1" from the payload.
    EXPECT_EQ(sent.Header("Host"), fmt::format("localhost:{}", local.port()));

    RunUntil([&] { return feed->frames.size() == 2; });
    ASSERT_EQ(feed->frames.size(), 2u);
    const auto req = boost::json::parse(feed->frames[0]).as_object();
    const auto res = boost::json::parse(feed->frames[1]).as_object();
    const std::string id(req.at("id").as_string());
    // "replay-" takes 7 characters, so an id of at least 26 has 19 digits or more, and the search
    // from index 7 makes sure that nothing else follows.
    EXPECT_TRUE(id.size() >= 26 && id.starts_with("replay-") &&
                id.find_first_not_of("0123456789", 7) == std::string::npos)
        << id;
    // The shared id is what pairs the two records, since the response carries neither method nor
    // path.
    EXPECT_EQ(res.at("id"), req.at("id"));
    EXPECT_EQ(req.at("method"), "PUT");
    EXPECT_EQ(req.at("path"), "/a?b=1");
    // The feed shows the headers as the payload gave them, with their spelling, the list and the
    // original Host. Comparing JSON objects ignores key order.
    EXPECT_EQ(
        req.at("headers"),
        boost::json::parse(R"({"Accept":"text/html","Host":"evil:1","X-List":["2"],"x-one":"1"})"));
    EXPECT_EQ(req.at("body"), "data");
    EXPECT_EQ(req.at("bodySize"), 4);
    EXPECT_EQ(res.at("status"), 201);
    EXPECT_EQ(res.at("body"), "made");
    EXPECT_EQ(res.at("bodySize"), 4);
    // Response headers are rendered differently: content-type appears as Content-Type, and X-Multi
    // shows the first of its two values.
    EXPECT_EQ(res.at("headers").at("Content-Type"), "text/plain");
    EXPECT_EQ(res.at("headers").at("X-Multi"), "a");
    EXPECT_FALSE(res.contains("method"));

    // GET / alone: no body and no bodySize in the request record.
    Run(Exchange(server_->BoundPort(),
                 Post("/replay?secret=s3cret", R"({"method":"GET","path":"/"})")));
    RunUntil([&] { return feed->frames.size() == 4; });
    // Frames 2 and 3 belong to the second replay; frame 2 is its request.
    const auto bare = boost::json::parse(feed->frames[2]).as_object();
    EXPECT_FALSE(bare.contains("body"));
    EXPECT_FALSE(bare.contains("bodySize"));
    EXPECT_FALSE(bare.contains("headers"));
    EXPECT_TRUE(Logged(
        "info", fmt::format("Replaying request: PUT http://localhost:{}/a?b=1", local.port())));
    EXPECT_TRUE(Logged("info", "Replay completed: PUT /a?b=1 -> 201"));
    Close(feed);
}

// A local answer that starts with the gzip signature is fed decompressed, whatever its headers.
TEST_F(InspectServerTest, ReplayGzipSniffing) {
    struct Case {
        std::string name;
        std::string body;
        std::string fed;
    };
    // The last two start like gzip but can't be decompressed, so their bytes must be fed as they
    // came. The explicit lengths fix them at 2 and 5 bytes.
    const std::vector<Case> cases = {
        {"gzip data under another encoding", testing::GzipBytes("hello gzip"), "hello gzip"},
        {"the two signature bytes alone", std::string("\x1f\x8b", 2), std::string("\x1f\x8b", 2)},
        {"a broken stream after the signature", std::string("\x1f\x8bxyz", 5),
         std::string("\x1f\x8bxyz", 5)},
    };
    // The local server's handler refers to this string, so it is declared first and outlives the
    // server. It changes between cases, when the previous replay has been answered and no request
    // is under way.
    std::string current;
    LocalHttpServer local([&current](const ServerRequest&) {
        ServerResponse r;
        r.body = current;
        r.headers = {{"Content-Encoding", "identity"}, {"Content-Type", "text/plain"}};
        return r;
    });
    Make({}, local.port());
    auto feed = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = c.body;
        const std::size_t before = feed->frames.size();
        const Answer answer = Run(Exchange(
            server_->BoundPort(), Post("/replay?secret=s3cret", R"({"method":"GET","path":"/"})")));
        EXPECT_EQ(answer.result_int(), 200u);
        // Two more frames, request and then response, so the last one is the response.
        RunUntil([&] { return feed->frames.size() == before + 2; });
        const auto res = boost::json::parse(feed->frames.back()).as_object();
        // Bytes that are no UTF-8 arrive as U+FFFD; compare through the same encoding.
        const auto expected = boost::json::parse(
            EncodeInspectMessage({.Type = "t", .ID = "i", .Timestamp = "s", .Body = c.fed}));
        EXPECT_EQ(res.at("body"), expected.at("body"));
        // The size counts the bytes after decompression and before any replacement: 10 for "hello
        // gzip", and 2 for the bare signature, although its second byte arrives as U+FFFD.
        EXPECT_EQ(res.at("bodySize"), static_cast<std::int64_t>(c.fed.size()));
    }
    Close(feed);
}

TEST_F(InspectServerTest, ReplayToAnUnreachableServer) {
    // Nothing listens on this port, so the replay passes the secret and the decoding and fails at
    // the connection.
    Make({}, testing::UnusedPort());
    auto feed = Connect();
    const Answer answer = Run(Exchange(
        server_->BoundPort(), Post("/replay?secret=s3cret", R"({"method":"GET","path":"/x"})")));
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_EQ(answer.body().rfind("Request failed: ", 0), 0u) << answer.body();
    RunUntil([&] { return feed->frames.size() == 1; });
    // RunUntil returns on the first frame. These extra 50 ms give a response record the chance to
    // appear, which would be wrong here: without an answer from the local server, the request is
    // all there is to show.
    ioc_.restart();
    ioc_.run_for(50ms);
    ASSERT_EQ(feed->frames.size(), 1u);
    EXPECT_EQ(boost::json::parse(feed->frames[0]).at("type"), "http_request");
    Close(feed);
}

}  // namespace
}  // namespace tarnix::inspect
