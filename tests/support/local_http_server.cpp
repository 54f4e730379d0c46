/*
 * Runs a small HTTP/1.1 server on a loopback port in a background thread, with replies that a test
 * can delay, cut short, reset or replace by raw bytes. The constructor opens the port, spawns
 * Listen and starts the thread; Listen spawns a Session per connection, which reads a request,
 * records it, asks the handler for a ServerResponse and writes that out. One mutex guards the
 * handler, the request log and the counters, which the test's thread and the loop's thread share.
 * The destructor stops the loop and joins the thread.
 */
#include "local_http_server.hpp"

// GCC 12 takes the coroutine frame's own operator new/delete pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>
#include <thread>

namespace tarnix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Hands errors back as values instead of exceptions, so Session and Listen can end by testing
// `ec`.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
}

// Compares names without regard to case and keeps repeated headers in the order they arrived.
std::vector<std::string> ServerRequest::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) out.push_back(v);
    }
    return out;
}

// Returns the first match. An empty result may mean a missing header or an empty value; Has tells
// the two apart.
std::string ServerRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return {};
}

bool ServerRequest::Has(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return true;
    }
    return false;
}

ServerResponse EchoResponse(const ServerRequest& request) {
    ServerResponse r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = request.body;
    return r;
}

// Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own format.
std::string GzipBytes(std::string_view bytes) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the worst-case size, so one deflate call with Z_FINISH is enough and any
    // result but Z_STREAM_END is an error. The string is cut to the real length afterwards.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // Comes before the check of rc so that the stream's memory is released on the throwing path
    // too.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

struct LocalHttpServer::Impl {
    // Declared before the acceptor that uses it, so it is destroyed after it.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable cv;
    Handler handler;
    std::vector<ServerRequest> requests;
    std::size_t accepted = 0;
    // Counts connections the server closed; a session that ends because the client went away is
    // not included.
    std::size_t serverCloses = 0;

    // Notifies after releasing the lock, so a woken waiter can take it at once.
    void NoteServerClose() {
        {
            std::lock_guard lock(mu);
            ++serverCloses;
        }
        cv.notify_all();
    }

    asio::awaitable<void> Pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        asio::steady_timer timer(ioc, d);
        co_await timer.async_wait(kToken);
    }

    // A reason that is set is used as it stands, even when empty; otherwise the standard phrase
    // for the status is used. A HEAD answer keeps the Content-Length of the body it leaves out,
    // but not the chunked header.
    static std::string Head(const ServerResponse& r, bool headRequest) {
        std::string reason;
        if (r.reason) {
            reason = *r.reason;
        } else {
            const auto s =
                http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
            reason.assign(s.data(), s.size());
        }
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
        for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
        switch (r.framing) {
            case ServerResponse::Framing::ContentLength:
                head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
                break;
            case ServerResponse::Framing::Chunked:
                if (!headRequest) head += "Transfer-Encoding: chunked\r\n";
                break;
            case ServerResponse::Framing::CloseDelimited:
            case ServerResponse::Framing::None:
                break;
        }
        return head + "\r\n";
    }

    // Splits the body into pieces of 1000 bytes with hexadecimal sizes: 2500 bytes become chunks
    // 3e8, 3e8 and 1f4, then the closing 0. An empty body gives just the closing chunk.
    static std::string Chunked(std::string_view body) {
        std::string out;
        constexpr std::size_t kPiece = 1000;
        for (std::size_t i = 0; i < body.size(); i += kPiece) {
            const auto piece = body.substr(i, kPiece);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size;
            out.append(piece);
            out += "\r\n";
        }
        return out + "0\r\n\r\n";
    }

    asio::awaitable<void> Session(tcp::socket socket, std::uint64_t id) {
        // Lives outside the loop because a read may already take in bytes of the next request on a
        // kept-alive connection. The parser is new each time, as it handles one message.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Lifts the parser's default body limit, which would make large uploads fail.
            parser.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, kToken);
            if (ec) co_return;  // the client went away
            const auto& msg = parser.get();
            ServerRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& f : msg)
                req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            req.body = msg.body();
            req.connection = id;
            const bool clientKeepsAlive = parser.keep_alive();
            Handler h;
            {
                std::lock_guard lock(mu);
                // Recorded before the handler and the delay, so Requests() shows a request that is
                // still being answered.
                requests.push_back(req);
                // Copied so that the handler runs without the lock and SetHandler can replace it
                // meanwhile. It runs on the loop's thread, so a slow answer belongs in `delay`;
                // blocking would hold up the other sessions.
                h = handler;
            }
            const ServerResponse r = h(req);
            boost::system::error_code ignored;
            if (r.dropRequest) {
                socket.close(ignored);
                NoteServerClose();
                co_return;
            }
            co_await Pause(r.delay);
            // Raw bytes replace the head, the framing and the body, and the connection always
            // closes after them.
            if (!r.raw.empty()) {
                co_await asio::async_write(socket, asio::buffer(r.raw), kToken);
                socket.close(ignored);
                NoteServerClose();
                co_return;
            }
            const bool headRequest = req.method == "HEAD";
            const std::string head = Head(r, headRequest);
            std::string body;
            if (!headRequest) {
                body = r.framing == ServerResponse::Framing::Chunked ? Chunked(r.body) : r.body;
                // Cuts the encoded body while the head keeps the full length: 10 bytes with
                // cutAfter 4 announce 10 and send 4. For chunked bodies the count includes the
                // size lines. The min keeps resize from padding a shorter body.
                if (r.cutAfter) body.resize(std::min(body.size(), *r.cutAfter));
            }
            // Two separate writes let the client receive the head well before the body.
            if (r.bodyDelay.count() > 0) {
                co_await asio::async_write(socket, asio::buffer(head), kToken);
                co_await Pause(r.bodyDelay);
                co_await asio::async_write(socket, asio::buffer(body), kToken);
            } else {
                const std::string all = head + body;
                co_await asio::async_write(socket, asio::buffer(all), kToken);
            }
            if (r.cutAfter || r.closeAfter || r.resetAfter || !clientKeepsAlive ||
                r.framing == ServerResponse::Framing::CloseDelimited) {
                // Lingering for zero seconds makes the close send a reset instead of an orderly
                // end.
                if (r.resetAfter) socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
                NoteServerClose();
                co_return;
            }
        }
    }

    asio::awaitable<void> Listen() {
        // Each connection gets its own number, copied into its requests, so a test can see whether
        // a connection was reused.
        for (std::uint64_t id = 1;; ++id) {
            auto [ec, socket] = co_await acceptor.async_accept(kToken);
            if (ec) co_return;
            {
                std::lock_guard lock(mu);
                ++accepted;
            }
            asio::co_spawn(ioc, Session(std::move(socket), id), asio::detached);
        }
    }
};

LocalHttpServer::LocalHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Port 0 lets the system choose a free port, which can be read back once the socket is bound.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once on a loop without work.
    asio::co_spawn(impl_->ioc, impl_->Listen(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Stopping abandons pending reads and delays instead of waiting for them, and the join must come
// before Impl is destroyed under the running thread.
LocalHttpServer::~LocalHttpServer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

void LocalHttpServer::SetHandler(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

std::vector<ServerRequest> LocalHttpServer::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t LocalHttpServer::ConnectionsAccepted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

// Counts from the server's start, not from this call: after two closes, waiting for 3 needs one
// more. Returns false if the limit passes first.
bool LocalHttpServer::WaitForServerCloses(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->serverCloses >= count; });
}

// The acceptor closes on return, so the port is free at that moment but not reserved.
std::uint16_t UnusedPort() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace tarnix::testing
