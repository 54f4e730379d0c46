/*
 * Serves a loopback HTTP port where feed clients watch forwarded traffic over WebSocket and where
 * a recorded request can be sent again to the local server. An accept loop starts one session
 * coroutine per connection; the session answers plain requests in turn, or hands its socket to a
 * feed client that then runs a reader and a writer side by side. Broadcasts encode a record once
 * and put it on the queue of each client, whose writer sends it in batches. A replay blocks on a
 * worker pool and reports its request and response through the same broadcast. The client list,
 * queues and flags have no lock, so they must be touched on the event loop only.
 */
#include "inspect/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "config/build_info.hpp"
#include "forward/feed_text.hpp"
#include "inspect/record.hpp"
#include "log/log.hpp"
#include "net/blocking.hpp"
#include "net/curl_client.hpp"
#include "net/http_client.hpp"
#include "net/transport.hpp"

namespace tarnix::inspect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so each caller
// must look at the code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Feed clients send nothing the server needs; what they send anyway is read and dropped.
constexpr std::uint64_t kClientFrameLimit = 64 * 1024;
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// At most this much is framed into one socket write to a feed client.
constexpr std::size_t kFeedBatchBytes = 256 * 1024;
// The drain before a close ends at whichever comes first, this time or the byte count below (64u
// << 20 is 64 MiB).
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64u << 20;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

// Completion handler of the spawned coroutines. A null pointer means that the coroutine ended
// normally; without this handler an escaped exception would be lost or would reach the event loop.
void LogEscaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::Errorf("Inspector task ended with an unexpected error: {}", ex.what());
    }
}

// Leaves Content-Length unset and the version at 1.1; session() fits version, keep-alive and
// length to the request before it sends the answer.
Response PlainText(http::status status, std::string_view text) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text) + "\n";
    return res;
}

// The first value of a query parameter, "" when absent.
std::string QueryValue(const boost::urls::url_view& url, std::string_view name) {
    // The option decodes a plus sign as a space, as HTML forms send it: "a+b" becomes "a b", and a
    // real plus must arrive as %2B.
    const auto params = url.params(boost::urls::encoding_opts(true));
    auto it = params.find(name);
    if (it == params.end()) return {};
    return std::string((*it).value);
}

bool FeedOriginAllowed(std::string_view origin) {
    if (origin.empty()) return true;
    static const std::vector<std::string> allowed = {
        "http://localhost:3000",
        "http://localhost:3001",
        "http://127.0.0.1:3000",
        "http://127.0.0.1:3001",
        fmt::format("https://{}", config::kServiceBaseDomain),
        fmt::format("https://www.{}", config::kServiceBaseDomain),
    };
    for (const auto& o : allowed) {
        if (origin == o) return true;
    }
    return false;
}

// The curl header lines of a replay: the payload's single-text headers under their canonical
// names, the later of two equal names winning. The client's own framing and Host are never
// taken from the payload, and the library's default Accept and Expect are not added.
struct ReplayHeaders {
    std::vector<std::string> lines;
    // When this is not empty, the lines are incomplete and must not be used.
    std::string error;
};
// Collects the headers in a map first, so that spellings such as "accept" and "Accept" meet under
// one key before any line is written. The lines therefore come out sorted by name.
ReplayHeaders BuildReplayHeaders(const protocol::HeaderMap& headers) {
    std::map<std::string, std::string> chosen;
    for (const auto& [name, value] : headers) {
        const auto* text = std::get_if<std::string>(&value);
        // Lists and other JSON values have no single header line and are skipped without an error.
        if (text == nullptr) continue;
        chosen[net::CanonicalHeaderKey(name)] = *text;
    }
    ReplayHeaders out;
    for (const auto& [name, value] : chosen) {
        // Plain comparison is enough because the map's keys already have canonical spelling.
        if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
            name == "Trailer") {
            continue;
        }
        if (!net::IsHttpToken(name)) {
            out.error = fmt::format("invalid header field name \"{}\"", name);
            return out;
        }
        // A CR or LF inside a value would start a new header line, so control characters end the
        // build; a tab is allowed. The loop variable is unsigned so that bytes from 0x80 up, as in
        // UTF-8 text, are not taken for negative numbers and refused.
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                out.error = fmt::format("invalid header field value for \"{}\"", name);
                return out;
            }
        }
        // "Name;" sends an empty value; "Name:" would remove the header.
        std::string line = name;
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        out.lines.push_back(std::move(line));
    }
    // A name with a colon and no value tells libcurl to leave out the header it would add by
    // itself. When the payload has its own Accept or Expect, the line built above is used instead.
    if (!chosen.contains("Accept")) out.lines.emplace_back("Accept:");
    if (!chosen.contains("Expect")) out.lines.emplace_back("Expect:");
    return out;
}

// The replay's request to the local server, run on a worker thread.
struct ReplayJob {
    net::CurlRequest request;
    // Starts as an error, so a job that never ran cannot be taken for an answer.
    Result<net::CurlResponse> result = Error("not sent");

    // Blocks until libcurl is done, so it belongs on the pool and not on the event loop. A body
    // that starts with the gzip magic bytes 1f 8b is unpacked whatever its headers say; if
    // unpacking does not end in Ok, the body stays as received.
    void Run() {
        result = net::CurlPerform(request);
        if (!result) return;
        std::string& body = result->body;
        if (body.size() > 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
            static_cast<unsigned char>(body[1]) == 0x8b) {
            forward::GunzipFeed gz = forward::GunzipForFeed(body, std::string::npos);
            if (gz.outcome == forward::GunzipFeed::Outcome::Ok) body = std::move(gz.prefix);
        }
    }
};

}  // namespace

// One feed client: its socket, its queue of encoded records and its single writer.
struct FeedClient {
    // The stream is built on the socket's executor first and takes the socket over in the body.
    // The timers read their executor from ws, so ws has to stay declared before them.
    explicit FeedClient(tcp::socket&& socket)
        : ws(socket.get_executor()), wake(ws.get_executor()), deadline(ws.get_executor()) {
        ws.next_layer().socket() = std::move(socket);
    }

    // Sets the flag before cancelling, so a writer woken from its wait sees it and ends. stop()
    // can reach one client twice, through its connection and through the client list, so a second
    // call must stay harmless.
    void Close() {
        closed = true;
        wake.cancel();
        deadline.cancel();
        ws.next_layer().Close();
    }

    struct Item {
        // One encoded text is shared by the queues of all clients; it is freed when the last of
        // them has let go of it.
        std::shared_ptr<const std::string> text;
        // Only picks the word "response" or "request" for the log when a write fails.
        bool response;
    };
    // Records are corked into the transport and flushed in batches: one socket write carries
    // every record waiting, each still its own text frame.
    websocket::stream<net::Transport, false> ws;
    asio::steady_timer wake;      // the writer waits on it while the queue is empty
    asio::steady_timer deadline;  // the time limit of the batch being written
    std::deque<Item> queue;       // the front records are being written
    // Sum of the text sizes in the queue, including records being written. It has to change
    // together with the queue, since broadcast() measures the byte limit by it.
    std::size_t queuedBytes = 0;
    // Goes to true once and is never reset; both loops test it after each wait.
    bool closed = false;
    // Tells the writer that its deadline closed the socket, even when the reader has already
    // marked the client closed.
    bool timedOut = false;
};

// One accepted connection; a feed connection's socket moves into `feed`.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    // After the hand-over the stream no longer has the socket, so closing must go to the feed
    // client.
    void Close() {
        if (feed) {
            feed->Close();
        } else {
            stream.close();
        }
    }
    beast::tcp_stream stream;
    std::shared_ptr<FeedClient> feed;
};

// Held by shared_ptr because coroutines outlast the calls that start them: each spawned one keeps
// a reference, so this state can live longer than the Server that made it.
struct Server::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, ServerOptions opts)
        : executor(std::move(ex)), options(std::move(opts)), acceptor(executor) {}

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> session(std::shared_ptr<Connection> conn, std::uint64_t id);
    asio::awaitable<void> lingeringClose(std::shared_ptr<Connection> conn);
    asio::awaitable<std::optional<Response>> handleWebSocket(std::shared_ptr<Connection> conn,
                                                             const Request* req);
    asio::awaitable<void> runFeedClient(std::shared_ptr<FeedClient> client, std::string subdomain);
    asio::awaitable<void> readLoop(std::shared_ptr<FeedClient> client);
    asio::awaitable<void> writeLoop(std::shared_ptr<FeedClient> client);
    asio::awaitable<Response> handleReplay(std::shared_ptr<Connection> conn,
                                           beast::flat_buffer* buffer, RequestParser* parser,
                                           bool* readFailed);

    void broadcast(bool response, InspectMessage message);
    void drop(const std::shared_ptr<FeedClient>& client);
    void stop();

    asio::any_io_executor executor;
    ServerOptions options;
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<FeedClient>> clients;
    // Lets stop() reach idle connections as well. The pointers are weak so that the map does not
    // keep a finished connection alive; each session erases its own entry.
    std::map<std::uint64_t, std::weak_ptr<Connection>> open;
    std::uint64_t nextConnection = 0;
    // Stays 0 until Start() has opened the listener.
    std::uint16_t boundPort = 0;
    bool stopped = false;
    // Replays block in libcurl; several may run at once.
    asio::thread_pool pool{2};
};

// Raises the flag first, then closes the sockets, so coroutines whose pending operation fails see
// that they should end. They finish later on the executor, not inside this call. Clients are
// closed directly rather than through drop(), which would erase from the list during the loop.
void Server::Impl::stop() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& [id, weak] : open) {
        if (auto conn = weak.lock()) conn->Close();
    }
    open.clear();
    for (auto& c : clients) c->Close();
    clients.clear();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer pause(executor);
    while (!stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        // stop() may have run while the accept was pending, so the flag is tested before the new
        // socket is used.
        if (stopped || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            pause.expires_after(std::chrono::milliseconds(100));
            // stop() does not cancel this timer; the loop notices the flag when the pause is over,
            // at most about 100 ms later.
            co_await pause.async_wait(kTuple);
            continue;
        }
        auto conn = std::make_shared<Connection>(std::move(socket));
        // The first id is 1. Nothing suspends between this and the capture below, so the closure
        // takes the same id as the map.
        open.emplace(++nextConnection, conn);
        asio::co_spawn(
            executor, [self, conn, id = nextConnection] { return self->session(conn, id); },
            LogEscaped);
    }
}

// Answers the requests of one connection in turn until the client leaves, an answer forbids
// keep-alive, or the server stops. Each handler either fills the answer or signals that there is
// none to send.
asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> conn, std::uint64_t id) {
    auto self = shared_from_this();
    // Lives outside the loop because a read may already have taken in the first bytes of the next
    // request. The parser, in contrast, serves a single message and is made anew for each.
    beast::flat_buffer buffer;
    while (!stopped) {
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        // Only the replay reads a body, under its own limit (a 413 answer needs the header).
        parser.body_limit(boost::none);
        conn->stream.expires_after(options.limits.requestReadLimit);
        // Reads the header only, so the path can be checked before a body is accepted. A timeout
        // comes back as an error and ends the session, which also limits how long an idle
        // connection is kept.
        auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, kTuple);
        if (ec || stopped) break;
        const Request& req = parser.get();
        const std::string_view target = req.target();
        // "/replay?secret=x" gives "/replay"; without a question mark find returns npos and substr
        // keeps the whole target.
        const std::string_view path = target.substr(0, target.find('?'));

        std::optional<Response> answer;
        bool readFailed = false;
        if (path == "/inspect") {
            answer = co_await handleWebSocket(conn, &req);
            if (!answer) break;  // the connection was a feed client
        } else if (path == "/replay") {
            answer = co_await handleReplay(conn, &buffer, &parser, &readFailed);
            if (readFailed || stopped) break;
        } else {
            answer = PlainText(http::status::not_found, "404 page not found");
        }
        // The version comes first because keep_alive() writes the Connection header according to
        // it: closing needs "close" in 1.1, while staying open needs "keep-alive" in 1.0.
        answer->version(req.version());
        // A body that was not read cannot be skipped safely: close after the answer.
        answer->keep_alive(req.keep_alive() && parser.is_done());
        // Sets Content-Length from the finished body; without it the client could not tell where
        // the answer ends on a connection that stays open.
        answer->prepare_payload();
        // Gives the write a full limit of its own, not what the read or a long replay left over.
        conn->stream.expires_after(options.limits.requestReadLimit);
        auto [wec, wn] = co_await http::async_write(conn->stream, *answer, kTuple);
        if (wec) break;
        if (!answer->keep_alive()) {
            co_await lingeringClose(conn);
            break;
        }
    }
    // A feed client's socket has left this stream and is closed by the client itself.
    if (!conn->feed) conn->stream.close();
    open.erase(id);
}

// A client that is still sending a body it was not asked for would get a reset, and lose the
// answer, if the socket closed now: it is read and dropped for a short while first.
asio::awaitable<void> Server::Impl::lingeringClose(std::shared_ptr<Connection> conn) {
    boost::system::error_code ec;
    // Ends only the sending side, so the client sees the end of the answer while its remaining
    // bytes can still be read. If this fails, the loop is skipped.
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> scratch(64 * 1024);
    std::size_t drained = 0;
    // Set once before the loop, so the limit covers the whole drain and a client that trickles
    // bytes cannot extend it.
    conn->stream.expires_after(kLingerLimit);
    while (!ec && drained < kLingerBytes) {
        auto [rec, n] = co_await conn->stream.async_read_some(asio::buffer(scratch), kTuple);
        ec = rec;
        drained += n;
    }
}

// Returns a response while the connection is still plain HTTP, and nullopt once the socket has
// moved to a feed client, after which the session must not write. The request belongs to the
// session's parser, which stays alive during this await.
asio::awaitable<std::optional<Response>> Server::Impl::handleWebSocket(
    std::shared_ptr<Connection> conn, const Request* req) {
    auto url = boost::urls::parse_origin_form(req->target());
    if (!url) co_return PlainText(http::status::bad_request, "400 Bad Request");
    const std::string subdomain = QueryValue(*url, "subdomain");
    // Checked before the secret, so a page meant for another tunnel gets a 403 naming the current
    // subdomain instead of a 401.
    if (subdomain != options.subdomain) {
        log::Warnf("Rejected inspect connection for subdomain '{}' (client is connected to '{}')",
                   subdomain, options.subdomain);
        co_return PlainText(
            http::status::forbidden,
            fmt::format("Invalid subdomain. Client is connected to '{}'", options.subdomain));
    }
    if (!SecretEquals(QueryValue(*url, "secret"), options.secret)) {
        log::Warnf("Rejected inspect connection for subdomain '{}' due to invalid secret",
                   subdomain);
        co_return PlainText(http::status::unauthorized, "Invalid secret");
    }
    const std::string_view origin = (*req)[http::field::origin];
    // A request that is no upgrade is let through here and turned down by the handshake below.
    if (websocket::is_upgrade(*req) && !FeedOriginAllowed(origin)) {
        log::Errorf("Failed to upgrade inspect connection: {}",
                    "websocket: request origin not allowed by the origin check");
        auto res = PlainText(http::status::forbidden, "Forbidden");
        res.set(http::field::sec_websocket_version, "13");
        res.keep_alive(false);
        co_return res;
    }

    // From here the socket belongs to the feed client.
    conn->stream.expires_never();
    conn->feed = std::make_shared<FeedClient>(conn->stream.release_socket());
    auto client = conn->feed;
    auto& ws = client->ws;
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeLimit;
    // A feed may be silent for as long as no traffic is forwarded, so idle connections are neither
    // pinged nor timed out.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    ws.read_message_max(kClientFrameLimit);
    ws.text(true);
    // Keeps each record in one frame, however long it is.
    ws.auto_fragment(false);
    // The session has already read the upgrade request, so it is passed in; an accept without it
    // would wait for a second one.
    auto [ec] = co_await ws.async_accept(*req, kTuple);
    if (ec) {
        // The upgrade has answered the client itself (a request that is no WebSocket handshake).
        log::Errorf("Failed to upgrade inspect connection: {}", ec.message());
        client->Close();
        co_return std::nullopt;
    }
    // stop() may have run during the handshake. Going on would add a client to a list that has
    // already been cleared.
    if (stopped) {
        client->Close();
        co_return std::nullopt;
    }
    co_await runFeedClient(client, subdomain);
    co_return std::nullopt;
}

asio::awaitable<void> Server::Impl::runFeedClient(std::shared_ptr<FeedClient> client,
                                                  std::string subdomain) {
    clients.push_back(client);
    log::Infof("New inspect client connected for subdomain '{}' (total: {})", subdomain,
               clients.size());
    // Waits for both loops to end. Either one calls drop() when it finishes, which closes the
    // client and so makes the other finish too.
    co_await (readLoop(client) && writeLoop(client));
    // Usually the loops have dropped the client already, and a second call then changes nothing.
    drop(client);
    log::Infof("Inspect client disconnected (remaining: {})", clients.size());
}

// Nothing received is used, but a read must stay pending: Beast handles ping and close frames
// inside reads, and this is how a client's leaving is noticed while the queue is empty.
asio::awaitable<void> Server::Impl::readLoop(std::shared_ptr<FeedClient> client) {
    beast::flat_buffer buffer;
    while (!client->closed) {
        auto [ec, n] = co_await client->ws.async_read(buffer, kTuple);
        if (ec) break;
        // Each read appends to the buffer, so it would grow with every message if it were not
        // emptied.
        buffer.clear();
    }
    // The client left (or was dropped): the writer ends too.
    drop(client);
}

// The only place that writes records for this client, because a WebSocket stream allows one write
// at a time. Records remain queued until their batch is flushed.
asio::awaitable<void> Server::Impl::writeLoop(std::shared_ptr<FeedClient> client) {
    auto self = shared_from_this();
    net::Transport& transport = client->ws.next_layer();
    while (!client->closed) {
        if (client->queue.empty()) {
            // This time is never reached, so only a cancel ends the wait: from broadcast() for a
            // new record or from Close(). The loop then looks at the flag and the queue again.
            client->wake.expires_at(asio::steady_timer::time_point::max());
            co_await client->wake.async_wait(kTuple);
            continue;
        }
        client->deadline.expires_after(options.limits.writeLimit);
        // Limits the whole batch, not each record. The handler closes the transport but leaves
        // closed unset, so the writer's pending operation fails and the writer does the reporting
        // and dropping. The weak pointer keeps a waiting timer from holding the client alive.
        client->deadline.async_wait(
            [weak = std::weak_ptr<FeedClient>(client)](boost::system::error_code ec) {
                if (ec) return;
                if (auto c = weak.lock(); c && !c->closed) {
                    c->timedOut = true;
                    c->ws.next_layer().Close();
                }
            });
        // Frame every record waiting (up to a batch's worth) into the cork, then hand them to
        // the socket together. Records broadcast meanwhile join the queue's back.
        std::size_t taken = 0;
        std::size_t bytes = 0;
        bool response = false;
        boost::system::error_code ec;
        transport.Cork();
        // The size is tested before a record is added, so a batch may pass the limit by its last
        // record: 200 KiB and 100 KiB go together, and a third record waits. A single record above
        // the limit is still sent.
        while (taken < client->queue.size() && bytes < kFeedBatchBytes && !client->closed) {
            // The copy shares ownership of the text, so the bytes stay valid while the write is
            // suspended.
            const FeedClient::Item item = client->queue[taken];
            response = item.response;
            ++taken;
            bytes += item.text->size();
            std::tie(ec, std::ignore) =
                co_await client->ws.async_write(asio::buffer(*item.text), kTuple);
            if (ec) break;
        }
        // Done after a failed write as well, so the transport is not left corked.
        transport.Uncork();
        if (!ec && !client->closed) ec = co_await transport.Flush();
        client->deadline.cancel();
        if (ec || client->closed) {
            // A timed-out write closed the socket, and the reader may have noticed first.
            if (ec && (!client->closed || client->timedOut)) {
                log::Errorf("Failed to send {} to inspect client: {}",
                            response ? "response" : "request",
                            client->timedOut ? std::string("write: i/o timeout") : ec.message());
            }
            drop(client);
            break;
        }
        // Broadcasts only append, so the first entries are still the ones just sent. Removing them
        // only now keeps records in flight within the limits that broadcast() applies.
        for (std::size_t i = 0; i < taken; ++i) {
            client->queuedBytes -= client->queue.front().text->size();
            client->queue.pop_front();
        }
    }
}

// Takes the client off the list and closes it; repeating it is harmless. The argument must not
// refer to an element of the list itself, as erasing would change it during the comparison.
void Server::Impl::drop(const std::shared_ptr<FeedClient>& client) {
    std::erase(clients, client);
    if (!client->closed) client->Close();
}

// Queues a record without waiting for any socket. With no client connected it returns before the
// cost of encoding.
void Server::Impl::broadcast(bool response, InspectMessage message) {
    if (clients.empty()) return;
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    const std::string stamp = FormatTimestamp(now);
    // The message only views this text, so stamp must live until the encoding on the next line is
    // done.
    message.Timestamp = stamp;
    auto text = std::make_shared<const std::string>(EncodeInspectMessage(message));

    // Clients that are too slow are gathered first, since drop() erases from the list being
    // walked. The copies also keep them alive for the log line.
    std::vector<std::shared_ptr<FeedClient>> behind;
    for (const auto& c : clients) {
        // An empty queue takes a record of any size; otherwise one larger than queueBytes could
        // never be sent. With a limit of 100 bytes and 80 waiting, a record of 30 makes the client
        // full, as 110 exceeds 100.
        const bool full =
            !c->queue.empty() && (c->queue.size() >= options.limits.queueRecords ||
                                  c->queuedBytes + text->size() > options.limits.queueBytes);
        if (full) {
            behind.push_back(c);
            continue;
        }
        c->queue.push_back({text, response});
        c->queuedBytes += text->size();
        // Size 1 means that the queue was empty and the writer may be asleep. With more entries it
        // is already awake and will find the new record.
        if (c->queue.size() == 1) c->wake.cancel();
    }
    for (const auto& c : behind) {
        log::Errorf("Failed to send {} to inspect client: {}", response ? "response" : "request",
                    fmt::format("client fell behind ({} records waiting)", c->queue.size()));
        drop(c);
    }
}

// Runs one replay from check to answer: method and secret, then body, then the request to the
// local server on the pool. Each refusal is an ordinary response; only a failed body read sets
// readFailed, which tells the session to close without answering.
asio::awaitable<Response> Server::Impl::handleReplay(std::shared_ptr<Connection> conn,
                                                     beast::flat_buffer* buffer,
                                                     RequestParser* parser, bool* readFailed) {
    auto self = shared_from_this();
    const Request& req = parser->get();
    const std::string origin(req[http::field::origin]);
    const bool corsAllowed = origin == fmt::format("http://localhost:{}", options.localPort) ||
                             origin == fmt::format("http://127.0.0.1:{}", options.localPort) ||
                             origin == fmt::format("https://{}", config::kServiceBaseDomain);
    // Wraps the error answers too, because a browser hides a response without these headers from
    // the page. Another origin is not refused here; its answer just lacks the headers.
    auto withCors = [&](Response res) {
        if (corsAllowed) {
            res.set(http::field::access_control_allow_origin, origin);
            res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
            res.set(http::field::access_control_allow_headers, "Content-Type");
        }
        return res;
    };

    // A browser's preflight is answered before the secret is looked at and starts no replay.
    if (req.method() == http::verb::options) co_return withCors(Response{http::status::ok, 11});
    if (req.method() != http::verb::post) {
        co_return withCors(PlainText(http::status::method_not_allowed, "Method not allowed"));
    }
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url || !SecretEquals(QueryValue(*url, "secret"), options.secret)) {
        log::Warn("Rejected replay request due to invalid secret");
        co_return withCors(PlainText(http::status::unauthorized, "Invalid secret"));
    }

    // The body, at most maxReplayBody bytes of it.
    const std::size_t limit = options.limits.maxReplayBody;
    const auto tooLarge = [&] {
        return withCors(PlainText(http::status::payload_too_large,
                                  fmt::format("Request body too large (limit {} bytes)", limit)));
    };
    // A declared length over the limit is refused before any of the body is read. A chunked body
    // declares none, so the parser's own limit below catches it while reading.
    if (auto length = parser->content_length(); length && *length > limit) co_return tooLarge();
    // A request without a body is already complete here; decoding then fails with "EOF" and the
    // client gets a 400.
    if (!parser->is_done()) {
        parser->body_limit(limit);
        conn->stream.expires_after(options.limits.requestReadLimit);
        auto [ec, n] = co_await http::async_read(conn->stream, *buffer, *parser, kTuple);
        if (ec == http::error::body_limit) co_return tooLarge();
        if (ec) {
            *readFailed = true;
            co_return Response{};
        }
    }

    auto decoded = DecodeReplayPayload(parser->get().body());
    if (!decoded) {
        co_return withCors(
            PlainText(http::status::bad_request,
                      fmt::format("Invalid request body: {}", decoded.error().message())));
    }
    ReplayRequestPayload payload = std::move(*decoded);
    const std::string localUrl =
        fmt::format("http://localhost:{}{}", options.localPort, payload.Path);
    log::Infof("Replaying request: {} {}", payload.Method, localUrl);

    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Both records of a replay carry this id, so a viewer can pair the response with its request.
    const std::string id = fmt::format(
        "replay-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
    // Sent before the method, target and headers are checked, so a replay refused below still
    // shows in the feed, as a request without a response. The views into payload are fine because
    // broadcast() encodes before it returns.
    broadcast(false, InspectMessage{.Type = "http_request",
                                    .ID = id,
                                    .Method = payload.Method,
                                    .Path = payload.Path,
                                    .Headers = &payload.Headers,
                                    .Body = payload.Body,
                                    .BodySize = static_cast<std::int64_t>(payload.Body.size())});

    net::CurlRequest request;
    // The record above keeps the empty method, which its JSON leaves out, while the request goes
    // out as GET.
    request.method = payload.Method.empty() ? "GET" : payload.Method;
    if (!net::IsHttpToken(request.method)) {
        co_return withCors(
            PlainText(http::status::internal_server_error,
                      fmt::format("Failed to create request: net/http: invalid method \"{}\"",
                                  request.method)));
    }
    const forward::TargetResult target =
        forward::MakeTarget(localUrl, options.localPort, payload.Path);
    if (!target.error.empty()) {
        co_return withCors(PlainText(http::status::internal_server_error,
                                     fmt::format("Failed to create request: {}", target.error)));
    }
    // Host and port are written here again, so the payload's path supplies only the target and
    // cannot choose another server for this request.
    request.url = fmt::format("http://localhost:{}{}", options.localPort, target.target);
    ReplayHeaders headers = BuildReplayHeaders(payload.Headers);
    if (!headers.error.empty()) {
        co_return withCors(
            PlainText(http::status::bad_gateway, fmt::format("Request failed: {}", headers.error)));
    }
    request.headers = std::move(headers.lines);
    request.body = payload.Body;
    request.timeout = options.limits.replayTimeout;
    request.followRedirects = true;
    request.maxRedirects = 10;

    // The request and the gzip check of its answer run on the worker thread; the job holds both
    // ends, so the worker only touches what it owns.
    // The closure holds a plain pointer: a closure with an owning capture, as a temporary of a
    // co_await, is destroyed twice by this compiler. The destructor joins the worker before
    // this frame can go away.
    auto job = std::make_unique<ReplayJob>();
    job->request = std::move(request);
    ReplayJob* running = job.get();
    // Suspends only this coroutine while a worker blocks, so feeds and other sessions go on. The
    // pool has two threads; a third replay waits for one of them.
    co_await net::RunBlocking(pool, [running] { running->Run(); });
    if (!job->result) {
        co_return withCors(
            PlainText(http::status::bad_gateway,
                      fmt::format("Request failed: {}", job->result.error().message())));
    }
    net::CurlResponse& response = *job->result;
    protocol::HeaderMap responseHeaders;
    for (auto& [name, value] : response.headers) {
        // try_emplace keeps the first of several equal names, so of two Set-Cookie lines the feed
        // shows the first. This is the reverse of the replay's request headers, where the later
        // one wins.
        responseHeaders.try_emplace(net::CanonicalHeaderKey(name), std::move(value));
    }
    // The size is that of the body after any unpacking, so it can differ from the Content-Length
    // among the headers.
    broadcast(true, InspectMessage{.Type = "http_response",
                                   .ID = id,
                                   .Headers = &responseHeaders,
                                   .Body = response.body,
                                   .BodySize = static_cast<std::int64_t>(response.body.size()),
                                   .Status = response.status});

    // The answer is 200 whatever the local server said: a local 500 arrives as HTTP 200 with
    // "status":500 in its JSON.
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = EncodeReplayAnswer(response.status, response.statusText);
    log::Infof("Replay completed: {} {} -> {}", payload.Method, payload.Path, response.status);
    co_return withCors(std::move(res));
}

Server::Server(asio::any_io_executor executor, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

// Closes the sockets, then waits for running replays, so destruction can take as long as a replay
// still in progress. Sessions that have yet to finish hold their own reference to the state.
Server::~Server() {
    impl_->stop();
    impl_->pool.join();
}

// Opens the listener at once, but connections are accepted only when the executor runs. A failure
// is logged and not reported to the caller; the object stays usable, with no clients and port 0.
void Server::Start() {
    Impl& s = *impl_;
    const std::string address = fmt::format("127.0.0.1:{}", s.options.port);
    log::Infof("Starting inspect server on http://{} (WebSocket: /inspect, Replay: /replay)",
               address);
    boost::system::error_code ec;
    // Binds to the loopback address, so other machines cannot connect.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                 static_cast<std::uint16_t>(s.options.port));
    // Names the call in progress for the error text and is set before each one; a failing
    // set_option is still reported as "socket".
    std::string_view step = "socket";
    s.acceptor.open(endpoint.protocol(), ec);
    // Must come before bind to have an effect; it allows a restart on the same port while old
    // connections are still in TIME_WAIT.
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
        step = "bind";
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        step = "listen";
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        log::Errorf("Inspect server error: listen tcp {}: {}: {}", address, step, ec.message());
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        return;
    }
    // Asked from the system because a configured port of 0 means that it picks a free one.
    s.boundPort = s.acceptor.local_endpoint(ec).port();
    // The task holds the server's state: the Server may be destroyed before the loop runs it.
    asio::co_spawn(
        s.executor, [self = impl_] { return self->acceptLoop(); }, LogEscaped);
}

void Server::Stop() { impl_->stop(); }

std::uint16_t Server::BoundPort() const { return impl_->boundPort; }

// Counts feed clients only, not connections that are making plain requests.
std::size_t Server::GetConnectionCount() const { return impl_->clients.size(); }

// The message holds views and a pointer to the arguments, which is enough because broadcast()
// copies everything into the encoded text before it returns.
void Server::BroadcastRequest(const std::string& id, const std::string& method,
                              const std::string& path, const protocol::HeaderMap& headers,
                              std::int64_t bodySize, const std::string& body) {
    impl_->broadcast(false, InspectMessage{.Type = "http_request",
                                           .ID = id,
                                           .Method = method,
                                           .Path = path,
                                           .Headers = &headers,
                                           .Body = body,
                                           .BodySize = bodySize});
}

void Server::BroadcastResponse(const std::string& id, std::int64_t statusCode,
                               const protocol::HeaderMap& headers, const std::string& body,
                               std::int64_t bodySize) {
    impl_->broadcast(true, InspectMessage{.Type = "http_response",
                                          .ID = id,
                                          .Headers = &headers,
                                          .Body = body,
                                          .BodySize = bodySize,
                                          .Status = statusCode});
}

// Sets the identity and ports only; the limits keep the defaults of ServerOptions.
std::unique_ptr<Server> NewServer(asio::any_io_executor executor, std::int64_t port,
                                  std::string subdomain, std::string secret,
                                  std::int64_t localPort) {
    ServerOptions options;
    options.port = port;
    options.subdomain = std::move(subdomain);
    options.secret = std::move(secret);
    options.localPort = localPort;
    return std::make_unique<Server>(std::move(executor), std::move(options));
}

// The returned function keeps a copy of the executor and can be called for each tunnel connection,
// taking the secret from that connection's record. The server comes back started, or not listening
// if its port could not be opened.
Factory NewInspectorFactory(asio::any_io_executor executor) {
    return [executor](const config::Config& config, const protocol::TunnelConnection& record)
               -> std::unique_ptr<forward::InspectorFeed> {
        auto server = NewServer(executor, config.InspectPort, config.Subdomain,
                                record.InspectSecret, config.LocalPort);
        server->Start();
        return server;
    };
}

}  // namespace tarnix::inspect
