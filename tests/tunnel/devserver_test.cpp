// The real Connection against the built local tunnel service (tarnix-devserver on a free port):
// a refused token, then a whole round trip of a public request through the tunnel with a
// response large enough to go out in pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "protocol/message.hpp"
#include "test_support.hpp"
#include "tunnel/connection.hpp"

namespace tarnix::tunnel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ::testing::HasSubstr;

// Completion as a tuple: an awaited operation hands back its error code as the first element
// instead of throwing, so the coroutine can check it and leave early.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// More than 2 MiB (2,097,152 bytes), so the answer must be split. At 1 MiB a piece, 2,500,000 /
// 1,048,576 is about 2.4, which makes three pieces.
constexpr std::size_t kBodySize = 2500000;

// The local tunnel service as a child process; stopped (by its process id) on destruction.
class DevServer {
  public:
    // Forks the service with its standard output on a pipe and blocks until a line names the port.
    // When the child ends without printing one, for example because the exec failed, the read hits
    // end of file and the port stays 0, which the test checks first.
    DevServer(const std::string& token) {
        int out[2];
        if (::pipe(out) != 0) return;
        std::string binary = tarnix::testing::BuiltBinary("tarnix-devserver").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(binary.c_str(), binary.c_str(), "-port", "0", "-token", token.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its copy of the write end by now. If it kept that copy open, the
        // read loop below would never see end of file after the child exits.
        output_ = ::fdopen(out[0], "r");
        // The first line names the port: "... listening on 127.0.0.1:<port>".
        char line[512];
        while (output_ && std::fgets(line, sizeof line, output_)) {
            std::string text(line);
            auto at = text.find("listening on 127.0.0.1:");
            if (at != std::string::npos) {
                // The searched text is 23 characters long, so at + 23 is the first digit of the
                // port. stoi stops at the newline that follows it.
                port_ = std::stoi(text.substr(at + 23));
                break;
            }
        }
    }
    ~DevServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_) std::fclose(output_);
    }
    int Port() const { return port_; }

  private:
    pid_t pid_ = -1;
    // Stays open until the destructor, so the child can go on writing to standard output without
    // being hit by SIGPIPE on a pipe with no reader.
    FILE* output_ = nullptr;
    int port_ = 0;
};

config::Config DevConfig(int port) {
    config::Config c;
    c.ConnectURL = "ws://127.0.0.1:" + std::to_string(port) + "/-.-/ws/connect";
    c.Subdomain = "demo";
    c.LocalPort = 3000;
    c.PingInterval = 30s;
    return c;
}

// What the two coroutines saw, checked by the test after the loop has ended. Both run on one
// io_context driven by a single thread, so the fields need no lock.
struct RoundTrip {
    std::string refusedError;
    std::vector<std::string> types;
    std::string region;
    std::string requestPath;
    int publicStatus = 0;
    std::size_t publicBodySize = 0;
    bool publicBodyIntact = false;
    std::string pongRegion;
};

// Repeats the 23 letters A to W. 1,048,576 leaves a remainder of 6 when divided by 23, so the
// second 1 MiB piece starts with G rather than A, and pieces that are swapped, lost or doubled
// change the body.
std::string LargeBody() {
    std::string body(kBodySize, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 23);
    return body;
}

// Plays the outside visitor: one plain HTTP GET whose answer has to come back through the tunnel.
// It is spawned detached, so it reports through EXPECT and the record rather than by a return
// value.
asio::awaitable<void> PublicGet(int port, RoundTrip* rec) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        kAwait);
    EXPECT_FALSE(cec) << cec.message();
    if (cec) co_return;
    http::request<http::empty_body> request{http::verb::get, "/files/big?x=1", 11};
    request.set(http::field::host, "demo.localhost");
    co_await http::async_write(socket, request, kAwait);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 64 MiB, far above the 2,500,000 bytes expected here.
    parser.body_limit(64 << 20);
    auto [rec_ec, n] = co_await http::async_read(socket, buffer, parser, kAwait);
    EXPECT_FALSE(rec_ec) << rec_ec.message();
    rec->publicStatus = parser.get().result_int();
    rec->publicBodySize = parser.get().body().size();
    // Stored as a bool, so a mismatch prints one line instead of two bodies of 2.5 MB.
    rec->publicBodyIntact = parser.get().body() == LargeBody();
}

// Plays the tunnel side in a fixed order: refused connect, accepted connect, tunnel request, two
// service messages, one forwarded request, ping and close. The types are recorded in the order
// they arrive, and the test compares the whole list.
asio::awaitable<void> TunnelClient(int port, RoundTrip* rec) {
    auto executor = co_await asio::this_coro::executor;
    {
        auto refused = NewConnection(executor, DevConfig(port), auth::Credentials{"wrong"});
        auto result = co_await refused->Connect();
        EXPECT_FALSE(result);
        if (!result) rec->refusedError = result.error().message();
    }

    auto conn = NewConnection(executor, DevConfig(port), auth::Credentials{"dev-token"});
    auto connected = co_await conn->Connect();
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().message());
    if (!connected) co_return;
    EXPECT_TRUE(co_await conn->RequestTunnel());
    // The service sends two messages after a tunnel request, and both must be read here. Otherwise
    // the read meant for the forwarded request further down would pick up one of them.
    for (int i = 0; i < 2; ++i) {
        auto message = co_await conn->ReadMessage();
        if (!message) break;
        rec->types.push_back(message->Type);
        if (message->Type == "connection_established") rec->region = message->Region;
    }

    // Started only once the tunnel's messages have been read. A request sent earlier could reach
    // the service before any tunnel was there to take it.
    asio::co_spawn(executor, PublicGet(port, rec), asio::detached);
    auto request = co_await conn->ReadMessage();
    EXPECT_TRUE(request);
    if (request) {
        rec->types.push_back(request->Type);
        rec->requestPath = request->RequestPath;
        protocol::Message response;
        response.Type = "http_response";
        // The id copied from the request is what pairs this answer with the waiting public
        // request.
        response.ID = request->ID;
        response.StatusCode = 200;
        response.Headers["Content-Type"] = std::vector<std::string>{"application/octet-stream"};
        response.Body = protocol::Bytes{LargeBody()};
        EXPECT_TRUE(co_await conn->WriteMessage(response));
    }
    // Sent after the large response, so the pong also shows that the connection still works in
    // both directions once the pieces have gone out.
    EXPECT_TRUE(co_await conn->SendPing());
    auto pong = co_await conn->ReadMessage();
    if (pong) {
        rec->types.push_back(pong->Type);
        rec->pongRegion = pong->Region;
    }
    (void)co_await conn->Close();
}

TEST(DevServerTest, TunnelRoundTripThroughTheLocalService) {
    DevServer server("dev-token");
    // 0 is the value left when no port line was read. Stopping here avoids running the client
    // against a port that does not exist.
    ASSERT_GT(server.Port(), 0) << "the local service did not start";

    asio::io_context ioc;
    RoundTrip rec;
    bool finished = false;
    // Rethrowing makes an exception from the coroutine leave run_for on the test's own thread,
    // where GoogleTest reports it as a failure.
    asio::co_spawn(ioc, TunnelClient(server.Port(), &rec), [&](std::exception_ptr e) {
        finished = true;
        if (e) std::rethrow_exception(e);
    });
    // Returns when the loop has no work left or after 60 s. The flag covers the tunnel coroutine;
    // the detached public request is also work on the loop, so a normal return means it has ended
    // as well.
    ioc.run_for(60s);
    ASSERT_TRUE(finished) << "hang";

    EXPECT_THAT(rec.refusedError, HasSubstr("websocket: bad handshake"));
    EXPECT_EQ(rec.types, (std::vector<std::string>{"connection_established", "tunnel_created",
                                                   "http_request", "pong"}));
    EXPECT_EQ(rec.region, "local");
    EXPECT_EQ(rec.pongRegion, "local");
    EXPECT_EQ(rec.requestPath, "/files/big?x=1");
    EXPECT_EQ(rec.publicStatus, 200);
    EXPECT_EQ(rec.publicBodySize, kBodySize);
    EXPECT_TRUE(rec.publicBodyIntact) << "the three pieces were joined into the same body";
}

}  // namespace
}  // namespace tarnix::tunnel
