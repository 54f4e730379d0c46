#include "tunnel/connection.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <variant>

#include "base/ascii.hpp"
#include "log/log.hpp"
#include "protocol/binary.hpp"
#include "tunnel/link.hpp"
#include "tunnel/ws_errors.hpp"

namespace tarnix::tunnel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Keep-alive probes as standard dialers set them: after 15 s idle, then every 15 s, so that a
// link that died without a word ends the read and the supervisor dials again.
constexpr int kKeepAliveSeconds = 15;
constexpr std::size_t kSizeLogThreshold = 1048576;
constexpr std::size_t kMaskBufferSize = 64 * 1024;
constexpr auto kDefaultPingInterval = std::chrono::seconds(30);
// A pong normally comes within a round trip; 15 s allows for a service or a path that is slow
// for a while, and keeps a dead link from going unnoticed for more than 45 s after it died.
constexpr auto kMaxPongWait = std::chrono::seconds(15);

bool IsResponseType(std::string_view type) {
    return type == "http_response" || type == "http_response_start" ||
           type == "http_response_chunk" || type == "http_response_end";
}

using base::AsciiLowered;

// Where and how to dial, taken from the connect address.
struct Endpoint {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string hostHeader;  // as written in the address, port included when given
    std::string target;      // path and query
    bool hostIsAddress = false;
};

Result<Endpoint> ParseEndpoint(const boost::urls::url_view& url) {
    std::string scheme = AsciiLowered(url.scheme());
    if ((scheme != "ws" && scheme != "wss") || url.has_userinfo()) {
        return Error(std::string(kMalformedURL));
    }
    Endpoint ep;
    ep.tls = scheme == "wss";
    ep.host = url.host_address();
    ep.port = url.has_port() ? std::string(url.port()) : (ep.tls ? "443" : "80");
    ep.hostHeader = url.encoded_host_and_port();
    ep.target = url.encoded_target();
    if (ep.target.empty() || ep.target.front() != '/') ep.target.insert(0, "/");
    error_code ec;
    asio::ip::make_address(ep.host, ec);
    ep.hostIsAddress = !ec;
    return ep;
}

std::string HostPort(const Endpoint& ep) {
    if (ep.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", ep.host, ep.port);
    return fmt::format("{}:{}", ep.host, ep.port);
}

void SetKeepAlive(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int seconds = kKeepAliveSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::string TlsErrorText(const error_code& ec, net::Transport::TlsStream& stream) {
    std::string text = fmt::format("tls: {}", ec.message());
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
    return text;
}

struct DialOutcome {
    Result<void> result;
    std::optional<websocket::response_type> response;  // when the peer answered the upgrade
};

// Dials, secures and upgrades the link's socket. No time limit: the supervisor's cancellation
// (or Close of the link) is what ends a dial that hangs.
asio::awaitable<DialOutcome> Dial(std::shared_ptr<Link> link, Endpoint ep,
                                  std::string authorization) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(ep.host, ep.port, asio::as_tuple(asio::use_awaitable));
    if (rec) {
        co_return DialOutcome{
            Error(fmt::format("dial tcp: lookup {}: {}", ep.host, AsciiLowered(rec.message()))),
            std::nullopt};
    }
    tcp::socket& socket = link->transport().socket();
    auto [cec, connected] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) {
        co_return DialOutcome{Error(fmt::format("dial tcp {}: connect: {}", HostPort(ep),
                                                AsciiLowered(cec.message()))),
                              std::nullopt};
    }
    SetKeepAlive(socket);

    if (ep.tls) {
        // The system's CA store, the peer's name checked against its certificate, SNI for
        // names (not for address literals). OpenSSL checks the name itself rather than a
        // verify callback, so that a mismatch is reported as such ("hostname mismatch") instead
        // of a bare "certificate verify failed".
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        error_code ignored;
        context->set_default_verify_paths(ignored);
        context->set_verify_mode(ssl::verify_peer);
        link->SetTlsContext(context);
        auto& tls = link->transport().EnableTls(*context);
        SSL* handle = tls.native_handle();
        const bool checked =
            ep.hostIsAddress
                ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ep.host.c_str()) == 1
                : (SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS),
                   SSL_set1_host(handle, ep.host.c_str()) == 1 &&
                       SSL_set_tlsext_host_name(handle, ep.host.c_str()) == 1);
        if (!checked) {
            // Never talk to a peer whose name cannot be checked.
            co_return DialOutcome{
                Error(fmt::format("tls: cannot verify the host name {}", ep.host)), std::nullopt};
        }
        auto [hec] = co_await tls.async_handshake(ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
        if (hec) co_return DialOutcome{Error(TlsErrorText(hec, tls)), std::nullopt};
    }

    auto& ws = link->ws();
    ws.read_message_max(kMaxMessageSize);
    // A client masks every frame it sends, copying the payload through this buffer piece by
    // piece; with automatic fragmentation off a frame of any size still leaves as one frame. The
    // buffer lives as long as the link, and a 4 MiB one kept every page a large response had
    // touched resident for good; 64 KiB pieces also stay in the cache while they are masked.
    ws.write_buffer_bytes(kMaskBufferSize);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.set_option(
        websocket::stream_base::decorator([authorization](websocket::request_type& request) {
            request.erase(http::field::user_agent);
            if (!authorization.empty()) request.set(http::field::authorization, authorization);
        }));
    websocket::response_type response;
    auto [wec] = co_await ws.async_handshake(response, ep.hostHeader, ep.target,
                                             asio::as_tuple(asio::use_awaitable));
    if (!wec) co_return DialOutcome{Result<void>{}, std::nullopt};

    std::optional<websocket::response_type> answered;
    if (response.result_int() != 0) answered = std::move(response);
    if (wec == websocket::condition::handshake_failed) {
        co_return DialOutcome{Error(std::string(kBadHandshake), Errc::AuthRefused),
                              std::move(answered)};
    }
    // The WebSocket layer reads the answer's header up to a fixed limit (8 KiB). An answer whose
    // header does not fit is an HTTP answer all the same, and no switch of protocols (that one
    // is short): a refusal, which the supervisor must recognise as one.
    if (wec == http::error::buffer_overflow || wec == http::error::header_limit) {
        log::Errorf("WebSocket upgrade answered with a header too large to read: {}",
                    wec.message());
        co_return DialOutcome{Error(std::string(kBadHandshake), Errc::AuthRefused),
                              std::move(answered)};
    }
    if (wec == asio::error::eof || wec == http::error::end_of_stream ||
        wec == asio::ssl::error::stream_truncated) {
        co_return DialOutcome{Error("websocket handshake: unexpected EOF"), std::move(answered)};
    }
    co_return DialOutcome{
        Error(fmt::format("websocket handshake: {}", AsciiLowered(wec.message()))),
        std::move(answered)};
}

void LogRefusal(const websocket::response_type& response) {
    std::string reason(response.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
    log::Errorf("HTTP Response Status: {} {}", response.result_int(), reason);
    HeaderList fields;
    for (const auto& field : response) {
        fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    log::Errorf("HTTP Response Headers: {}",
                FormatHeadersForLog(fields, {"Set-Cookie", "Authorization"}));
}

// The body's bytes, moved out of the message: a byte sequence, or the characters of a text.
std::shared_ptr<const std::string> TakeBody(protocol::BodyValue& body) {
    if (auto* bytes = std::get_if<protocol::Bytes>(&body)) {
        return std::make_shared<const std::string>(std::move(bytes->value));
    }
    if (auto* text = std::get_if<protocol::Text>(&body)) {
        return std::make_shared<const std::string>(std::move(text->value));
    }
    return std::make_shared<const std::string>();
}

// A binary frame of `prefix`, `length` bytes of `body` from `offset`, and `tail`. Short parts
// are copied into the frame, which costs less than keeping the body and a third buffer.
OutFrame BodyFrame(std::string prefix, const std::shared_ptr<const std::string>& body,
                   std::size_t offset, std::size_t length, std::string tail) {
    constexpr std::size_t kCopyLimit = 16 * 1024;
    OutFrame frame;
    frame.binary = true;
    frame.payload = std::move(prefix);
    if (length <= kCopyLimit) {
        frame.payload.reserve(frame.payload.size() + length + tail.size());
        frame.payload.append(*body, offset, length);
        frame.payload.append(tail);
        return frame;
    }
    frame.body = std::string_view(*body).substr(offset, length);
    frame.tail = std::move(tail);
    frame.owner = body;
    return frame;
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, config::Config config,
                       std::optional<auth::Credentials> credentials)
    : executor_(executor),
      config_(std::move(config)),
      credentials_(std::move(credentials)),
      stopReconnect_(executor) {}

Connection::~Connection() {
    if (conn_) conn_->Shutdown();
}

std::unique_ptr<Connection> NewConnection(asio::any_io_executor executor, config::Config config,
                                          std::optional<auth::Credentials> credentials) {
    return std::make_unique<Connection>(std::move(executor), std::move(config),
                                        std::move(credentials));
}

asio::awaitable<Result<void>> Connection::Connect() {
    const std::string address = config_.ConnectURL;
    auto parsed = boost::urls::parse_uri_reference(address);
    if (!parsed) {
        Error err(fmt::format("parse \"{}\": invalid URL: {}", address, parsed.error().message()));
        log::Errorf("Failed to parse websocket RequestPath: {}", err);
        co_return err;
    }

    std::string authorization;
    HeaderList extra;
    if (credentials_) {
        authorization = credentials_->GetBearerAuthHeader();
        extra.emplace_back("Authorization", authorization);
        log::Infof("WebSocket connecting to {} with Bearer token authentication", address);
    } else {
        log::Infof("WebSocket connecting to {} without authentication", address);
    }
    log::Debugf("Dialing WebSocket RequestPath: {}", address);
    log::Debugf("Request headers: {}", FormatHeadersForLog(extra, {"Authorization"}));

    auto endpoint = ParseEndpoint(*parsed);
    if (!endpoint) {
        log::Errorf("WebSocket dial error: {}", endpoint.error());
        co_return endpoint.error();
    }
    auto link = std::make_shared<Link>(executor_);
    auto outcome = co_await Dial(link, std::move(*endpoint), std::move(authorization));
    if (!outcome.result) {
        link->Shutdown();
        log::Errorf("WebSocket dial error: {}", outcome.result.error());
        if (outcome.response) LogRefusal(*outcome.response);
        co_return outcome.result.error();
    }

    log::Infof("WebSocket connection established successfully");
    link->ws().read_message_max(kMaxMessageSize);
    // The previous socket is replaced; it must not stay open behind the new one.
    if (conn_) conn_->Shutdown();
    conn_ = link;
    link->StartWriter();
    connected_ = true;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::RequestTunnel() {
    protocol::Message message;
    message.Type = "tunnel_request";
    message.Subdomain = config_.Subdomain;
    message.LocalPort = config_.LocalPort;
    co_return co_await WriteMessage(std::move(message));
}

asio::awaitable<Result<void>> Connection::SendPing() {
    protocol::Message message;
    message.Type = "ping";
    co_return co_await WriteMessage(std::move(message));
}

std::chrono::nanoseconds PongDeadline(config::Duration pingInterval) {
    if (pingInterval <= config::Duration::zero()) pingInterval = kDefaultPingInterval;
    return std::min<std::chrono::nanoseconds>(pingInterval, kMaxPongWait);
}

asio::awaitable<PingLoopEnd> Connection::StartPingLoop(std::shared_ptr<Signal> stop) {
    auto interval = std::chrono::duration_cast<asio::steady_timer::duration>(config_.PingInterval);
    if (interval <= asio::steady_timer::duration::zero()) interval = kDefaultPingInterval;
    const auto deadline = std::chrono::duration_cast<asio::steady_timer::duration>(
        PongDeadline(config_.PingInterval));
    // This loop watches the link that is open now; a later Connect brings its own loop.
    const std::shared_ptr<Link> link = conn_;
    asio::steady_timer ticker(executor_);
    auto next = asio::steady_timer::clock_type::now() + interval;
    for (;;) {
        ticker.expires_at(next);
        auto woke = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              stopReconnect_.Wait() || stop->Wait());
        // A stop offer taken, the end signal, or the tick cancelled.
        if (woke.index() != 0 || std::get<0>(std::get<0>(woke))) co_return PingLoopEnd::Stopped;
        if (!IsConnected()) co_return PingLoopEnd::NotConnected;

        // The deadline runs from the moment the ping is handed to the writer. Life is any byte
        // read from then on, or bytes written besides the ping itself: a ping queued behind a
        // large response on a slow but healthy link leaves late, while the response moves.
        const auto pingAt = asio::steady_timer::clock_type::now();
        const std::uint64_t readBefore = link ? link->transport().BytesRead() : 0;
        std::uint64_t writtenBefore = link ? link->transport().BytesWritten() : 0;
        ticker.expires_at(pingAt + deadline);
        auto sent =
            co_await (SendPing() || ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      stopReconnect_.Wait() || stop->Wait());
        if (sent.index() >= 2) co_return PingLoopEnd::Stopped;
        if (sent.index() == 0) {
            const auto& result = std::get<0>(sent);
            if (!result) {
                log::Infof("Ping failed: {}", result.error());
                co_return PingLoopEnd::PingFailed;
            }
            if (link) writtenBefore = link->transport().BytesWritten();
            auto waited = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                    stopReconnect_.Wait() || stop->Wait());
            if (waited.index() != 0 || std::get<0>(std::get<0>(waited))) {
                co_return PingLoopEnd::Stopped;
            }
        } else if (std::get<0>(std::get<1>(sent))) {
            co_return PingLoopEnd::Stopped;
        }
        if (!link || conn_ != link || link->IsShutdown()) co_return PingLoopEnd::Stopped;
        const bool alive = link->transport().BytesRead() != readBefore ||
                           link->transport().BytesWritten() != writtenBefore;
        if (!alive) {
            link->Shutdown();
            co_return PingLoopEnd::Unanswered;
        }

        // Ticks that were missed while a ping was being written are dropped, not sent in a
        // burst.
        auto now = asio::steady_timer::clock_type::now();
        next += interval;
        while (next <= now) next += interval;
    }
}

asio::awaitable<Result<void>> Connection::WriteMessage(protocol::Message message) {
    auto link = conn_;
    if (!connected_ || !link) co_return Result<void>{};
    if (!config_.ProtobufDisabled && IsResponseType(message.Type)) {
        co_return co_await writeProtobufResponse(std::move(link), std::move(message));
    }
    std::vector<OutFrame> frames(1);
    protocol::AppendMessageJson(message, frames.front().payload);
    // Only the frame is needed from here on; a large body need not wait beside it.
    message.Body = std::monostate{};
    co_return co_await link->Submit(std::move(frames));
}

asio::awaitable<Result<void>> Connection::WriteMessage(
    protocol::Message message, std::function<void(protocol::Message&)> fillBody,
    std::size_t bodySize) {
    // Only a JSON frame is built late; protobuf responses already refer to their body.
    if (!config_.ProtobufDisabled) {
        fillBody(message);
        co_return co_await WriteMessage(std::move(message));
    }
    auto link = conn_;
    if (!connected_ || !link) co_return Result<void>{};
    std::vector<OutFrame> frames(1);
    OutFrame& frame = frames.front();
    frame.buildSize = bodySize;
    frame.build = [message = std::move(message),
                   fill = std::move(fillBody)](std::string& payload) mutable {
        fill(message);
        protocol::AppendMessageJson(message, payload);
    };
    co_return co_await link->Submit(std::move(frames));
}

asio::awaitable<Result<void>> Connection::writeProtobufResponse(std::shared_ptr<Link> link,
                                                                protocol::Message message) {
    // The body is not copied into the encoding: every frame refers to its part of the body,
    // which the frames keep alive until the last of them is written.
    auto head = protocol::EncodeHttpResponseHead(message);
    if (!head) co_return head.error();
    std::shared_ptr<const std::string> body = TakeBody(message.Body);
    const std::size_t headSize = head->size();
    const std::size_t encodedSize = headSize + body->size();
    if (body->size() > kSizeLogThreshold) {
        log::Infof(
            FMT_COMPILE(
                "📦 Protobuf response: body={} bytes, encoded={} bytes ({:.1f}% of original)"),
            body->size(), encodedSize,
            static_cast<double>(encodedSize) / static_cast<double>(body->size()) * 100.0);
    }
    std::vector<OutFrame> frames;
    if (!protocol::ShouldChunk(encodedSize)) {
        frames.push_back(BodyFrame(std::move(*head), body, 0, body->size(), {}));
        co_return co_await link->Submit(std::move(frames));
    }
    // The encoding (its head, then the body) cut as CutIntoChunks cuts it. Every piece is framed
    // before the first is queued, so a framing failure sends nothing, and the pieces go to the
    // writer as one item: nothing comes between them.
    const auto pieces = protocol::CutIntoChunks(encodedSize, "http_response");
    frames.reserve(pieces.size());
    for (const protocol::ChunkPiece& piece : pieces) {
        const std::size_t start = piece.begin;
        const std::size_t end = piece.end;
        auto framing = protocol::FrameChunkedMessage(piece.chunk, end - start);
        if (!framing) co_return framing.error();
        std::string prefix = std::move(framing->head);
        if (start < headSize) prefix.append(*head, start, std::min(end, headSize) - start);
        const std::size_t bodyStart = std::max(start, headSize) - headSize;
        const std::size_t bodyEnd = std::max(end, headSize) - headSize;
        frames.push_back(BodyFrame(std::move(prefix), body, bodyStart, bodyEnd - bodyStart,
                                   std::move(framing->tail)));
    }
    co_return co_await link->Submit(std::move(frames));
}

asio::awaitable<Result<protocol::Message>> Connection::ReadMessage() {
    auto link = conn_;
    lastCloseCode_.reset();
    if (!link) co_return Error(std::string(kNotConnected), Errc::NotConnected);
    for (;;) {
        auto& buffer = link->readBuffer();
        buffer.consume(buffer.size());
        auto [ec, n] = co_await link->ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            auto failure = DescribeReadError(ec, link->ClosedLocally(), link->PeerClose());
            lastCloseCode_ = failure.closeCode;
            co_return Error(std::move(failure.text), failure.code);
        }
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (!link->ws().got_text() && !config_.ProtobufDisabled) {
            if (auto result = readBinary(data)) co_return std::move(*result);
            continue;
        }
        log::Debugf(FMT_COMPILE("Received text message, attempting to unmarshal as JSON"));
        auto message = protocol::UnmarshalMessage(data);
        if (!message) {
            log::Errorf("Failed to unmarshal JSON message: {}", message.error());
            co_return message.error();
        }
        log::Debugf(FMT_COMPILE("Received JSON message type: {}"), message->Type);
        co_return std::move(*message);
    }
}

std::optional<Result<protocol::Message>> Connection::readBinary(std::string_view frame) {
    using MessageResult = Result<protocol::Message>;
    log::Debugf(FMT_COMPILE("Received binary message, size: {} bytes"), frame.size());
    auto decoded = protocol::DecodeChunkedMessage(frame);
    if (!protocol::IsChunk(decoded)) {
        log::Debugf(FMT_COMPILE("Not a chunk, attempting to unmarshal as regular HTTP request"));
        auto message = protocol::DecodeHttpForwardMessage(frame);
        if (!message) {
            log::Errorf("Failed to unmarshal protobuf message: {}", message.error());
            return MessageResult(message.error());
        }
        log::Debugf(FMT_COMPILE("Received HTTP request: {} {} (ID: {})"), message->Method,
                    message->RequestPath, message->ID);
        return message;
    }
    const protocol::ChunkedMessage& chunk = *decoded;
    log::Debugf(FMT_COMPILE("Received chunk {}/{} for sequence {}"),
                static_cast<std::int64_t>(chunk.chunk_index) + 1, chunk.total_chunks,
                chunk.sequence_id);
    auto added = chunkAssembler_.AddChunk(chunk);
    if (!added) {
        log::Errorf("Chunk assembly error: {}", added.error());
        return MessageResult(added.error());
    }
    // Dropping a sequence keeps the connection and every other request going; the dropped
    // request is answered by the handler as soon as its identifier is known.
    bool selfDropped = false;
    for (const auto& dropped : added->dropped) {
        if (!dropped.late) {
            log::Errorf("Chunk sequence {} dropped: {} ({} of {} pieces held, {} bytes)",
                        dropped.sequenceId, dropped.reason, dropped.pieces, dropped.totalChunks,
                        dropped.bytes);
        }
        selfDropped = selfDropped || dropped.sequenceId == chunk.sequence_id;
        if (dropped.messageType == "http_request" && onDroppedRequest_) onDroppedRequest_(dropped);
    }
    if (added->ignored) {
        log::Debugf(FMT_COMPILE("Ignoring chunk of dropped sequence {}"), chunk.sequence_id);
        return std::nullopt;
    }
    if (!added->complete) {
        if (!selfDropped) {
            log::Debugf(FMT_COMPILE("Waiting for more chunks (sequence {})"), chunk.sequence_id);
        }
        return std::nullopt;
    }
    log::Infof(FMT_COMPILE("All chunks assembled for sequence {}, type: {}"), chunk.sequence_id,
               added->messageType);
    if (added->messageType != "http_request") {
        log::Errorf("Unknown chunked message type: {}", added->messageType);
        return MessageResult(
            Error(fmt::format("unknown chunked message type: {}", added->messageType)));
    }
    auto message = protocol::DecodeHttpForwardMessage(added->data);
    if (!message) {
        log::Errorf("Failed to unmarshal assembled chunks: {}", message.error());
        return MessageResult(message.error());
    }
    return message;
}

asio::awaitable<Result<void>> Connection::Close() {
    auto link = conn_;
    if (link && connected_) {
        protocol::Message cleanup;
        cleanup.Type = "cache_cleanup";
        cleanup.Subdomain = config_.Subdomain;
        // A stalled peer must not hold the close: past the limit the message stays queued
        // ahead of the close frame and the close goes on.
        asio::steady_timer limit(executor_, kCloseWait);
        (void)co_await (WriteMessage(std::move(cleanup)) ||
                        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    connected_ = false;
    if (!link) co_return Result<void>{};
    co_await link->CloseHandshake(kCloseWait);
    bool wasOpen = !link->IsShutdown();
    link->Shutdown();
    if (!wasOpen) co_return Error(std::string(kClosedConnection), Errc::Closed);
    co_return Result<void>{};
}

}  // namespace tarnix::tunnel
