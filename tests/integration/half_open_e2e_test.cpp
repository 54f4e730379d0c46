// A link that dies without a word, as when a laptop sleeps or a NAT entry expires: a TCP relay
// between tarnix and the local tunnel service stops passing bytes but keeps both sides open, so
// neither end sees a close and TCP's own keep-alive is answered by the relay's kernel. tarnix
// must give the links up by its pong deadline, dial again through fresh relay connections and
// serve again.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_client.hpp"
#include "support/files.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnix {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Process;

// Forwards 127.0.0.1:<listen> (a free port when 0) to 127.0.0.1:<target> on a thread of its own.
// Freeze() makes every open connection stop passing bytes in both directions while both of its
// sockets stay open; connections accepted afterwards pass bytes as usual.
class Relay {
  public:
    Relay(std::uint16_t listenPort, std::uint16_t targetPort)
        : acceptor_(ioc_), target_(asio::ip::make_address("127.0.0.1"), targetPort) {
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), listenPort);
        acceptor_.open(at.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen();
        asio::co_spawn(ioc_, acceptLoop(this), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Relay() {
        ioc_.stop();
        thread_.join();
    }

    void Freeze() {
        std::atomic<bool> done{false};
        asio::post(ioc_, [this, &done] {
            for (auto& pair : pairs_) pair->frozen = true;
            done = true;
        });
        while (!done) std::this_thread::sleep_for(1ms);
    }

    int Accepted() const { return accepted_; }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  private:
    struct Pair {
        explicit Pair(asio::io_context& ioc) : client(ioc), service(ioc) {}
        tcp::socket client;
        tcp::socket service;
        bool frozen = false;
    };

    static asio::awaitable<void> pump(std::shared_ptr<Pair> pair, tcp::socket* from,
                                      tcp::socket* to) {
        std::array<char, 64 * 1024> buffer;
        for (;;) {
            auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer),
                                                           asio::as_tuple(asio::use_awaitable));
            // Frozen: what arrived is swallowed, and nothing is closed, whatever happens.
            if (pair->frozen) co_return;
            if (rec) break;
            auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
            if (wec || pair->frozen) break;
        }
        if (pair->frozen) co_return;
        boost::system::error_code ignored;
        pair->client.close(ignored);
        pair->service.close(ignored);
    }

    static asio::awaitable<void> acceptLoop(Relay* self) {
        for (;;) {
            auto pair = std::make_shared<Pair>(self->ioc_);
            auto [aec] = co_await self->acceptor_.async_accept(pair->client,
                                                               asio::as_tuple(asio::use_awaitable));
            if (aec) co_return;
            ++self->accepted_;
            auto [cec] = co_await pair->service.async_connect(self->target_,
                                                              asio::as_tuple(asio::use_awaitable));
            if (cec) continue;
            // The relay keeps every pair until it ends, so a frozen pair's sockets stay open.
            self->pairs_.push_back(pair);
            asio::co_spawn(self->ioc_, pump(pair, &pair->client, &pair->service), asio::detached);
            asio::co_spawn(self->ioc_, pump(pair, &pair->service, &pair->client), asio::detached);
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    tcp::endpoint target_;
    std::vector<std::shared_ptr<Pair>> pairs_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A public request through the service; the status, or 0 when none came.
long Get(std::uint16_t servicePort, const std::string& path, std::string* body = nullptr) {
    net::CurlRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(servicePort) + path;
    request.timeout = 10s;
    auto response = net::CurlPerform(request);
    if (!response) return 0;
    if (body) *body = response->body;
    return response->status;
}

TEST(HalfOpenLink, DeadLinksAreGivenUpByThePongDeadlineAndTheTunnelServesAgain) {
    testing::TempDir home;
    testing::LocalHttpServer app([](const testing::ServerRequest&) {
        testing::ServerResponse r;
        r.body = "served";
        return r;
    });

    // The service on a port of its own; tarnix dials the relay in front of it.
    // Requests that the service still sends down a dead link fail after 2 s instead of 30.
    Process::Options serviceOptions;
    serviceOptions.outputFile = home.path() / "service.out";
    Process service(
        {testing::BuiltBinary("tarnix-devserver").string(), "-port", "0", "-response-timeout", "2"},
        serviceOptions);
    std::uint16_t servicePort = 0;
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return (servicePort = testing::ListeningPort(service.Output())) != 0; }, 10s))
        << service.Output();
    Relay relay(0, servicePort);

    Process::Options clientOptions;
    clientOptions.env = {{"HOME", home.path().string()},
                         {"PELMAR_MODE", "local"},
                         {"PELMAR_PING_INTERVAL_MS", "300"},
                         {"PELMAR_SERVICE_ADDR", "127.0.0.1:" + std::to_string(relay.Port())},
                         {"TERM", "dumb"}};
    clientOptions.unsetEnv.push_back("PROTOBUF_DISABLED");
    clientOptions.outputFile = home.path() / "client.out";
    clientOptions.pipe = true;
    Process client({testing::BuiltBinary("tarnix").string(), "-connections", "2",
                    std::to_string(app.port()), "demo"},
                   clientOptions);

    ASSERT_TRUE(testing::WaitUntil([&] { return Get(servicePort, "/before") == 200; }, 20s))
        << client.Output();
    const int dialledBefore = relay.Accepted();

    const auto frozeAt = std::chrono::steady_clock::now();
    relay.Freeze();
    ASSERT_TRUE(client.WaitForOutput("No answer within 0.3s of a ping", 10s)) << client.Output();
    const auto noticed = std::chrono::steady_clock::now() - frozeAt;
    ASSERT_TRUE(testing::WaitUntil([&] { return relay.Accepted() >= dialledBefore + 2; }, 10s))
        << "both connections dial again through the relay\n"
        << client.Output();

    // The service still holds the dead links and sends some requests down them; those fail
    // there. The fresh links answer.
    std::string body;
    ASSERT_TRUE(testing::WaitUntil([&] { return Get(servicePort, "/after", &body) == 200; }, 20s))
        << client.Output();
    EXPECT_EQ(body, "served");
    const auto servedAgain = std::chrono::steady_clock::now() - frozeAt;
    std::cout << "dead link noticed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
              << " ms, served again after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(servedAgain).count()
              << " ms (ping interval 300 ms)\n";

    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(5s), 0);
    const std::string logged = testing::ReadAll(home.path() / ".tarnix/logs/tarnix-client.log");
    for (const char* line : {"Connection 1: No answer within 0.3s of a ping, reconnecting",
                             "Connection 2: No answer within 0.3s of a ping, reconnecting",
                             "Connection 1: Connection lost", "Connection 2: Connection lost"}) {
        EXPECT_NE(logged.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tarnix
