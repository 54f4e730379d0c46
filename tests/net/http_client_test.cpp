/*
 * Drives an HttpClient against a small server in the same process and checks replies, error texts,
 * connection reuse and resending. The fixture owns the io_context and the current client; a test
 * sets up its server, calls Client() with the port, then hands awaitables to Run(), which turns
 * the loop on the test's own thread until the task has a result. Between those calls the loop
 * stands still, so the client's counters can be read without a race. Client() has to come before
 * Do(), which dereferences client_. After a test the client is destroyed and the loop has to run
 * dry.
 */
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <thread>

#include "support/local_http_server.hpp"

namespace tarnix::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::ServerRequest;
using testing::ServerResponse;

// The seed is fixed, so two calls with the same length give the same bytes; the table below relies
// on this when it calls RandomBytes(65537) once for the answer and once for the expected body. The
// low byte of a draw can be anything from 0 to 255, so zero bytes, CR and LF turn up inside
// bodies.
std::string RandomBytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string Text(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

class HttpClientTest : public ::testing::Test {
  protected:
    // The client goes first, so that whatever its destruction cancels can still complete on the
    // loop. restart() is needed because a loop that ran out of work stays stopped, and run_for
    // would return at once. run_for ends early, with stopped() true, when no work is left; an
    // operation still pending after 2 s leaves stopped() false and fails the test.
    void TearDown() override {
        client_.reset();
        ioc_.restart();
        ioc_.run_for(2s);
        EXPECT_TRUE(ioc_.stopped()) << "work left on the loop";
    }

    // Replaces any earlier client, so a table-driven test calls this once per case and starts with
    // an empty pool. The new client is built before the old one is destroyed, and the returned
    // reference holds only until the next call or TearDown.
    HttpClient& Client(std::uint16_t port, std::chrono::nanoseconds timeout = 5s,
                       std::vector<asio::ip::tcp::endpoint> endpoints = {},
                       std::chrono::nanoseconds idleCheckAfter = 1s,
                       std::chrono::nanoseconds idleTimeout = 90s) {
        HttpClientOptions o;
        o.port = port;
        o.timeout = timeout;
        o.endpoints = std::move(endpoints);
        o.idleCheckAfter = idleCheckAfter;
        o.idleTimeout = idleTimeout;
        client_ = std::make_unique<HttpClient>(ioc_.get_executor(), std::move(o));
        return *client_;
    }

    // Runs the task on the loop to its end, with a guard against a hang.
    template <class T>
    T Run(asio::awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        // When the task throws, asio calls this with the exception and a default-made value, so
        // result is set on both outcomes and ends the loop below.
        asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e, T v) {
            failure = e;
            result.emplace(std::move(v));
        });
        // An earlier call may have left the loop stopped for lack of work; without restart() the
        // wait below would end before the task ran.
        ioc_.restart();
        const auto limit = std::chrono::steady_clock::now() + 20s;
        // One handler at a time, with result tested after each, so Run returns as soon as the task
        // is done even if other work, such as a timer, stays on the loop for later. A loop that
        // runs dry before the task finishes ends the wait early.
        while (!result && !ioc_.stopped() && std::chrono::steady_clock::now() < limit)
            ioc_.run_one_for(100ms);
        // Has to come before result is used: after an exception result holds only the default-made
        // value.
        if (failure) std::rethrow_exception(failure);
        if (!result) {
            ADD_FAILURE() << "the task did not finish";
            return T{};
        }
        return std::move(*result);
    }

    Result<HttpReply> Do(HttpRequest request) { return Run(client_->Do(std::move(request))); }

    static HttpRequest Get(std::string target = "/") {
        HttpRequest r;
        r.target = std::move(target);
        return r;
    }

    asio::io_context ioc_;
    std::unique_ptr<HttpClient> client_;
};

// Answers of every framing and status come back whole and unaltered, and the connection is
// reused exactly when the answer allows it.
TEST_F(HttpClientTest, AnswersOfEveryShape) {
    struct Case {
        std::string name;
        std::string method;
        ServerResponse answer;
        int status;
        std::string statusText;
        std::string body;
        HttpFields mustHave;  // fields expected among the answer's headers, all values of each name
        bool reusable;
    };
    const std::string big = RandomBytes(1024 * 1024 + 3);
    const std::string gz = testing::GzipBytes(Text(5000));
    auto answer = [](int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     ServerResponse::Framing framing = ServerResponse::Framing::ContentLength) {
        ServerResponse r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        r.framing = framing;
        return r;
    };
    // The bytes are the whole answer, status line and framing included. The cases built with it
    // carry Connection: close or speak HTTP/1.0, so none of them may leave an idle connection.
    auto raw = [](std::string bytes) {
        ServerResponse r;
        r.raw = std::move(bytes);
        return r;
    };
    using F = ServerResponse::Framing;
    // 65535 and 65537 lie one byte either side of 65536. The HEAD case keeps Content-Length: 1234
    // while its body must be empty, so a client that waited for those bytes would run into its
    // time limit. The close-delimited case has no length: the end of the connection ends the body,
    // which is why it cannot be reusable.
    std::vector<Case> cases = {
        {"empty body", "GET", answer(200, ""), 200, "200 OK", "", {{"Content-Length", "0"}}, true},
        {"one byte", "GET", answer(200, "x"), 200, "200 OK", "x", {}, true},
        {"just under the read buffer",
         "GET",
         answer(200, Text(65535)),
         200,
         "200 OK",
         Text(65535),
         {},
         true},
        {"just over the read buffer",
         "GET",
         answer(200, RandomBytes(65537)),
         200,
         "200 OK",
         RandomBytes(65537),
         {},
         true},
        {"1 MiB binary", "GET", answer(200, big), 200, "200 OK", big, {}, true},
        {"chunked",
         "GET",
         answer(200, Text(100000), {}, F::Chunked),
         200,
         "200 OK",
         Text(100000),
         {},
         true},
        {"delimited by close",
         "GET",
         answer(200, Text(70000), {}, F::CloseDelimited),
         200,
         "200 OK",
         Text(70000),
         {},
         false},
        {"gzip stays compressed",
         "GET",
         answer(200, gz, {{"Content-Encoding", "gzip"}}),
         200,
         "200 OK",
         gz,
         {{"Content-Encoding", "gzip"}},
         true},
        {"HEAD has no body",
         "HEAD",
         answer(200, Text(1234)),
         200,
         "200 OK",
         "",
         {{"Content-Length", "1234"}},
         true},
        {"204", "GET", answer(204, "", {}, F::None), 204, "204 No Content", "", {}, true},
        {"304",
         "GET",
         answer(304, "", {{"Etag", "\"v1\""}}, F::None),
         304,
         "304 Not Modified",
         "",
         {{"Etag", "\"v1\""}},
         true},
        {"404 with body", "GET", answer(404, "nope"), 404, "404 Not Found", "nope", {}, true},
        {"302 is not followed",
         "GET",
         answer(302, "", {{"Location", "/elsewhere"}}),
         302,
         "302 Found",
         "",
         {{"Location", "/elsewhere"}},
         true},
        {"reason as sent",
         "GET",
         raw("HTTP/1.1 200 Fine Thanks\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"),
         200,
         "200 Fine Thanks",
         "ok",
         {},
         false},
        {"standard reason when none sent",
         "GET",
         raw("HTTP/1.1 200 \r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"),
         200,
         "200 OK",
         "ok",
         {},
         false},
        {"names canonical, values in order",
         "GET",
         raw("HTTP/1.1 200 OK\r\nConnection: close\r\nx-multi-VALUE: a\r\ncontent-type: "
             "text/plain\r\nX-MULTI-value: b\r\nContent-Length: 0\r\n\r\n"),
         200,
         "200 OK",
         "",
         {{"X-Multi-Value", "a"}, {"Content-Type", "text/plain"}, {"X-Multi-Value", "b"}},
         false},
        {"interim 100 skipped",
         "GET",
         raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nConnection: "
             "close\r\nContent-Length: 1\r\n\r\nk"),
         201,
         "201 Created",
         "k",
         {},
         false},
        {"chunked with a trailer",
         "GET",
         raw("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nTrailer: "
             "X-Sum\r\n\r\n"
             "3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n"),
         200,
         "200 OK",
         "abc",
         {{"Trailer", "X-Sum"}},
         false},
        {"HTTP/1.0 closes",
         "GET",
         raw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"),
         200,
         "200 OK",
         "hi",
         {},
         false},
        {"Connection: close",
         "GET",
         answer(200, "bye", {{"Connection", "close"}}),
         200,
         "200 OK",
         "bye",
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const ServerRequest&) { return c.answer; });
        Client(server.port());
        HttpRequest request = Get("/shape");
        request.method = c.method;
        auto reply = Do(request);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->statusCode, c.status);
        EXPECT_EQ(reply->status, c.statusText);
        EXPECT_EQ(reply->body.size(), c.body.size());
        EXPECT_TRUE(reply->body == c.body);
        // Every value of a named field, in the order sent.
        auto values = [](const HttpFields& fields, const std::string& name) {
            std::vector<std::string> out;
            for (const HttpField& f : fields) {
                if (f.name == name) out.push_back(f.value);
            }
            return out;
        };
        // Whole value lists are compared, so an extra, missing or reordered value fails:
        // X-Multi-Value must come back as exactly a, b. Names are matched by exact spelling, which
        // makes this the check of the canonical form too, as the server sends x-multi-VALUE.
        for (const HttpField& want : c.mustHave) {
            EXPECT_EQ(values(reply->headers, want.name), values(c.mustHave, want.name))
                << want.name;
        }
        for (const HttpField& f : reply->headers) {
            EXPECT_NE(f.name, "Transfer-Encoding") << "the client's framing leaked";
            EXPECT_NE(f.name, "X-Sum") << "a trailer field was taken for a header";
        }
        EXPECT_EQ(client_->IdleConnections(), c.reusable ? 1u : 0u);
        // A single request also shows that the 302 was not followed and nothing was sent twice.
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

// The local server sees the request as given, plus Host and the body's length, and nothing the
// client would invent (no Accept-Encoding, no User-Agent).
TEST_F(HttpClientTest, RequestReachesTheServerAsGiven) {
    // Without a handler the server answers with the body it received, which the comparison with
    // post.body relies on.
    LocalHttpServer server;
    Client(server.port());
    HttpRequest post;
    post.method = "POST";
    post.target = "/submit?x=1&y=%20";
    // The last three conflict with what the client sets itself: Host must arrive as localhost and
    // the port, Content-Length as 300000 instead of 999, and Transfer-Encoding not at all. The two
    // X-Multi values must stay separate and in order.
    post.headers = {
        {"X-Multi", "one"},       {"X-Multi", "two"},        {"Content-Type", "text/plain"},
        {"Host", "evil.example"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}};
    post.body = RandomBytes(300000);
    auto reply = Do(post);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->body == post.body);

    // A POST without a body still has to state Content-Length: 0, while the GET after it must
    // carry no length.
    HttpRequest emptyPost;
    emptyPost.method = "POST";
    emptyPost.target = "/empty";
    ASSERT_TRUE(Do(emptyPost));
    ASSERT_TRUE(Do(Get("/get")));

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/submit?x=1&y=%20");
    EXPECT_EQ(seen[0].Values("Host"),
              std::vector<std::string>{fmt::format("localhost:{}", server.port())});
    EXPECT_EQ(seen[0].Values("X-Multi"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(seen[0].Values("Content-Length"), std::vector<std::string>{"300000"});
    EXPECT_FALSE(seen[0].Has("Transfer-Encoding"));
    EXPECT_TRUE(seen[0].body == post.body);
    EXPECT_EQ(seen[1].Values("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_FALSE(seen[2].Has("Content-Length"));
    for (const auto& r : seen) {
        EXPECT_FALSE(r.Has("User-Agent"));
        EXPECT_FALSE(r.Has("Accept-Encoding"));
    }
    EXPECT_EQ(client_->ConnectionsOpened(), 1u) << "keep-alive connection not reused";
}

// Failures name their cause, and a request with header injection never leaves the client.
TEST_F(HttpClientTest, FailuresNameTheirCause) {
    struct Case {
        std::string name;
        ServerResponse answer;
        HttpRequest request;
        bool failsAtSend;  // else at ReadBody
        std::vector<std::string> errorHas;
        bool serverSeesRequest;
    };
    auto slow = [] {
        ServerResponse r;
        r.delay = 3s;
        return r;
    };
    // Only the body is held back. The headers arrive in time, so Send succeeds and the client's
    // 300 ms limit, which goes on running, strikes in ReadBody.
    auto slowBody = [] {
        ServerResponse r;
        r.body = "late";
        r.bodyDelay = 3s;
        return r;
    };
    auto drop = [] {
        ServerResponse r;
        r.dropRequest = true;
        return r;
    };
    auto rawAnswer = [](std::string bytes) {
        ServerResponse r;
        r.raw = std::move(bytes);
        return r;
    };
    // The connection ends after 100000 while the body has 200000 bytes. Both framings used with it
    // tell the client that more was due, so the cut must become an error and not a short reply.
    auto cut = [](ServerResponse::Framing framing) {
        ServerResponse r;
        r.body = Text(200000);
        r.framing = framing;
        r.cutAfter = 100000;
        return r;
    };
    // Each of the three breaks the request grammar in one place: a space in a field name, CR LF in
    // a value, a space in the method. For the bad value the error has to name the field,
    // X-Injected.
    HttpRequest badName = Get();
    badName.headers = {{"Bad Name", "x"}};
    HttpRequest badValue = Get();
    badValue.headers = {{"X-Injected", "a\r\nX-Evil: 1"}};
    HttpRequest badMethod = Get();
    badMethod.method = "GE T";
    std::vector<Case> cases = {
        {"time limit awaiting headers",
         slow(),
         Get(),
         true,
         {"timeout", "300ms", "awaiting headers"},
         true},
        {"time limit reading the body",
         slowBody(),
         Get(),
         false,
         {"timeout", "reading the response body"},
         true},
        {"closed mid-body",
         cut(ServerResponse::Framing::ContentLength),
         Get(),
         false,
         {"unexpected EOF"},
         true},
        {"closed mid-chunk",
         cut(ServerResponse::Framing::Chunked),
         Get(),
         false,
         {"unexpected EOF"},
         true},
        {"closed before answering", drop(), Get(), true, {"EOF"}, true},
        {"malformed answer", rawAnswer("SMTP ready\r\n\r\n"), Get(), true, {"malformed"}, true},
        {"header name not a token",
         {},
         badName,
         true,
         {"invalid header field name", "Bad Name"},
         false},
        {"header value with CR LF",
         {},
         badValue,
         true,
         {"invalid header field value", "X-Injected"},
         false},
        {"method not a token", {}, badMethod, true, {"invalid method"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const ServerRequest&) { return c.answer; });
        Client(server.port(), 300ms);
        // Send and ReadBody run as separate tasks here, so that the step that fails can be told
        // apart. ASSERT_ leaves the whole test, so a failed case also skips the cases after it.
        auto sent = Run(client_->Send(c.request));
        std::string error;
        if (c.failsAtSend) {
            ASSERT_FALSE(sent);
            error = sent.error().message();
        } else {
            ASSERT_TRUE(sent) << sent.error().message();
            auto body = Run(sent->ReadBody());
            ASSERT_FALSE(body);
            error = body.error().message();
        }
        for (const auto& part : c.errorHas) EXPECT_NE(error.find(part), std::string::npos) << error;
        // A request the server read but dropped counts as seen. The count of 1 shows that a GET
        // lost on a fresh connection is not sent again, unlike one lost on a reused connection in
        // DeadIdleConnection.
        EXPECT_EQ(server.Requests().size(), c.serverSeesRequest ? 1u : 0u);
        EXPECT_EQ(client_->IdleConnections(), 0u);
    }
}

TEST_F(HttpClientTest, RefusedPortNamesTheAddress) {
    const std::uint16_t port = testing::UnusedPort();
    Client(port);
    auto reply = Do(Get());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

// The addresses of the host are tried in order; one that refuses falls through to the next.
TEST_F(HttpClientTest, FallsBackToTheNextAddress) {
    LocalHttpServer server;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // The first endpoint refuses because nothing listens on its port; the second is the server.
    // The body must reach the second one whole, and the server must count a single request.
    Client(server.port(), 5s, {{loopback, testing::UnusedPort()}, {loopback, server.port()}});
    HttpRequest post;
    post.method = "PUT";
    post.target = "/x";
    post.body = "payload";
    auto reply = Do(post);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "payload");
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A keep-alive connection that died while idle: sent again on a fresh connection only when no
// request can have been acted on twice.
TEST_F(HttpClientTest, DeadIdleConnection) {
    struct Case {
        std::string name;
        ServerResponse first;  // the answer that leaves the idle connection behind
        std::string method;    // of the second request
        bool dropSecondOnce;   // the server reads the second request, then closes
        // 1h means the connection is used unchecked, since it is idle for far less; 0ns makes the
        // client check it before reuse.
        std::chrono::nanoseconds idleCheckAfter;
        bool succeeds;
        std::size_t secondArrivals;  // how often the server read the second request
        std::size_t connections;
    };
    // closeAfter ends the first connection in order, so the loss may show only when the answer is
    // read. resetAfter breaks it, so the next write fails and the request cannot have been acted
    // on, which is what allows a POST to be sent again.
    ServerResponse closeAfter;
    closeAfter.closeAfter = true;
    ServerResponse resetAfter;
    resetAfter.resetAfter = true;
    const ServerResponse normal;
    // Arrivals and connections together tell the outcomes apart. A GET the server read and dropped
    // arrives twice over 2 connections; a POST in the same place arrives once, opens nothing new
    // and fails, because the server may have acted on it. With the idle check the POST arrives
    // once, on the second connection.
    std::vector<Case> cases = {
        {"GET after the server closed the idle connection", closeAfter, "GET", false, 1h, true, 1,
         2},
        {"POST after a reset: the write fails, sent again", resetAfter, "POST", false, 1h, true, 1,
         2},
        {"POST read by the server, then closed: not sent again", normal, "POST", true, 1h, false, 1,
         1},
        {"GET read by the server, then closed: sent again", normal, "GET", true, 1h, true, 2, 2},
        {"idle check finds the close before a POST is sent", closeAfter, "POST", false, 0ns, true,
         1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test's thread is busy in Run while the server answers, so the handler runs on
        // another thread and the counter is atomic.
        std::atomic<int> seconds{0};
        LocalHttpServer server([&](const ServerRequest& r) {
            if (r.target == "/first") return c.first;
            ServerResponse answer = testing::EchoResponse(r);
            // seconds moves only in the cases that drop. The first /second is read and dropped; a
            // resent one finds the counter at 1 and gets its echo.
            if (c.dropSecondOnce && seconds++ == 0) answer.dropRequest = true;
            return answer;
        });
        Client(server.port(), 5s, {}, c.idleCheckAfter);
        ASSERT_TRUE(Do(Get("/first")));
        ASSERT_EQ(client_->IdleConnections(), 1u);
        // Without this wait the second request could reach the server before it closes, and the
        // case would not meet a dead connection.
        if (c.first.closeAfter || c.first.resetAfter) {
            ASSERT_TRUE(server.WaitForServerCloses(1, 5s));
        }

        HttpRequest second = Get("/second");
        second.method = c.method;
        second.body = c.method == "POST" ? "data" : "";
        auto reply = Do(second);
        EXPECT_EQ(bool(reply), c.succeeds) << (reply ? "" : reply.error().message());
        if (reply) {
            EXPECT_EQ(reply->body, second.body);
        }
        std::size_t arrivals = 0;
        for (const auto& r : server.Requests()) arrivals += r.target == "/second" ? 1 : 0;
        EXPECT_EQ(arrivals, c.secondArrivals);
        EXPECT_EQ(server.ConnectionsAccepted(), c.connections);
    }
}

// Many requests in flight on one thread, over a pool that is reused afterwards.
TEST_F(HttpClientTest, ManyRequestsInFlightShareThePool) {
    LocalHttpServer server([](const ServerRequest& r) {
        ServerResponse answer = testing::EchoResponse(r);
        answer.delay = 20ms;  // keeps them all in flight together
        return answer;
    });
    Client(server.port());
    constexpr int kInFlight = 40;
    auto round = [](HttpClient* client) -> asio::awaitable<int> {
        std::vector<std::optional<Result<HttpReply>>> results(kInFlight);
        int finished = 0;
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kInFlight; ++i) {
            HttpRequest r;
            r.method = "POST";
            r.target = "/n/" + std::to_string(i);
            // The bodies run from 0 to 39000 bytes, a different length for each request, so a
            // reply handed to the wrong request is noticed.
            r.body = Text(static_cast<std::size_t>(i) * 1000);
            // The callback refers to results and finished in this coroutine's frame, so the
            // coroutine may not end before all 40 have called back.
            asio::co_spawn(executor, client->Do(std::move(r)),
                           [&results, &finished, i](std::exception_ptr, Result<HttpReply> v) {
                               results[static_cast<std::size_t>(i)] = std::move(v);
                               ++finished;
                           });
        }
        asio::steady_timer wait(executor);
        // A plain int is enough, as the callbacks and this loop run on the same thread; the timer
        // gives that thread back to the requests between looks.
        while (finished < kInFlight) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        int good = 0;
        for (int i = 0; i < kInFlight; ++i) {
            const auto& r = *results[static_cast<std::size_t>(i)];
            if (r && r->body == Text(static_cast<std::size_t>(i) * 1000)) ++good;
        }
        co_return good;
    };
    // With 40 requests open at once and an empty pool, the first round needs 40 connections. The
    // second must find them all in the pool, so the count of opened ones stays at 40.
    EXPECT_EQ(Run(round(client_.get())), kInFlight);
    EXPECT_EQ(client_->ConnectionsOpened(), static_cast<std::uint64_t>(kInFlight));
    EXPECT_EQ(client_->IdleConnections(), static_cast<std::size_t>(kInFlight));
    EXPECT_EQ(Run(round(client_.get())), kInFlight);
    EXPECT_EQ(client_->ConnectionsOpened(), static_cast<std::uint64_t>(kInFlight))
        << "idle connections not reused";
}

// After a burst, a light load reuses only the newest idle connection; the others are closed
// once they have been idle past the limit instead of staying open for good.
TEST_F(HttpClientTest, IdleConnectionsPastTheLimitAreClosedUnderALightLoad) {
    LocalHttpServer server([](const ServerRequest& r) {
        ServerResponse answer = testing::EchoResponse(r);
        if (r.target == "/slow") answer.delay = 50ms;  // keeps the burst in flight together
        return answer;
    });
    Client(server.port(), 5s, {}, 1s, 400ms);
    auto burst = [](HttpClient* client) -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        int finished = 0;
        for (int i = 0; i < 3; ++i) {
            HttpRequest r;
            r.target = "/slow";
            asio::co_spawn(executor, client->Do(std::move(r)),
                           [&finished](std::exception_ptr, Result<HttpReply>) { ++finished; });
        }
        asio::steady_timer wait(executor);
        while (finished < 3) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        co_return finished;
    };
    ASSERT_EQ(Run(burst(client_.get())), 3);
    ASSERT_EQ(client_->IdleConnections(), 3u);
    const auto end = std::chrono::steady_clock::now() + 900ms;
    while (std::chrono::steady_clock::now() < end) {
        // The client can close something only while Run turns the loop, so the light requests also
        // give it the chance to do so. They come one at a time: taking the newest idle connection
        // keeps using the same one, while going round the three would keep them all below the 400
        // ms limit.
        ASSERT_TRUE(Do(Get("/light")));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(client_->IdleConnections(), 1u);
    EXPECT_EQ(client_->ConnectionsOpened(), 3u) << "the light load reuses one of them";
}

// A request that asks for the connection to close, and an answer read only in part, leave no
// connection behind in the pool.
TEST_F(HttpClientTest, ConnectionsNotReusedWhenTheyCannotBe) {
    LocalHttpServer server([](const ServerRequest&) {
        ServerResponse r;
        r.body = Text(1000);
        return r;
    });
    Client(server.port());
    HttpRequest closing = Get();
    closing.headers = {{"Connection", "close"}};
    ASSERT_TRUE(Do(closing));
    EXPECT_EQ(client_->IdleConnections(), 0u);
    {
        // sent goes out of scope at the closing brace with its 1000 bytes of body unread; a later
        // request on that connection could take them for its own answer, so it must not be pooled.
        auto sent = Run(client_->Send(Get()));
        ASSERT_TRUE(sent);
    }  // the body was never read
    EXPECT_EQ(client_->IdleConnections(), 0u);
    ASSERT_TRUE(Do(Get()));
    EXPECT_EQ(client_->IdleConnections(), 1u);
    EXPECT_EQ(server.ConnectionsAccepted(), 3u);
}

// The first letter and a letter after a hyphen go to upper case, the rest to lower:
// X-FORWARDED-FOR becomes X-Forwarded-For. Empty parts between hyphens are kept, as in x--a and
// -x.
TEST(HttpHelpers, CanonicalHeaderKey) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case c :
         {Case{"content-type", "Content-Type"}, Case{"X-FORWARDED-FOR", "X-Forwarded-For"},
          Case{"etag", "Etag"}, Case{"x--a", "X--A"}, Case{"-x", "-X"}, Case{"a1-b2", "A1-B2"},
          Case{"www-authenticate", "Www-Authenticate"}}) {
        EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace tarnix::net
