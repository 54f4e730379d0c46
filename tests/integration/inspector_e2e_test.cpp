// The real tarnix binary with its inspector enabled by the local tunnel service's record: the
// live feed shows what goes through the tunnel, a port that is taken leaves forwarding alone,
// and a feed client that never reads is dropped without holding up the tunnel.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_client.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::Process;
using testing::ServerRequest;
using testing::ServerResponse;

// The port of the test's local service, a free one.
std::uint16_t g_servicePort = 0;

// Reads g_servicePort at each call, so the address is usable only once StartService has stored a
// port there.
std::string ServiceAddress() { return "127.0.0.1:" + std::to_string(g_servicePort); }

// Polls every 50 ms and gives the condition one last try after the deadline. The limit is not a
// hard bound: a condition that blocks, such as a Get with its 30 s timeout, can overrun it.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Goes in through the service's public side, not straight to the app. Redirects are not followed,
// so the status seen is that of the first answer.
Result<net::CurlResponse> Get(const std::string& path, std::vector<std::string> headers = {}) {
    net::CurlRequest request;
    request.url = "http://" + ServiceAddress() + path;
    request.headers = std::move(headers);
    request.timeout = 30s;
    request.followRedirects = false;
    return net::CurlPerform(request);
}

// A failed request, a 502 or a 504 counts as not ready yet; any other status, even a 404, ends the
// wait. The last probe has finished when this returns, so tests can send their own requests
// without overlapping it.
bool WaitForTunnel(std::chrono::milliseconds limit) {
    return WaitUntil(
        [] {
            auto r = Get("/__ready");
            return r && r->status != 502 && r->status != 504;
        },
        limit);
}

// A feed client on a thread of its own that keeps every frame it reads.
class FeedClient {
  public:
    // Connect and handshake run on the caller's thread and throw on failure, before the reader
    // starts. Once the constructor returns, the WebSocket upgrade is complete, and a test can send
    // traffic that it expects to see in the feed.
    FeedClient(std::uint16_t port, const std::string& target) : ws_(ioc_) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws_.handshake("127.0.0.1", target);
        reader_ = std::thread([this] {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            while (!ec) {
                // Blocks without holding the mutex, so Frames() can be called while no frame is
                // arriving.
                ws_.read(buffer, ec);
                if (ec) break;
                std::lock_guard lock(mu_);
                frames_.push_back(beast::buffers_to_string(buffer.data()));
                // read() appends to the buffer; without this, the second entry would hold the
                // first frame's text as well.
                buffer.clear();
            }
        });
    }
    // The shutdown makes the reader's blocking read fail, which ends its loop and lets join()
    // return. Joining is required: destroying a joinable std::thread terminates the process.
    ~FeedClient() {
        ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
        reader_.join();
    }
    // Returns a copy taken under the lock, so callers can index into it while the reader goes on
    // appending.
    std::vector<std::string> Frames() {
        std::lock_guard lock(mu_);
        return frames_;
    }

  private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::mutex mu_;
    std::vector<std::string> frames_;
    std::thread reader_;
};

// Runs the service, the app and the client for one test. StartService has to come before
// StartClient, because the client is given the address that the service announced.
class InspectorEndToEnd : public ::testing::Test {
  protected:
    void StartService(std::vector<std::string> extra) {
        // The web console is not used here: a free port keeps it off the one other tests need.
        std::vector<std::string> argv = {testing::BuiltBinary("tarnix-devserver").string(),
                                         "-port",
                                         "0",
                                         "-console-port",
                                         "0",
                                         "-inspect",
                                         "-inspect-secret",
                                         "s3cret"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process::Options options;
        options.outputFile = home_.path() / "service.out";
        service_ = std::make_unique<Process>(argv, options);
        // The service picks its own port, so the port is read from its output. Each try stores the
        // result in g_servicePort, and 0 means that no port has been announced yet.
        ASSERT_TRUE(WaitUntil(
            [&] { return (g_servicePort = testing::ListeningPort(service_->Output())) != 0; }, 10s))
            << service_->Output();
    }

    // The app starts first because its port goes on the client's command line. HOME points into
    // the temporary directory, which is where LogFile() later finds the log.
    void StartClient(LocalHttpServer::Handler handler) {
        app_ = std::make_unique<LocalHttpServer>(std::move(handler));
        Process::Options options;
        options.env = {{"HOME", home_.path().string()},
                       {"PELMAR_MODE", "local"},
                       {"PELMAR_SERVICE_ADDR", ServiceAddress()},
                       {"TERM", "dumb"}};
        options.unsetEnv.push_back("PROTOBUF_DISABLED");
        options.outputFile = home_.path() / "client.out";
        options.pipe = true;
        client_ = std::make_unique<Process>(
            std::vector<std::string>{testing::BuiltBinary("tarnix").string(),
                                     std::to_string(app_->port()), "demo"},
            options);
        ASSERT_TRUE(WaitForTunnel(20s)) << client_->Output();
    }

    // The client is stopped while the service is still up and must exit with status 0 within 5 s.
    // A client that has already ended is not signalled.
    void TearDown() override {
        if (client_ && client_->Running()) {
            client_->Signal(SIGTERM);
            EXPECT_EQ(client_->Wait(5s), 0);
        }
        client_.reset();
        service_.reset();
    }

    // Reads the file afresh at each call, so a polling caller sees lines added since the last try.
    std::string LogFile() const {
        return testing::Run(
                   {"/bin/cat", (home_.path() / ".tarnix/logs/tarnix-client.log").string()})
            .out;
    }

    // Declared first and so destroyed last, after the processes that write their output into it.
    testing::TempDir home_;
    std::unique_ptr<LocalHttpServer> app_;
    std::unique_ptr<Process> service_;
    std::unique_ptr<Process> client_;
};

// Echoes the target, so the body shows which request was answered: /still gives "hello /still".
ServerResponse Hello(const ServerRequest& request) {
    ServerResponse r;
    r.body = "hello " + request.target;
    r.headers = {{"Content-Type", "text/plain"}};
    return r;
}

// A record with inspect port 0: the inspector listens on 4000, the console says so, and a
// request through the tunnel shows up in the feed as a request and a response.
TEST_F(InspectorEndToEnd, FeedShowsTunnelTraffic) {
    StartService({});
    StartClient(Hello);
    EXPECT_TRUE(client_->WaitForOutput("Inspect server started", 5s)) << client_->Output();
    EXPECT_TRUE(
        client_->WaitForOutput("http://127.0.0.1:4000 (WebSocket: /inspect, Replay: /replay)", 5s));
    EXPECT_TRUE(client_->WaitForOutput("http://localhost:3000/console/inspect?subdomain=demo", 5s));

    // Joins after the readiness probes and before /seen is sent, so the first two frames are
    // expected to belong to that exchange.
    FeedClient feed(4000, "/inspect?subdomain=demo&secret=s3cret");
    auto r = Get("/seen?x=1", {"X-Probe: 7"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(WaitUntil([&] { return feed.Frames().size() >= 2; }, 10s));
    const auto frames = feed.Frames();
    const auto req = boost::json::parse(frames[0]).as_object();
    const auto res = boost::json::parse(frames[1]).as_object();
    EXPECT_EQ(req.at("type"), "http_request");
    EXPECT_EQ(req.at("method"), "GET");
    EXPECT_EQ(req.at("path"), "/seen?x=1");
    EXPECT_TRUE(req.at("headers").as_object().contains("X-Probe"));
    EXPECT_EQ(res.at("type"), "http_response");
    // The shared id is what ties a response frame to its request.
    EXPECT_EQ(res.at("id"), req.at("id"));
    EXPECT_EQ(res.at("status"), 200);
    EXPECT_EQ(res.at("body"), "hello /seen?x=1");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return LogFile().find("New inspect client connected for subdomain 'demo' (total: 1)") !=
                   std::string::npos;
        },
        5s))
        << LogFile();
}

// Another process holds the inspect port: the error is logged and the tunnel still forwards.
TEST_F(InspectorEndToEnd, PortInUseLeavesForwardingAlone) {
    asio::io_context ioc;
    // Binding to port 0 takes a free port, and the acceptor holds it until the test body ends, so
    // it is taken before the client starts.
    tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = holder.local_endpoint().port();
    StartService({"-inspect-port", std::to_string(port)});
    StartClient(Hello);
    for (int i = 0; i < 3; ++i) {
        auto r = Get("/still");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hello /still");
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return LogFile().find("Inspect server error: ") != std::string::npos; }, 5s))
        << LogFile();
}

// A feed client that never reads: 1,000 requests with 64 KiB text answers all complete, and the
// client is dropped.
TEST_F(InspectorEndToEnd, StalledFeedClientDoesNotHoldUpTheTunnel) {
    // An inspect port of its own: the default one belongs to FeedShowsTunnelTraffic.
    const std::uint16_t inspectPort = testing::UnusedPort();
    StartService({"-inspect-port", std::to_string(inspectPort)});
    const std::string body(64 * 1024, 'z');
    StartClient([&body](const ServerRequest&) {
        ServerResponse r;
        r.body = body;
        r.headers = {{"Content-Type", "text/plain"}};
        return r;
    });
    asio::io_context ioc;
    // A bare socket is used because FeedClient reads all the time.
    tcp::socket stalled(ioc);
    stalled.open(tcp::v4());
    // Set between open and connect, since the receive window is settled as the connection is made.
    // A small buffer makes unread data back up to the sender sooner.
    stalled.set_option(asio::socket_base::receive_buffer_size(4096));
    stalled.connect(tcp::endpoint(asio::ip::address_v4::loopback(), inspectPort));
    asio::write(stalled,
                asio::buffer(std::string(
                    "GET /inspect?subdomain=demo&secret=s3cret HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    std::string head;
    // Reads just far enough to see the upgrade accepted; after this, nothing reads from the socket
    // again.
    asio::read_until(stalled, asio::dynamic_buffer(head), "\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;

    int completed = 0;
    // Requests run one after another, so a stalled feed that blocked forwarding would show up as
    // timeouts and a lower count. The answers add up to 1,000 × 65,536 = 65,536,000 bytes.
    for (int i = 0; i < 1000; ++i) {
        auto r = Get(fmt::format("/n/{}", i));
        if (r && r->status == 200 && r->body.size() == body.size()) ++completed;
    }
    EXPECT_EQ(completed, 1000);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return LogFile().find("Inspect client disconnected (remaining: 0)") !=
                   std::string::npos;
        },
        15s));
    // Checked once without polling, so this line must already be in the log when the disconnect
    // line is seen.
    EXPECT_NE(LogFile().find("to inspect client: "), std::string::npos);
}

}  // namespace
}  // namespace tarnix
