// The blocking client of the cold paths against a real server on a thread of its own: what goes
// on the wire, how answers and their framings come back, redirects, failures, and TLS checks.

#include "net/curl_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "support/local_http_server.hpp"
#include "support/test_support.hpp"
#include "support/ws_peer.hpp"

namespace tarnix::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LocalHttpServer;
using testing::ServerRequest;
using testing::ServerResponse;

// `path` is appended as it is, so it has to start with a slash and may carry a query or a
// fragment.
std::string Url(const LocalHttpServer& server, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

// Returns the first match and compares names case-sensitively. A missing field gives a marker
// instead of an empty string, so that it cannot pass for a field with an empty value.
std::string HeaderOf(const CurlResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k == name) return v;
    }
    return "<absent>";
}

TEST(CurlClient, SendsTheRequestAndReadsEveryFraming) {
    const std::string big(300 * 1024, 'z');  // several reads of the body
    struct Case {
        const char* name;
        ServerResponse::Framing framing;
        std::string body;
    };
    const Case cases[] = {
        {"content length", ServerResponse::Framing::ContentLength, "hello"},
        {"chunked", ServerResponse::Framing::Chunked, big},
        {"close delimited", ServerResponse::Framing::CloseDelimited, big},
        {"empty", ServerResponse::Framing::ContentLength, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server lives for one case only, so its request list holds just this case's request.
        // The handler refers to `c`, which outlives it.
        LocalHttpServer server([&](const ServerRequest&) {
            ServerResponse r;
            r.status = 201;
            r.headers = {{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
            r.body = c.body;
            r.framing = c.framing;
            return r;
        });
        CurlRequest request;
        request.method = "PATCH";
        request.url = Url(server, "/a/b?x=1&y=%20#fragment");
        // libcurl adds an Accept field of its own; a name with nothing after the colon removes it.
        request.headers = {"Authorization: Bearer t", "Accept:"};
        request.body = "payload";
        auto response = CurlPerform(request);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->status, 201);
        EXPECT_EQ(response->statusText, "201 Created");
        EXPECT_EQ(HeaderOf(*response, "X-One"), "1");
        int cookies = 0;
        for (const auto& [k, v] : response->headers) cookies += k == "Set-Cookie";
        EXPECT_EQ(cookies, 2) << "repeated fields stay separate";
        // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 300 KiB of text.
        EXPECT_TRUE(response->body == c.body) << response->body.size() << " bytes";

        auto seen = server.Requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "PATCH");
        EXPECT_EQ(seen[0].target, "/a/b?x=1&y=%20") << "no fragment on the wire";
        // The port belongs in Host because it is not the default one for http.
        EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t");
        EXPECT_FALSE(seen[0].Has("Accept")) << "\"Name:\" drops the field";
        EXPECT_EQ(seen[0].body, "payload");
        EXPECT_EQ(seen[0].Header("Content-Length"), "7");
    }
}

// The method and body reach the server as given, also where the library would pick another
// method for a body (GET with a body) or send none (POST without one).
TEST(CurlClient, EveryMethodReachesTheServerAsSent) {
    // One server serves all cases and its request list grows, which is why the checks below look
    // at the last entry.
    LocalHttpServer server([](const ServerRequest&) { return ServerResponse{}; });
    const std::pair<std::string, std::string> cases[] = {
        {"GET", ""},      {"GET", "query"}, {"POST", ""},
        {"POST", "form"}, {"DELETE", ""},   {"PUT", "data"},
    };
    for (const auto& [method, body] : cases) {
        SCOPED_TRACE(method + " " + body);
        CurlRequest request;
        request.method = method;
        request.url = Url(server, "/m");
        request.body = body;
        auto response = CurlPerform(request);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        const auto seen = server.Requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, method);
        EXPECT_EQ(seen.back().body, body);
    }
}

TEST(CurlClient, HeadAnswerHasNoBodyAndABodyCanGoToAFile) {
    LocalHttpServer server([](const ServerRequest& req) {
        ServerResponse r;
        r.body = std::string(100000, 'f');
        // A HEAD answer announces a length it does not send.
        if (req.method == "HEAD") r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        return r;
    });
    CurlRequest head;
    head.method = "HEAD";
    head.url = Url(server, "/");
    // A client that waited for the announced 100000 bytes would run into this time-out and fail
    // the request.
    head.timeout = 10s;
    auto response = CurlPerform(head);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");

    // The request only borrows the file: its position is read after the call, and the deleter
    // closes it at the end of the test.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
    ASSERT_TRUE(file);
    CurlRequest get;
    get.url = Url(server, "/");
    get.sink = file.get();
    response = CurlPerform(get);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, "") << "the body went to the file";
    // Nothing rewinds the file, so its position equals the number of bytes written.
    EXPECT_EQ(std::ftell(file.get()), 100000);
}

// A body over the limit fails the request, whether its length is announced up front or only
// found while reading; one at the limit is whole.
TEST(CurlClient, BodyLimitFailsLongerBodies) {
    struct Case {
        const char* name;
        ServerResponse::Framing framing;
        std::size_t size;
        bool toFile;
        bool fails;
    };
    // Two sizes sit at the edge of the 70000-byte limit: 70001 has to fail and 70000 has to pass.
    // A close-delimited body announces no length, so its excess shows only while reading.
    const Case cases[] = {
        {"announced, over", ServerResponse::Framing::ContentLength, 70001, false, true},
        {"chunked, over, to a file", ServerResponse::Framing::Chunked, 70001, true, true},
        {"close delimited, over", ServerResponse::Framing::CloseDelimited, 200000, false, true},
        {"chunked, at the limit", ServerResponse::Framing::Chunked, 70000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const ServerRequest&) {
            ServerResponse r;
            r.body = std::string(c.size, 'b');
            r.framing = c.framing;
            return r;
        });
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
        CurlRequest get;
        get.url = Url(server, "/big");
        get.timeout = 10s;
        get.maxBodyBytes = 70000;
        // Without a sink the body is collected in the response, so the limit is tested on both
        // ways out.
        if (c.toFile) get.sink = file.get();
        auto response = CurlPerform(get);
        if (c.fails) {
            ASSERT_FALSE(response.has_value());
            EXPECT_THAT(response.error().message(), HasSubstr("response body exceeds 70000 bytes"));
            EXPECT_EQ(response.error().code(), Errc::TooLarge) << "the update decides on it";
            if (c.toFile) {
                // The file may keep the part that came before the failure, but no byte beyond the
                // limit.
                EXPECT_LE(std::ftell(file.get()), 70000);
            }
        } else {
            ASSERT_TRUE(response.has_value()) << response.error().message();
            // Holds only for a case that writes to the file; a passing case without a sink would
            // leave the position at 0.
            EXPECT_EQ(std::ftell(file.get()), 70000);
        }
    }
}

TEST(CurlClient, FollowsRedirectsAndKeepsCredentialsAtTheirOrigin) {
    // A second server on another port is a different origin, since scheme, host and port together
    // make one.
    LocalHttpServer other([](const ServerRequest&) {
        ServerResponse r;
        r.body = "elsewhere";
        return r;
    });
    const std::string otherUrl = Url(other, "/landing");
    LocalHttpServer server([&](const ServerRequest& req) {
        ServerResponse r;
        if (req.target == "/post") {
            r.status = 303;
            r.headers = {{"Location", "/seen-other"}};
        } else if (req.target == "/relative") {
            r.status = 307;
            // Seen from /relative this resolves to /next?q=1, as the expected body shows.
            r.headers = {{"Location", "next?q=1"}};
        } else if (req.target == "/away") {
            r.status = 302;
            r.headers = {{"Location", otherUrl}};
        } else if (req.target == "/loop") {
            r.status = 301;
            r.headers = {{"Location", "/loop"}};
        } else {
            // Echoes what arrived, so the final body shows which method, path and body survived
            // the redirect. An empty body leaves the blank at the end, as in "GET /seen-other ".
            r.body = req.method + " " + req.target + " " + req.body;
        }
        return r;
    });
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        bool follow;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"303 continues as GET without the body", "POST", "/post", true, 200, "GET /seen-other "},
        {"307 keeps method and body; relative Location", "PUT", "/relative", true, 200,
         "PUT /next?q=1 data"},
        {"another origin", "GET", "/away", true, 200, "elsewhere"},
        {"not followed when told not to", "GET", "/away", false, 302, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurlRequest request;
        request.method = c.method;
        request.url = Url(server, c.path);
        request.body = c.method == "GET" ? "" : "data";
        request.headers = {"Authorization: Bearer secret"};
        request.followRedirects = c.follow;
        request.timeout = 10s;
        auto response = CurlPerform(request);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
    // Covers the first hops and the ones that stayed on this server. It has to run before the loop
    // request below, which sends no Authorization and would fail the check.
    for (const auto& req : server.Requests()) {
        EXPECT_EQ(req.Header("Authorization"), "Bearer secret") << req.target;
    }
    auto away = other.Requests();
    // Only the case that follows /away gets here; the one told not to follow stops at the 302.
    ASSERT_EQ(away.size(), 1u);
    EXPECT_FALSE(away[0].Has("Authorization")) << "the token must not leave its origin";

    CurlRequest loop;
    loop.url = Url(server, "/loop");
    // The target redirects to itself, so this bound is what ends the request, and reaching it is
    // an error rather than a returned 301.
    loop.maxRedirects = 3;
    auto looped = CurlPerform(loop);
    ASSERT_FALSE(looped.has_value());
    EXPECT_THAT(looped.error().message(), HasSubstr("(3) redirects"));
}

TEST(CurlClient, TransportFailuresAreErrors) {
    LocalHttpServer server([](const ServerRequest& req) {
        ServerResponse r;
        r.body = std::string(1000, 'c');
        // Ten times the request's 300 ms and also past the 2 s bound checked below, so a client
        // that ignored its time-out would fail on both counts.
        if (req.target == "/slow") r.delay = 3s;
        if (req.target == "/cut") r.cutAfter = 10;
        if (req.target == "/dropped") r.dropRequest = true;
        return r;
    });
    struct Case {
        const char* name;
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/",
         "connect to 127.0.0.1"},
        {"time-out", Url(server, "/slow"), "Operation timed out after"},
        {"body cut short", Url(server, "/cut"), "transfer closed"},
        {"no answer", Url(server, "/dropped"), "Empty reply from server"},
        {"unsupported scheme", "ftp://127.0.0.1/", "not supported"},
        {"not a URL", "http://[nope/", "bad/illegal format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurlRequest request;
        request.url = c.url;
        request.timeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto response = CurlPerform(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_THAT(response.error().message(), HasSubstr(c.error));
        // Each of these errors names the method and the quoted URL; GET is the default, as the
        // request sets no method.
        EXPECT_THAT(response.error().message(), HasSubstr("GET \"" + c.url + "\": "));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the deadline bounds the call";
    }
}

// ---------------------------------------------------------------------------------------------
// https: the chain against the system's store (pointed at a file by SSL_CERT_FILE) and the host
// name against the certificate.

struct PeerRecord {
    // Empty when the TLS link was set up. Otherwise AnswerOnce stops before it reads a request, so
    // `target` stays empty too.
    std::string tlsError;
    std::string target;
};

// Serves a single connection: it stops the peer right after the first accept, then reads one
// request and answers it. Both pointers must stay valid while the coroutine runs, as it uses them
// after it has been suspended.
asio::awaitable<void> AnswerOnce(testing::WsPeer* peer, PeerRecord* rec) {
    auto session = co_await peer->Accept();
    peer->Stop();
    if (!session) co_return;
    rec->tlsError = session->TlsError();
    if (!rec->tlsError.empty() || !co_await session->ReadUpgrade()) co_return;
    rec->target = std::string(session->UpgradeRequest().target());
    // The WebSocket peer's way of turning a request down doubles as a plain HTTP answer here:
    // status 200 with a page as its body.
    co_await session->Refuse(boost::beast::http::status::ok, {}, "secret page");
}

TEST(CurlClient, HttpsVerifiesTheChainAndTheHostName) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> certNames;
        bool trusted;
        std::string error;  // empty: the request works
    };
    // The first and the second case differ only in what the store holds, the second and the third
    // only in the name on the certificate, so each failure has one cause.
    const Case cases[] = {
        {"certificate the store does not hold", {"localhost"}, false, "self-signed certificate"},
        {"trusted certificate for the host", {"localhost"}, true, ""},
        {"trusted certificate for another host", {"other.example"}, true, "target host name"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto certificate = testing::MakeSelfSignedCertificate(c.certNames, {});
        // A new file name per case, so that no case reads the store of the one before.
        const auto store = dir.path() / ("store-" + std::to_string(++n) + ".pem");
        // An untrusted peer: the store holds some other certificate.
        std::ofstream(store)
            << (c.trusted ? certificate.certPem
                          : testing::MakeSelfSignedCertificate({"localhost"}, {}).certPem);
        // Each test runs in a process of its own: the store stays pointed at the file.
        ::setenv("SSL_CERT_FILE", store.c_str(), 1);
        ::setenv("SSL_CERT_DIR", (dir.path() / "no-such-dir").c_str(), 1);

        asio::io_context ioc;
        testing::WsPeer peer(ioc, certificate);
        PeerRecord rec;
        asio::co_spawn(ioc, AnswerOnce(&peer, &rec), asio::detached);
        // The outer optional tells a client that never stored a result from one whose request
        // failed.
        std::optional<Result<CurlResponse>> response;
        // CurlPerform blocks, so it gets a thread of its own while this one runs the server's
        // io_context. `response` is read only after the join, and `rec` is touched on this thread
        // alone.
        std::thread client([&] {
            CurlRequest request;
            request.url = "https://localhost:" + std::to_string(peer.Port()) + "/page";
            request.timeout = 10s;
            response = CurlPerform(request);
        });
        // Longer than the client's 10 s, so that the server does not stop before the client has
        // given up.
        ioc.run_for(15s);
        client.join();
        ASSERT_TRUE(response.has_value());
        if (c.error.empty()) {
            ASSERT_TRUE(response->has_value()) << response->error().message();
            EXPECT_EQ((*response)->status, 200);
            EXPECT_EQ((*response)->body, "secret page");
            EXPECT_EQ(rec.target, "/page");
        } else {
            ASSERT_FALSE(response->has_value());
            EXPECT_THAT(response->error().message(), HasSubstr(c.error));
            EXPECT_EQ(rec.target, "") << "nothing is sent over an unverified link";
        }
    }
}

}  // namespace
}  // namespace tarnix::net
