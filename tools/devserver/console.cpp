/*
 * Answers a browser over HTTP on loopback, with one coroutine that accepts connections and another
 * for each connection. Serve reads a request, passes its method and target to RouteConsole, which
 * touches no socket, and copies the ConsoleReply into a Beast response. The coroutines share a
 * State through shared_ptr, so it can outlive the ConsoleServer, while the io_context and LineLog
 * are only referenced and must stay alive. Call Listen before Start; Stop sets a flag before it
 * closes the sockets, and the coroutines test that flag when an operation resumes them.
 */
#include "console.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <exception>
#include <random>
#include <unordered_set>

#include "console_page.hpp"
#include "server.hpp"

namespace tarnix::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes each awaited operation return its error code in a tuple instead of throwing, so a closed
// or timed-out connection is an ordinary branch.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPagePath = "/console/inspect";
constexpr std::string_view kInfoPath = "/console/api/inspect";
// A browser's request head is a few KiB; nothing here takes a body.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024;
// An idle keep-alive connection, or a peer that sends too slowly, is closed after this.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// The page may talk to the inspector on any loopback port; nothing else is fetched.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self' http://localhost:* ws://localhost:*; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

ConsoleReply Text(unsigned status, std::string_view text) {
    ConsoleReply r;
    r.status = status;
    r.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.fields.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = fmt::format("{}\n", text);
    return r;
}

}  // namespace

std::int64_t EffectiveInspectPort(std::int64_t recordPort) {
    return recordPort == 0 ? 4000 : recordPort;
}

std::string RandomInspectSecret() {
    std::random_device rd;
    std::string secret;
    // Each draw supplies 32 bits, and the zero padding keeps it at eight digits: 0x2a becomes
    // 0000002a, so four draws always give 32.
    for (int i = 0; i < 4; ++i) fmt::format_to(std::back_inserter(secret), "{:08x}", rd());
    return secret;
}

ConsoleReply RouteConsole(std::string_view method, std::string_view target,
                          const InspectSettings& inspect) {
    // Origin form is a path with an optional query, so an absolute URL or "*" gets 400. path() is
    // percent-decoded: "/console/%69nspect" also reaches the page.
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return Text(400, "bad request target");
    const std::string path = url->path();
    if (path != kPagePath && path != kInfoPath) return Text(404, "404 page not found");
    // The path is tested first, so POST to an unknown path gets 404, not 405. HEAD is answered
    // like GET here; Serve drops its body.
    if (method != "GET" && method != "HEAD") {
        auto r = Text(405, "Method not allowed");
        r.fields.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    ConsoleReply r;
    r.status = 200;
    r.fields.emplace_back("Cache-Control", "no-store");
    r.fields.emplace_back("X-Content-Type-Options", "nosniff");
    if (path == kPagePath) {
        r.fields.emplace_back("Content-Type", "text/html; charset=utf-8");
        r.fields.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
        r.fields.emplace_back("Referrer-Policy", "no-referrer");
        r.body = std::string(kInspectPage);
        return r;
    }
    const auto params = url->params();
    // A missing name and an empty one ("?subdomain=") are refused alike; if it is repeated, the
    // first one counts.
    const auto it = params.find("subdomain");
    if (it == params.end() || (*it).value.empty()) return Text(400, "subdomain is required");
    // Every subdomain gets the same record from this service, so its inspector is the same too.
    boost::json::object answer;
    answer["subdomain"] = (*it).value;
    answer["inspectEnabled"] = inspect.enabled;
    answer["inspectPort"] = inspect.enabled ? EffectiveInspectPort(inspect.port) : 0;
    answer["inspectSecret"] = inspect.enabled ? inspect.secret : std::string();
    r.fields.emplace_back("Content-Type", "application/json");
    r.body = boost::json::serialize(answer);
    r.body.push_back('\n');
    return r;
}

struct ConsoleServer::State : std::enable_shared_from_this<State> {
    State(asio::io_context& context, InspectSettings settings, LineLog& lineLog)
        : ioc(context), inspect(std::move(settings)), log(lineLog), acceptor(context) {}

    static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> self);
    static asio::awaitable<void> Serve(std::shared_ptr<State> self, tcp::socket socket);

    asio::io_context& ioc;
    InspectSettings inspect;
    LineLog& log;
    tcp::acceptor acceptor;
    bool stopping = false;
    // Not owned: these point at stream locals in suspended Serve coroutines, so Stop can close
    // them.
    std::unordered_set<beast::tcp_stream*> streams;
};

namespace {

void LogEscaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        fmt::print(stderr, "tarnix-devserver: console task failed: {}\n", ex.what());
    }
}

}  // namespace

asio::awaitable<void> ConsoleServer::State::AcceptLoop(std::shared_ptr<State> self) {
    while (!self->stopping) {
        auto [ec, socket] = co_await self->acceptor.async_accept(kUse);
        // Stop closes the acceptor, which ends the accept with an error; testing the flag first
        // keeps that out of the log.
        if (self->stopping) co_return;
        if (ec) {
            self->log.Linef("console: accept failed: {}", ec.message());
            continue;
        }
        asio::co_spawn(self->ioc, Serve(self, std::move(socket)), LogEscaped);
    }
}

asio::awaitable<void> ConsoleServer::State::Serve(std::shared_ptr<State> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    self->streams.insert(&stream);
    // Outlives each request because a read may already take in bytes of the next one; the parser
    // handles one message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        // One deadline covers the whole round: the write gets only what is left of the time after
        // the read.
        stream.expires_after(kIdleLimit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
        if (self->stopping) co_return;
        // Timeout, end of stream, malformed or oversized requests end here, without a reply.
        if (ec) break;
        const auto& request = parser.get();
        const auto reply = RouteConsole(request.method_string(), request.target(), self->inspect);
        http::response<http::string_body> response(static_cast<http::status>(reply.status),
                                                   request.version());
        response.set(http::field::server, "tarnix-devserver");
        // set replaces a field of the same name, so a repeated name in the reply would keep only
        // its last value.
        for (const auto& [name, value] : reply.fields) response.set(name, value);
        response.body() = reply.body;
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        // Cleared only after prepare_payload has set Content-Length, so HEAD reports the length
        // GET would have. The log line below likewise uses reply.body, not what is sent.
        if (request.method() == http::verb::head) response.body().clear();
        self->log.Linef("console: {} {} {} {} bytes", request.method_string(), request.target(),
                        reply.status, reply.body.size());
        auto [writeEc, written] = co_await http::async_write(stream, response, kUse);
        if (self->stopping) co_return;
        if (writeEc || !response.keep_alive()) break;
    }
    // Must happen before the stream goes out of scope, or Stop would close through a dangling
    // pointer.
    self->streams.erase(&stream);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

ConsoleServer::ConsoleServer(asio::io_context& ioc, InspectSettings inspect, LineLog& log)
    : state_(std::make_shared<State>(ioc, std::move(inspect), log)) {}

ConsoleServer::~ConsoleServer() { Stop(); }

boost::system::error_code ConsoleServer::Listen(std::uint16_t port) {
    return ListenOnLoopback(state_->acceptor, port);
}

std::uint16_t ConsoleServer::Port() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

void ConsoleServer::Start() { asio::co_spawn(state_->ioc, State::AcceptLoop(state_), LogEscaped); }

void ConsoleServer::Stop() {
    auto& s = *state_;
    if (s.stopping) return;
    s.stopping = true;
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    // A session removes itself only when it resumes; close them all from a copy.
    const auto streams = s.streams;
    for (auto* stream : streams) stream->socket().close(ignored);
    s.streams.clear();
}

}  // namespace tarnix::devserver
