/*
 * Runs a local HTTP server that passes public requests through WebSocket tunnels and returns the
 * answers to the waiting callers. Each accepted socket is served by ServeConnection, which answers
 * API and update requests itself, turns an authorized upgrade into a TunnelSession, and hands
 * other requests to Forward. Forward queues frames on one session, registers a PendingRequest
 * under a fresh identifier and sleeps on its timer until an answer read by the session, a closed
 * connection, a timeout or Stop wakes it. The coroutines share Server::State without locks, so the
 * io_context must be run by one thread. LoadTls and Listen belong before Start.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "net/transport.hpp"
#include "protocol/binary.hpp"
#include "protocol/chunking.hpp"
#include "protocol/message.hpp"
#include "wire.hpp"

namespace tarnix::devserver {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Asynchronous calls made with this token return their error code in a tuple instead of throwing,
// which is why the results below are unpacked and tested by hand.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The trailing slash counts: what follows it in the path is taken as the subdomain.
constexpr std::string_view kApiPrefix = "/-.-/api/tunnels/";
constexpr std::string_view kConnectPath = "/-.-/ws/connect";
// Downloads of the object storage that holds the client's updates.
constexpr std::string_view kUpdatePrefix = "/v0/b/";
// Reading whole segments at a time matters for large bodies; the default reads 512 bytes.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// A request head above this size makes the parser fail with an HTTP error, which ServeConnection
// answers with 400.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
using net::kCorkFlushThreshold;
using net::kCorkItemLimit;
// Nothing this server sends may exceed what the client reads in one message.
constexpr std::size_t kClientReadLimit = 4194304;
// Client frames stay near 2 MiB (protobuf) or 1.4 MiB (JSON pieces); leave room for others.
constexpr std::size_t kTunnelReadLimit = 64 * 1024 * 1024;
// The client remembers at most 17 body hashes; keep more so that it never outlives ours.
constexpr std::size_t kRememberedBodies = 32;

// Completion handler body for the detached coroutines: there is no caller to rethrow to, so the
// failure is written to stderr. A null pointer means the coroutine ended normally.
void LogEscaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        fmt::print(stderr, "tarnix-devserver: task failed: {}\n", ex.what());
    }
}

// Without a question mark, find returns npos and substr keeps the whole target. The result is a
// view, so the target must outlive it.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// An answer on its way to a public client. The body is shared rather than copied because
// BodyMemory may hold the same string; a null body counts as zero bytes.
struct PublicResponse {
    unsigned status = 502;
    std::vector<Field> fields;
    std::shared_ptr<const std::string> body;
};

// Builds the plain-text answers the server gives in its own name, such as 404 or 502, and ends the
// text with a newline.
PublicResponse TextResponse(unsigned status, std::string_view text) {
    PublicResponse r;
    r.status = status;
    r.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::make_shared<const std::string>(fmt::format("{}\n", text));
    return r;
}

/// Bodies a tunnel has sent under a content hash, most recently used last.
class BodyMemory {
  public:
    // Moves a hit to the back, which keeps the deque in order of use and puts the oldest entry in
    // front for eviction. A linear scan is enough for so few entries. Returns null when the hash
    // is unknown.
    std::shared_ptr<const std::string> Find(const std::string& hash) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == hash) {
                auto entry = std::move(*it);
                entries_.erase(it);
                entries_.push_back(std::move(entry));
                return entries_.back().second;
            }
        }
        return nullptr;
    }
    // Relies on Find having moved a known hash to the back, so back() is the entry to replace.
    // With 32 hashes held, a 33rd new one pushes out the front, the one unused for longest.
    void Remember(const std::string& hash, std::shared_ptr<const std::string> body) {
        if (Find(hash)) {
            entries_.back().second = std::move(body);
            return;
        }
        if (entries_.size() == kRememberedBodies) entries_.pop_front();
        entries_.emplace_back(hash, std::move(body));
    }
    void Clear() { entries_.clear(); }

  private:
    std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;
};

class TunnelSession;

// State shared by the connections bound to one subdomain. Sessions and pending requests keep raw
// pointers to it, which stay valid because the map holds it by unique_ptr and no code here removes
// an entry.
struct Tunnel {
    std::string subdomain;
    std::vector<std::shared_ptr<TunnelSession>> connections;
    // Running counter for the round robin in Forward. It is reduced modulo the number of
    // connections on use, so it needs no reset when that number changes.
    std::size_t next = 0;
    BodyMemory bodies;
};

/// A public request waiting for its tunnel's answer. Lives in the frame of the coroutine that
/// serves the request; the server's index points at it while it waits.
struct PendingRequest {
    explicit PendingRequest(const asio::any_io_executor& ex) : wake(ex) {}
    std::string id;
    Tunnel* tunnel = nullptr;
    // Used only to find the requests stranded when this connection goes. Forward holds a
    // shared_ptr to the session meanwhile, so the address cannot be reused by another session
    // while the request waits.
    const TunnelSession* session = nullptr;
    // Serves as both timeout and wake-up signal: Complete cancels it to resume the waiting
    // coroutine early.
    asio::steady_timer wake;
    // Tells an answer from a timeout once the timer wait ends, and makes FindPending turn away a
    // second answer.
    bool done = false;
    PublicResponse response;
    // The pieces of a streamed JSON answer gathered so far.
    bool started = false;
    // Separates an empty body from an absent one. Only an absent body lets the answer be looked up
    // by its hash.
    bool sawBody = false;
    std::int64_t status = 0;
    protocol::HeaderMap headers;
    std::string joined;
};

}  // namespace

// Everything the coroutines share. They reach it through a plain pointer or reference, so it must
// outlive them.
struct Server::State {
    State(asio::io_context& context, Options opts, LineLog& lineLog);

    asio::awaitable<void> AcceptLoop();
    asio::awaitable<void> ServeConnection(tcp::socket socket);
    asio::awaitable<PublicResponse> Forward(http::request<http::string_body> request);
    PublicResponse ApiRecord(std::string_view subdomain) const;
    PublicResponse UpdateObject(std::string_view target) const;
    bool Authorized(const http::fields& fields) const;
    Tunnel* PickTunnel(std::string_view host, std::string& why);
    // With the prefix 0000002a, the first request becomes 0000002a-1. The random prefix makes it
    // unlikely that an identifier from an earlier run matches a request of this one.
    std::string NextId() { return fmt::format("{}-{}", idPrefix, ++requestCount); }

    void Bind(TunnelSession& session, const protocol::Message& request);
    void Unbind(TunnelSession& session);
    PendingRequest* FindPending(const TunnelSession& session, const std::string& id);
    void OnBinaryResponse(const TunnelSession& session, protocol::Message response);
    void OnJsonResponse(const TunnelSession& session, protocol::Message response);
    void Complete(PendingRequest& pending, PublicResponse response);
    void Stop();

    asio::io_context& ioc;
    Options options;
    LineLog& log;
    tcp::acceptor acceptor;
    std::unique_ptr<ssl::context> tls;  // set when the server speaks TLS
    bool stopping = false;
    // The region move is announced once per server, to the first session that binds, and not once
    // per tunnel.
    bool moveAnnounced = false;
    std::string idPrefix;
    std::uint64_t requestCount = 0;
    std::uint64_t connectionCount = 0;
    // Sockets currently served as plain HTTP or HTTPS, kept so that Stop can close them. A socket
    // leaves the set before its transport is handed to a tunnel session or destroyed.
    std::unordered_set<tcp::socket*> publicSockets;
    // Sessions whose WebSocket handshake succeeded. The pointers do not own anything: Run inserts
    // its session and erases it again before giving up its own reference.
    std::unordered_set<TunnelSession*> sessions;
    // Keyed by the lowered subdomain. Entries stay after their last connection leaves, so the
    // bodies remembered for a tunnel survive its reconnections.
    std::unordered_map<std::string, std::unique_ptr<Tunnel>> tunnels;
    // Points into the frames of suspended Forward coroutines. Forward erases its entry as soon as
    // it resumes, before the PendingRequest is destroyed.
    std::unordered_map<std::string, PendingRequest*> pending;
};

namespace {

/// One WebSocket tunnel connection: a reader and one writer draining the send queue.
class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
  public:
    TunnelSession(Server::State& state, std::unique_ptr<net::Transport> transport, std::string id)
        : state_(state),
          transport_(std::move(transport)),
          ws_(*transport_),
          id_(std::move(id)),
          signal_(ws_.get_executor()) {}

    static asio::awaitable<void> Run(std::shared_ptr<TunnelSession> self,
                                     http::request<http::string_body> upgrade);

    /// Queues frames to be written in order, with no other frame between them. False when the
    /// connection is closed.
    bool Send(std::vector<std::string> frames, bool binary) {
        // True means only that the frames were queued; a later write failure is not reported back
        // here. Forward depends on false to answer at once instead of waiting for the timeout.
        if (closed_) return false;
        for (auto& f : frames) queue_.push_back(Frame{std::move(f), binary});
        // Wakes WriteLoop if it sleeps on an empty queue. If it is in the middle of a write there
        // is nothing to cancel, and it finds the new frames on its next pass.
        signal_.cancel();
        return true;
    }
    // Sends one JSON text frame. The result of Send is ignored, so on a closed connection the
    // message is simply dropped.
    void SendMessage(const protocol::Message& message) {
        std::vector<std::string> frames(1);
        protocol::AppendMessageJson(message, frames[0]);
        Send(std::move(frames), false);
    }
    void Close() {
        // Set before the transport is closed, so that the read and write errors this causes count
        // as expected and stay out of the log. The failing read then lets Run do the cleanup.
        closed_ = true;
        signal_.cancel();
        ws_.next_layer().Close();
    }

    const std::string& id() const { return id_; }
    // Null until Bind succeeds and again after Unbind; handlers must allow for an unbound session.
    Tunnel* tunnel = nullptr;

  private:
    struct Frame {
        std::string data;
        bool binary = false;
    };

    // Static, with the session passed as a shared_ptr, because the coroutine frame then keeps the
    // session alive even if the reader finishes first.
    static asio::awaitable<void> WriteLoop(std::shared_ptr<TunnelSession> self);
    asio::awaitable<void> ReadLoop();
    void OnText(std::string_view text);
    void OnBinary(std::string_view bytes);
    void OnDropped(const protocol::ChunkAssembler::Dropped& dropped);

    Server::State& state_;
    // The stream that came in (TLS already set up on it when the server speaks TLS).
    std::unique_ptr<net::Transport> transport_;
    // Holds only a reference to the transport, so transport_ must stay declared before it: members
    // are built in order of declaration and destroyed in reverse.
    websocket::stream<net::Transport&> ws_;
    std::string id_;
    // Never meant to expire: it works as a condition variable that Send and Close trigger by
    // cancelling it.
    asio::steady_timer signal_;
    // A WebSocket stream allows one message write at a time, so senders append here and WriteLoop
    // alone writes.
    std::deque<Frame> queue_;
    bool closed_ = false;
    // Each connection joins its own chunks, so pieces of one answer must arrive on the same
    // connection.
    protocol::ChunkAssembler assembler_;
};

// Owns the session's life from handshake to cleanup. The shared_ptr parameter sits in the
// coroutine frame, so the session survives its removal from the tunnel's connection list during
// Unbind.
asio::awaitable<void> TunnelSession::Run(std::shared_ptr<TunnelSession> self,
                                         http::request<http::string_body> upgrade) {
    auto& ws = self->ws_;
    // Options are set before async_accept because the decorator has to act on the handshake
    // response and the limits have to hold from the first message.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tarnix-devserver"); }));
    ws.read_message_max(kTunnelReadLimit);
    // One frame per message: the peer reads whole messages anyway, and fragments cost writes.
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(upgrade, kUse);
    if (ec) {
        self->state_.log.Linef("connection {}: handshake failed: {}", self->id_, ec.message());
        co_return;
    }
    self->state_.sessions.insert(self.get());
    // Reading and writing run as separate coroutines, so a slow write to the peer does not stop
    // answers from being read.
    asio::co_spawn(ws.get_executor(), WriteLoop(self), [](std::exception_ptr e) { LogEscaped(e); });
    co_await self->ReadLoop();
    // The reader has ended, so the writer must end too: closed_ stops its loop and the cancel
    // wakes it if it is idle. Unbind comes last and answers the requests still waiting on this
    // connection.
    self->closed_ = true;
    self->signal_.cancel();
    self->state_.sessions.erase(self.get());
    self->state_.Unbind(*self);
}

asio::awaitable<void> TunnelSession::WriteLoop(std::shared_ptr<TunnelSession> self) {
    while (!self->closed_) {
        if (self->queue_.empty()) {
            // The far-off expiry means only a cancel ends the wait. Nothing suspends between the
            // check for an empty queue and the wait, so a Send cannot slip in unnoticed.
            self->signal_.expires_at(Clock::time_point::max());
            co_await self->signal_.async_wait(kUse);
            continue;
        }
        // Several small frames waiting (forwarded requests under load) are collected by the
        // transport and leave in one system call; a lone or large frame goes out at once.
        net::Transport& transport = self->ws_.next_layer();
        boost::system::error_code ec;
        bool corked = false;
        // Three small frames in the queue are corked, written into the transport one after another
        // and flushed together. A small frame followed by a large one ends the batch after the
        // first; the large one then goes out uncorked on the next outer pass.
        while (!self->queue_.empty() && !ec) {
            const bool small = self->queue_.front().data.size() <= kCorkItemLimit;
            // Stops collecting before a large frame, or once enough bytes are held, so that a
            // steady stream of small frames cannot put off the flush forever.
            if (corked && (!small || transport.Pending() >= kCorkFlushThreshold)) break;
            if (!corked && small && self->queue_.size() > 1) {
                transport.Cork();
                corked = true;
            }
            // Moved into a local because asio::buffer only points at the data, which has to live
            // until the write completes.
            Frame frame = std::move(self->queue_.front());
            self->queue_.pop_front();
            // Text or binary is a setting of the stream, so it is set again for each frame before
            // its write.
            self->ws_.binary(frame.binary);
            std::tie(ec, std::ignore) =
                co_await self->ws_.async_write(asio::buffer(frame.data), kUse);
            if (!corked) break;
        }
        if (corked) {
            // Uncorked even after a failed write, but flushed only if the writes succeeded, which
            // keeps the first error for the log below.
            transport.Uncork();
            if (!ec) ec = co_await transport.Flush();
        }
        if (ec) {
            // If closed_ is already set, the failure follows from a deliberate close or from the
            // reader ending, and is not worth a log line.
            if (!self->closed_) {
                self->state_.log.Linef("connection {}: write failed: {}", self->id_, ec.message());
            }
            self->Close();
        }
    }
}

// Returns on the first read error, whatever its kind; Run treats the return as the end of the
// connection.
asio::awaitable<void> TunnelSession::ReadLoop() {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws_.async_read(buffer, kUse);
        if (ec) {
            // A client that goes away without a closing handshake is an ordinary end here.
            const bool ordinary = ec == websocket::error::closed || ec == asio::error::eof ||
                                  ec == asio::error::not_connected ||
                                  ec == asio::error::connection_reset;
            if (!closed_ && !ordinary) {
                state_.log.Linef("connection {}: read failed: {}", id_, ec.message());
            }
            co_return;
        }
        const auto data = buffer.cdata();
        // A view into the read buffer. The handlers run to completion before the consume below,
        // and must not keep the view beyond that.
        const std::string_view view(static_cast<const char*>(data.data()), data.size());
        if (ws_.got_text()) {
            OnText(view);
        } else {
            OnBinary(view);
        }
        buffer.consume(buffer.size());
    }
}

// Dispatches a JSON message by its type. An undecodable or unknown message is logged and skipped,
// and the connection stays open.
void TunnelSession::OnText(std::string_view text) {
    auto decoded = protocol::UnmarshalMessage(text);
    if (!decoded) {
        state_.log.Linef("connection {}: undecodable message: {}", id_, decoded.error().message());
        return;
    }
    auto& message = *decoded;
    const std::string& type = message.Type;
    const std::string_view name = tunnel ? std::string_view(tunnel->subdomain) : "(unbound)";
    if (type == "tunnel_request") {
        state_.Bind(*this, message);
    } else if (type == "ping") {
        protocol::Message pong;
        pong.Type = "pong";
        pong.Region = state_.options.region;
        SendMessage(pong);
    } else if (type == "tunnel_pause" || type == "tunnel_resume") {
        state_.log.Linef("tunnel {}: {} from connection {}", name, type, id_);
    } else if (type == "cache_cleanup") {
        // The memory belongs to the tunnel, so this also forgets bodies sent over its other
        // connections.
        if (tunnel) tunnel->bodies.Clear();
        state_.log.Linef("tunnel {}: cache_cleanup from connection {}", name, id_);
    } else if (type == "http_response" || type == "http_response_start" ||
               type == "http_response_chunk" || type == "http_response_end") {
        // The message is moved away here, so type, which refers into it, must not be used after
        // this call.
        state_.OnJsonResponse(*this, std::move(message));
    } else {
        state_.log.Linef("connection {}: unknown message type: {}", id_, type);
    }
}

// Takes either one chunk of a split answer or a complete answer. Bytes that IsChunk does not
// accept are decoded as a complete answer.
void TunnelSession::OnBinary(std::string_view bytes) {
    auto chunk = protocol::DecodeChunkedMessage(bytes);
    // A placeholder that lets both branches assign the result; each path that reaches the check
    // below has replaced it.
    Result<protocol::Message> response = Error("no response");
    if (protocol::IsChunk(chunk)) {
        auto added = assembler_.AddChunk(*chunk);
        if (!added) {
            state_.log.Linef("connection {}: chunk assembly error: {}", id_,
                             added.error().message());
            return;
        }
        // Handled before the test for completeness, because adding one chunk can make the
        // assembler give up other sequences while its own is still unfinished.
        for (const auto& dropped : added->dropped) OnDropped(dropped);
        if (!added->complete) return;
        if (added->messageType != "http_response") {
            state_.log.Linef("connection {}: unknown chunked message type: {}", id_,
                             added->messageType);
            return;
        }
        response = protocol::DecodeHttpResponseMessage(added->data);
    } else {
        response = protocol::DecodeHttpResponseMessage(bytes);
    }
    if (!response) {
        state_.log.Linef("connection {}: undecodable response: {}", id_,
                         response.error().message());
        return;
    }
    state_.OnBinaryResponse(*this, std::move(*response));
}

// An answer given up while its pieces were joined would leave its request waiting for the
// response timeout: it is answered at once instead, as soon as its identifier is known.
void TunnelSession::OnDropped(const protocol::ChunkAssembler::Dropped& dropped) {
    const std::string& id = dropped.head.id;
    // The late flag affects only the log; the waiting request is still answered below when its
    // identifier is known.
    if (!dropped.late) {
        state_.log.Linef(
            "connection {}: chunk sequence {} of {} dropped: {} ({} of {} pieces held, {} bytes)",
            id_, dropped.sequenceId, id.empty() ? std::string("an unknown request") : id,
            dropped.reason, dropped.pieces, dropped.totalChunks, dropped.bytes);
    }
    // Without an identifier there is no request to answer, and chunks of another message type
    // answer none.
    if (dropped.messageType != "http_response" || id.empty()) return;
    PendingRequest* waiting = state_.FindPending(*this, id);
    if (!waiting) return;
    state_.Complete(
        *waiting,
        TextResponse(502, dropped.bound == protocol::AssemblyBound::Bytes
                              ? fmt::format("the tunnel's answer is too large: this server joins "
                                            "at most {} MiB of answers per tunnel connection",
                                            dropped.limit >> 20)
                              : fmt::format("too many answers in pieces at once: this server "
                                            "joins at most {} per tunnel connection",
                                            dropped.limit)));
}

/// Where a JSON-mode body value goes: decoded pieces are appended; false when there is none.
bool AppendJsonBody(const protocol::BodyValue& body, std::string& out) {
    if (auto* text = std::get_if<protocol::Text>(&body)) {
        AppendJsonBodyPiece(text->value, out);
        return true;
    }
    if (auto* bytes = std::get_if<protocol::Bytes>(&body)) {
        out.append(bytes->value);
        return true;
    }
    // A raw JSON value counts as a body only if it is a string. Null, numbers and objects fall
    // through to false, as if no body had been sent.
    if (auto* json = std::get_if<boost::json::value>(&body); json && json->is_string()) {
        AppendJsonBodyPiece(json->get_string(), out);
        return true;
    }
    return false;
}

// HTTP status codes have three digits. This also turns away 0 and negative values before the casts
// to unsigned.
bool ValidStatus(std::int64_t status) { return status >= 100 && status <= 999; }

/// The length a HEAD answer announces: the local server's own Content-Length, since the body
/// that would tell it never comes.
std::size_t HeadContentLength(const std::vector<Field>& fields, std::size_t bodySize) {
    for (const auto& [name, value] : fields) {
        if (!beast::iequals(name, "Content-Length")) continue;
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The whole value must be a number that fits: 1024 is taken, while 12x or an overflowing
        // value is skipped and the search goes on. If nothing fits, the size of the body at hand
        // is used.
        if (ec == std::errc() && end == value.data() + value.size()) return length;
    }
    return bodySize;
}

}  // namespace

Server::State::State(asio::io_context& context, Options opts, LineLog& lineLog)
    : ioc(context), options(std::move(opts)), log(lineLog), acceptor(context) {
    std::random_device rd;
    // Pads the random 32-bit number to eight hex digits, so 42 gives 0000002a. Request and
    // connection identifiers both start with it.
    idPrefix = fmt::format("{:08x}", rd());
}

// Gives each connection its own coroutine, so that a slow client does not hold up the next accept.
// Closing the acceptor in Stop aborts the pending accept and ends the loop; other errors are
// logged and accepting goes on.
asio::awaitable<void> Server::State::AcceptLoop() {
    while (!stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(kUse);
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted) co_return;
            log.Linef("accept failed: {}", ec.message());
            continue;
        }
        asio::co_spawn(ioc, ServeConnection(std::move(socket)),
                       [](std::exception_ptr e) { LogEscaped(e); });
    }
}

bool Server::State::Authorized(const http::fields& fields) const {
    // An empty token turns the check off.
    if (options.token.empty()) return true;
    const auto value = fields[http::field::authorization];
    // The 7 is the length of "Bearer " with its space: for the token abc the header must be
    // exactly 10 characters long. The length and prefix tests come first, so substr(7) stays
    // within range.
    return value.size() == options.token.size() + 7 && value.starts_with("Bearer ") &&
           value.substr(7) == options.token;
}

// Describes a tunnel from the server's options alone. The subdomain is echoed and not looked up,
// so the call succeeds for a name that is not connected.
PublicResponse Server::State::ApiRecord(std::string_view subdomain) const {
    protocol::ApiResult result;
    result.Success = true;
    auto& record = result.Data;
    record.Subdomain = std::string(subdomain);
    record.Region = options.region;
    record.AuthType.value = options.authType;
    record.BasicAuthUsername = options.basicUser;
    record.BasicAuthPassword = options.basicPassword;
    record.Enabled = true;
    record.Paused = false;
    record.InspectPort = options.inspectPort;
    record.InspectEnabled = options.inspect;
    record.InspectSecret = options.inspectSecret;
    PublicResponse r;
    r.status = 200;
    r.fields.emplace_back("Content-Type", "application/json");
    r.body = std::make_shared<const std::string>(protocol::MarshalApiResult(result));
    return r;
}

// Update objects are small files read whole; this stand-in serves one developer's machine.
PublicResponse Server::State::UpdateObject(std::string_view target) const {
    // No value means that the target does not name an object. That case, an unset directory and an
    // absent file share one 404 answer.
    const std::optional<std::string> object = UpdateObjectPath(target);
    if (options.updateDir.empty() || !object) return TextResponse(404, "no such object");
    const std::filesystem::path file = std::filesystem::path(options.updateDir) / *object;
    std::error_code ec;
    std::ifstream in(file, std::ios::binary);
    // Checked besides the stream because opening a directory for reading can succeed on some
    // platforms. The error_code overload keeps a missing file from throwing.
    if (!std::filesystem::is_regular_file(file, ec) || !in) {
        return TextResponse(404, "no such object");
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    PublicResponse r;
    r.status = 200;
    r.fields.emplace_back("Content-Type", "application/octet-stream");
    r.body = std::make_shared<const std::string>(std::move(bytes).str());
    return r;
}

asio::awaitable<void> Server::State::ServeConnection(tcp::socket accepted) {
    boost::system::error_code ignored;
    accepted.set_option(tcp::no_delay(true), ignored);
    // Kept on the heap so that the socket's address, stored in publicSockets, stays the same when
    // ownership later passes to a tunnel session.
    auto transport = std::make_unique<net::Transport>(accepted.get_executor());
    transport->socket() = std::move(accepted);
    tcp::socket& socket = transport->socket();
    net::Transport& stream = *transport;
    publicSockets.insert(&socket);
    if (tls) {
        auto [ec] = co_await stream.EnableTls(*tls).async_handshake(ssl::stream_base::server, kUse);
        // Stop has already closed the socket and emptied publicSockets, so after a suspension
        // there is nothing left to undo. The same holds for the later checks that return at once.
        if (stopping) co_return;
        if (ec) {
            // What a client that refuses the certificate says shows here ("unknown ca", ...).
            log.Linef("tls handshake failed: {}", ec.message());
            publicSockets.erase(&socket);
            socket.close(ignored);
            co_return;
        }
    }
    // Lives across requests on purpose: bytes read past the end of one request are the start of
    // the next on a keep-alive connection.
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);
    std::string head;
    for (;;) {
        // A parser handles a single message, so each request gets a new one. Only the header is
        // read at first, which lets an upgrade or a 100-continue be dealt with before any body.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUse);
        if (stopping) co_return;
        if (ec) {
            // Malformed input gets a 400 before the connection closes. A client that left between
            // requests or partway through a head, or a socket error, gets no answer.
            if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                head.clear();
                AppendResponseHead(400, {}, 0, true, head);
                co_await asio::async_write(stream, asio::buffer(head), kUse);
            }
            break;
        }
        const auto start = Clock::now();
        auto& header = parser.get();
        const std::string_view path = PathOf(header.target());
        if (path == kConnectPath && websocket::is_upgrade(header)) {
            if (!Authorized(header)) {
                head.clear();
                AppendResponseHead(401, {}, 0, true, head);
                co_await asio::async_write(stream, asio::buffer(head), kUse);
                log.Linef("GET {} 401 0 bytes (tunnel refused)", header.target());
                break;
            }
            // From here the session closes the transport. Leaving the pointer behind would have
            // Stop use a socket that may be gone.
            publicSockets.erase(&socket);
            auto session = std::make_shared<TunnelSession>(
                *this, std::move(transport), fmt::format("{}-c{}", idPrefix, ++connectionCount));
            asio::co_spawn(ioc, TunnelSession::Run(session, parser.release()),
                           [](std::exception_ptr e) { LogEscaped(e); });
            co_return;
        }
        if (!parser.is_done()) {
            const auto expect = header[http::field::expect];
            // Such a client holds its body back until it is told to go on, so reading without this
            // reply could stall.
            if (beast::iequals(expect, "100-continue")) {
                co_await asio::async_write(
                    stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kUse);
            }
            auto [bodyEc, bodyBytes] = co_await http::async_read(stream, buffer, parser, kUse);
            if (stopping || bodyEc) break;
        }
        auto request = parser.release();
        const bool keepAlive = request.keep_alive();
        const bool headOnly = request.method() == http::verb::head;
        // Copied because Forward takes the request by move, while the log line after the answer
        // still needs both.
        std::string method(request.method_string());
        std::string target(request.target());

        PublicResponse response;
        const std::string_view requestPath = PathOf(target);
        // "/-.-/api/tunnels/demo" is answered here with demo as the subdomain. An empty name, a
        // further slash as in demo/x, or a method other than GET falls through to the tunnel.
        if (requestPath.starts_with(kApiPrefix) && request.method() == http::verb::get &&
            requestPath.size() > kApiPrefix.size() &&
            requestPath.find('/', kApiPrefix.size()) == std::string_view::npos) {
            response = Authorized(request)
                           ? ApiRecord(requestPath.substr(kApiPrefix.size()))
                           : TextResponse(401, "unauthorized: a valid bearer token is required");
        } else if (requestPath.starts_with(kUpdatePrefix) &&
                   (request.method() == http::verb::get || headOnly)) {
            response = UpdateObject(target);
        } else {
            response = co_await Forward(std::move(request));
            if (stopping) co_return;
        }

        const std::size_t size = response.body ? response.body->size() : 0;
        head.clear();
        AppendResponseHead(response.status, response.fields,
                           headOnly ? HeadContentLength(response.fields, size) : size, !keepAlive,
                           head);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
        // The second buffer stays empty for HEAD and for statuses that may not carry content;
        // sending bytes there would be read by the client as the start of the next answer.
        if (size > 0 && !headOnly && StatusAllowsContent(response.status)) {
            buffers[1] = asio::buffer(*response.body);
        }
        auto [writeEc, written] = co_await asio::async_write(stream, buffers, kUse);
        if (stopping) co_return;
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        // Logged even when the write failed, since writeEc is looked at only afterwards.
        log.Linef("{} {} {} {} bytes {:.2f} ms", method, target, response.status, size,
                  took.count());
        if (writeEc || !keepAlive) break;
    }
    // Taken out of the set before the transport is destroyed at the end of this coroutine, or Stop
    // would follow a dangling pointer.
    publicSockets.erase(&socket);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Prefers the live tunnel named by the host. Failing that, a single live tunnel takes the request
// under any name, so with only demo connected, a request to localhost reaches demo. Sets why only
// when it returns null.
Tunnel* Server::State::PickTunnel(std::string_view host, std::string& why) {
    const std::string label = HostLabel(host);
    // Entries outlive their connections, so finding a name is not enough: the tunnel must have a
    // connection, which also keeps the modulo in Forward from dividing by zero.
    if (auto it = tunnels.find(label); it != tunnels.end() && !it->second->connections.empty()) {
        return it->second.get();
    }
    Tunnel* only = nullptr;
    int live = 0;
    for (auto& [key, tunnel] : tunnels) {
        if (!tunnel->connections.empty()) {
            ++live;
            only = tunnel.get();
        }
    }
    if (live == 1) return only;
    why = live == 0 ? std::string("no tunnel connected")
                    : fmt::format("no tunnel named {} is connected", label);
    return nullptr;
}

// Encodes a request, sends it over one connection of the tunnel and suspends until it is answered.
// Encoding and size errors return before anything is queued or registered, so they need no
// cleanup.
asio::awaitable<PublicResponse> Server::State::Forward(http::request<http::string_body> request) {
    std::string why;
    Tunnel* tunnel = PickTunnel(request[http::field::host], why);
    if (!tunnel) co_return TextResponse(502, why);
    // Round robin: with three connections, counts 0, 1, 2 and 3 pick connections 0, 1, 2 and 0.
    // The copied shared_ptr keeps the session alive throughout the wait.
    auto session = tunnel->connections[tunnel->next++ % tunnel->connections.size()];

    protocol::Message message;
    message.Type = "http_request";
    message.ID = NextId();
    message.Method = std::string(request.method_string());
    message.RequestPath = std::string(request.target());
    for (const auto& field : request) {
        const auto name = field.name_string();
        // Hop-by-hop fields concern only the connection between the public client and this server,
        // so they are not passed on.
        if (IsHopByHopField(name)) continue;
        std::string value(field.value());
        auto [it, inserted] = message.Headers.try_emplace(std::string(name));
        if (inserted) {
            // JSON mode sends a field that occurs once as a plain string; binary mode uses a list
            // from the start. A repeated field turns a string into a list of two, and later
            // repeats are appended.
            if (options.json) {
                it->second = std::move(value);
            } else {
                it->second = std::vector<std::string>{std::move(value)};
            }
        } else if (auto* single = std::get_if<std::string>(&it->second)) {
            it->second = std::vector<std::string>{std::move(*single), std::move(value)};
        } else {
            std::get<std::vector<std::string>>(it->second).push_back(std::move(value));
        }
    }

    std::vector<std::string> frames;
    if (options.json) {
        // A JSON string holds UTF-8 text only: other bytes would arrive as U+FFFD.
        if (!base::IsValidUtf8(request.body())) {
            co_return TextResponse(415,
                                   "request body is not UTF-8 text: a JSON-mode tunnel "
                                   "carries request bodies as JSON strings, which hold "
                                   "UTF-8 text only");
        }
        message.Body = protocol::Text{std::move(request.body())};
        frames.emplace_back();
        frames[0].reserve(std::get<protocol::Text>(message.Body).value.size() + 1024);
        protocol::AppendMessageJson(message, frames[0]);
        // Measured after encoding because escaping makes text grow: a 3 MiB body of double quotes
        // takes 6 MiB and is refused. This mode has no splitting to fall back on.
        if (frames[0].size() > kClientReadLimit) {
            co_return TextResponse(413, fmt::format("request too large for a JSON-mode tunnel: "
                                                    "{} bytes encoded, at most {} go in a message",
                                                    frames[0].size(), kClientReadLimit));
        }
    } else {
        message.Body = protocol::Bytes{std::move(request.body())};
        auto encoded = protocol::EncodeHttpForwardMessage(message);
        message.Body = protocol::Bytes{};  // a large upload is held encoded only
        if (!encoded) {
            co_return TextResponse(
                502, fmt::format("cannot encode the request: {}", encoded.error().message()));
        }
        // A large message is cut into chunks, one frame each. They go to Send in a single call, so
        // no other frame lands between them.
        if (!protocol::ShouldChunk(encoded->size())) {
            frames.push_back(std::move(*encoded));
        } else {
            auto chunks = protocol::CreateChunks(*encoded, "http_request");
            if (!chunks) {
                co_return TextResponse(
                    502, fmt::format("cannot chunk the request: {}", chunks.error().message()));
            }
            for (const auto& chunk : *chunks) {
                auto& frame = frames.emplace_back();
                // Leaves room for what the encoding adds around the data, to avoid growing the
                // string again.
                frame.reserve(chunk.data.size() + 128);
                if (auto appended = protocol::AppendChunkedMessage(chunk, frame); !appended) {
                    co_return TextResponse(502, fmt::format("cannot encode a request chunk: {}",
                                                            appended.error().message()));
                }
            }
        }
    }

    PendingRequest waiting(ioc.get_executor());
    waiting.id = message.ID;
    waiting.tunnel = tunnel;
    waiting.session = session.get();
    // Registered before sending, so that the entry is in place by the time an answer can be read.
    // Nothing suspends between here and the wait.
    pending.emplace(waiting.id, &waiting);
    if (!session->Send(std::move(frames), !options.json)) {
        Complete(waiting, TextResponse(502, "the tunnel connection is closed"));
    }
    // A failed Send has already completed the request. Its cancel found no wait to end, so waiting
    // now would last the full timeout.
    if (!waiting.done) {
        waiting.wake.expires_after(options.responseTimeout);
        co_await waiting.wake.async_wait(kUse);
    }
    // Must happen before this frame ends, because the index holds a pointer to a local variable.
    // An answer arriving later is logged as unknown.
    pending.erase(waiting.id);
    // Tests done and not the timer's result, so an answer that came just as the timer ran out is
    // still delivered.
    if (!waiting.done) {
        co_return TextResponse(
            504,
            fmt::format(
                "no response from the tunnel within {} seconds",
                std::chrono::duration_cast<std::chrono::seconds>(options.responseTimeout).count()));
    }
    co_return std::move(waiting.response);
}

// Attaches a session to its tunnel, creating the tunnel on first use. The client is then sent
// connection_established, tunnel_created and, at most once per server, the notice of a region
// move, in that order.
void Server::State::Bind(TunnelSession& session, const protocol::Message& request) {
    if (request.Subdomain.empty()) {
        protocol::Message error;
        error.Type = "tunnel_error";
        error.Error = "subdomain is required";
        session.SendMessage(error);
        return;
    }
    // A session that asks again moves to the new tunnel; without this it could be listed twice.
    // Requests still waiting on it are answered with 502.
    Unbind(session);
    // Goes through the same function as the host in PickTunnel, so that both arrive at the same
    // key.
    std::string key = HostLabel(request.Subdomain + ".");
    auto& tunnel = tunnels[key];
    if (!tunnel) {
        // Created only the first time a name is seen. A reconnecting client finds the old entry
        // with its remembered bodies.
        tunnel = std::make_unique<Tunnel>();
        tunnel->subdomain = request.Subdomain;
    }
    tunnel->connections.push_back(session.shared_from_this());
    session.tunnel = tunnel.get();

    protocol::Message established;
    established.Type = "connection_established";
    established.ConnectionID = session.id();
    established.ClientIP = "127.0.0.1";
    established.Region = options.region;
    session.SendMessage(established);
    protocol::Message created;
    created.Type = "tunnel_created";
    created.Subdomain = request.Subdomain;
    session.SendMessage(created);
    log.Linef("tunnel {}: connection {} established (local port {}, {} connected)",
              tunnel->subdomain, session.id(), request.LocalPort, tunnel->connections.size());
    if (!options.moveRegion.empty() && !moveAnnounced) {
        moveAnnounced = true;
        protocol::Message moved;
        moved.Type = "pong";
        moved.Region = options.moveRegion;
        session.SendMessage(moved);
        log.Linef("tunnel {}: told connection {} the tunnel moved to region {}", tunnel->subdomain,
                  session.id(), options.moveRegion);
    }
}

// Does nothing for an unbound session, so Bind and Run can both call it freely. The caller must
// hold a reference to the session, since the one in the list may be the last other one.
void Server::State::Unbind(TunnelSession& session) {
    Tunnel* tunnel = session.tunnel;
    if (!tunnel) return;
    session.tunnel = nullptr;
    auto& list = tunnel->connections;
    std::erase_if(list, [&](const auto& s) { return s.get() == &session; });
    log.Linef("tunnel {}: connection {} closed ({} connected)", tunnel->subdomain, session.id(),
              list.size());
    // Answers come back on the connection the request went out on; none will come now.
    for (auto& [id, waiting] : pending) {
        if (waiting->session == &session && !waiting->done) {
            // Safe inside the loop because Complete leaves the index alone: the cancelled timer
            // resumes Forward later, and only then is the entry erased.
            Complete(*waiting, TextResponse(502, "the tunnel connection closed before answering"));
        }
    }
}

// Returns null, after logging, for an identifier that is unknown, already answered or owned by
// another tunnel. The test compares tunnels and not connections, so an answer may come over
// another connection of the same tunnel.
PendingRequest* Server::State::FindPending(const TunnelSession& session, const std::string& id) {
    auto it = pending.find(id);
    if (it == pending.end() || it->second->done || it->second->tunnel != session.tunnel) {
        log.Linef("connection {}: response to unknown request {}", session.id(), id);
        return nullptr;
    }
    return it->second;
}

// Completes a request from one whole binary answer. An unusable status becomes a 502, and a body
// that is neither bytes nor text leaves the response without one.
void Server::State::OnBinaryResponse(const TunnelSession& session, protocol::Message response) {
    PendingRequest* waiting = FindPending(session, response.ID);
    if (!waiting) return;
    if (!ValidStatus(response.StatusCode)) {
        Complete(*waiting, TextResponse(502, fmt::format("the tunnel answered with status {}",
                                                         response.StatusCode)));
        return;
    }
    PublicResponse r;
    r.status = static_cast<unsigned>(response.StatusCode);
    for (const auto& [name, value] : response.Headers) AppendFields(name, value, r.fields);
    if (auto* bytes = std::get_if<protocol::Bytes>(&response.Body)) {
        r.body = std::make_shared<const std::string>(std::move(bytes->value));
    } else if (auto* text = std::get_if<protocol::Text>(&response.Body)) {
        r.body = std::make_shared<const std::string>(std::move(text->value));
    }
    Complete(*waiting, std::move(r));
}

// Gathers a JSON answer in the PendingRequest. A start message stores status and headers, chunks
// add body pieces, and the end message completes the request; a plain http_response does it all in
// one step.
void Server::State::OnJsonResponse(const TunnelSession& session, protocol::Message response) {
    PendingRequest* waiting = FindPending(session, response.ID);
    if (!waiting) return;
    auto& w = *waiting;
    const std::string& type = response.Type;
    if (type == "http_response_start") {
        w.started = true;
        w.status = response.StatusCode;
        w.headers = std::move(response.Headers);
        // The append stands first because || skips its right side once the left is true: the other
        // way round, pieces after the first would be lost. The same order is kept below.
        w.sawBody = AppendJsonBody(response.Body, w.joined) || w.sawBody;
        return;
    }
    if (type == "http_response_chunk") {
        w.sawBody = AppendJsonBody(response.Body, w.joined) || w.sawBody;
        return;
    }
    // "http_response_end", or a whole "http_response"
    if (!w.started) {
        w.status = response.StatusCode;
        w.headers = std::move(response.Headers);
    } else if (response.StatusCode > 0) {
        w.status = response.StatusCode;
    }
    w.sawBody = AppendJsonBody(response.Body, w.joined) || w.sawBody;
    if (!ValidStatus(w.status)) {
        Complete(w, TextResponse(502, fmt::format("the tunnel answered with status {}", w.status)));
        return;
    }

    std::shared_ptr<const std::string> body;
    if (!w.sawBody && !response.BodyHash.empty()) {
        // The client leaves out a body it has sent under this hash before.
        body = w.tunnel->bodies.Find(response.BodyHash);
        // The size must agree as well as the hash. A mismatch is answered with 502 rather than
        // with a wrong body.
        if (!body || static_cast<std::int64_t>(body->size()) != response.BodySize) {
            Complete(w, TextResponse(502, fmt::format("the tunnel sent the body hash {} without "
                                                      "a body, and no body is known under it",
                                                      response.BodyHash)));
            return;
        }
    } else {
        // The finished body is what gets remembered, so a later answer that carries only the hash
        // can use it as it is. Response and memory share one string, and eviction does not disturb
        // an answer being written.
        body = std::make_shared<const std::string>(FinishJsonBody(std::move(w.joined), w.headers));
        if (!response.BodyHash.empty()) w.tunnel->bodies.Remember(response.BodyHash, body);
    }
    PublicResponse r;
    r.status = static_cast<unsigned>(w.status);
    for (const auto& [name, value] : w.headers) AppendFields(name, value, r.fields);
    r.body = std::move(body);
    Complete(w, std::move(r));
}

// Stores the answer and wakes Forward. It neither erases the index entry nor resumes the coroutine
// directly, so callers may go on iterating over pending.
void Server::State::Complete(PendingRequest& waiting, PublicResponse response) {
    waiting.done = true;
    waiting.response = std::move(response);
    waiting.wake.cancel();
}

void Server::State::Stop() {
    if (stopping) return;
    // Set before anything is closed, so that coroutines woken by the closing see it and end
    // quietly. It also makes a second call do nothing.
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto* socket : publicSockets) socket->close(ignored);
    // Coroutines that return on seeing stopping do not erase their own socket, so the set is
    // emptied here for them.
    publicSockets.clear();
    for (auto* session : sessions) session->Close();
    for (auto& [id, waiting] : pending) {
        // Wakes the waiting Forward coroutines, which would otherwise sleep on until the response
        // timeout.
        if (!waiting->done) Complete(*waiting, TextResponse(503, "the server is stopping"));
    }
}

Server::Server(asio::io_context& ioc, Options options, LineLog& log)
    : state_(std::make_unique<State>(ioc, std::move(options), log)) {}

// Defined here, where State is a complete type, as unique_ptr needs that to delete it.
Server::~Server() = default;

// Leaves the server on plain HTTP when neither a certificate nor a key is configured. Call it
// before Start, because each connection checks for the context when it begins.
Result<void> Server::LoadTls() {
    const Options& o = state_->options;
    if (o.tlsCert.empty() && o.tlsKey.empty()) return {};
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(
        ssl::context::default_workarounds | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1, ec);
    context->use_certificate_chain_file(o.tlsCert, ec);
    if (ec) {
        return Error(fmt::format("cannot use the TLS certificate {}: {}", o.tlsCert, ec.message()));
    }
    context->use_private_key_file(o.tlsKey, ssl::context::pem, ec);
    // Makes sure that the key belongs to the certificate, so a mismatched pair fails at startup
    // and not in each handshake. OpenSSL reports the reason through its error queue.
    if (!ec && SSL_CTX_check_private_key(context->native_handle()) != 1) {
        ec = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                       asio::error::get_ssl_category());
    }
    if (ec) {
        return Error(fmt::format("cannot use the TLS key {}: {}", o.tlsKey, ec.message()));
    }
    // Stored only after the checks have passed, so a failed load leaves no half-configured context
    // behind.
    state_->tls = std::move(context);
    return {};
}

boost::system::error_code ListenOnLoopback(tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind again while connections of the previous one linger in
    // TIME_WAIT. Each step runs only if the earlier ones succeeded, so the first error is the one
    // returned.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Releases the socket after a failure, so that a later attempt can open the acceptor again.
    if (ec) acceptor.close();
    return ec;
}

boost::system::error_code Server::Listen() {
    return ListenOnLoopback(state_->acceptor, state_->options.port);
}

// With a configured port of 0 the system chooses one, and this reports it after Listen. Without a
// bound socket the error is swallowed and the result is 0.
std::uint16_t Server::Port() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

// Needs a successful Listen first, as accepting on a closed acceptor only yields errors. Nothing
// runs until the io_context does.
void Server::Start() {
    asio::co_spawn(state_->ioc, state_->AcceptLoop(), [](std::exception_ptr e) { LogEscaped(e); });
}

void Server::Stop() { state_->Stop(); }

}  // namespace tarnix::devserver
