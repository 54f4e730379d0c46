#pragma once
// HTTP/1.1 client for the developer's local server, on the event loop. One HttpClient talks to
// one host and port and keeps a pool of idle keep-alive connections to it; any number of
// requests may be in flight at once, each on its own coroutine, without a thread per request.
//
// What it does on its own: one overall time limit per request that covers connecting, writing,
// waiting for the answer and reading the whole body; redirects are returned, never followed;
// nothing is added to the request but Host and the body's Content-Length (no Accept-Encoding,
// no User-Agent) and nothing is decoded in the response but its transfer framing; the host is
// resolved once and its addresses are tried in order; a request that meets a dead idle
// connection before any byte of the answer came back is sent again once on a fresh connection,
// when its write failed or its method is idempotent, so no request is acted on twice.
//
// Threading: every call runs on the executor given at construction, which must be one thread
// (the event loop). Destroying the client closes the idle connections; requests still in flight
// keep the shared state alive and finish normally.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnix::net {

struct HttpField {
    std::string name;
    std::string value;
    friend bool operator==(const HttpField&, const HttpField&) = default;
};
using HttpFields = std::vector<HttpField>;

/// The name with its first letter and every letter after a hyphen in upper case and all other
/// letters in lower case ("content-TYPE" -> "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);
/// True for a non-empty HTTP token (method names, header field names).
bool IsHttpToken(std::string_view text);
/// GET, HEAD, OPTIONS, TRACE, PUT and DELETE: methods that may be sent twice safely.
bool IsIdempotentMethod(std::string_view method);

struct HttpRequest {
    std::string method = "GET";
    /// The request target in origin form, beginning with "/" (path and query).
    std::string target = "/";
    /// Sent in this order under these names. Host, Content-Length, Transfer-Encoding and
    /// Trailer are the client's own and are left out; a name that is no token or a value with
    /// a control character fails the request before anything is sent.
    HttpFields headers;
    /// Content-Length is sent when the body is not empty, and as 0 for POST, PUT and PATCH.
    std::string body;
};

struct HttpClientOptions {
    std::string host = "localhost";
    std::uint16_t port = 0;
    /// Limit of the whole exchange, from Send to the end of ReadBody; zero means none.
    std::chrono::nanoseconds timeout{0};
    /// Idle connections kept; the oldest is closed beyond this.
    std::size_t maxIdleConnections = 256;
    /// Idle connections older than this are closed instead of reused.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
    /// An idle connection that waited at least this long is checked (one non-blocking peek)
    /// for a close by the server before it is reused.
    std::chrono::nanoseconds idleCheckAfter = std::chrono::seconds(1);
    /// When set, these addresses are tried in order instead of resolving `host`.
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

namespace detail {
struct ClientState;
struct Exchange;
}  // namespace detail

/// The status line and header of an answer, and its body still on the connection. Destroying
/// it before the body was read closes the connection. Movable; a default-made or moved-from
/// answer is empty and may only be destroyed or assigned to.
class HttpResponse {
  public:
    HttpResponse();
    explicit HttpResponse(std::unique_ptr<detail::Exchange> exchange);
    ~HttpResponse();
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;

    int StatusCode() const;
    /// The status code and reason phrase, "200 OK": the reason as the server sent it, or the
    /// standard one when it sent none.
    const std::string& Status() const;
    /// Header fields under canonical names with all values in the order received. The
    /// transfer framing (Transfer-Encoding) is the client's and is not among them.
    const HttpFields& Headers() const;
    /// First value of the field (any letter case), or "" when absent.
    std::string_view Header(std::string_view name) const;
    /// Moves the header fields out (Headers() is empty afterwards, and Header() finds nothing).
    HttpFields TakeHeaders();
    /// Reads the whole body (none for HEAD, 1xx, 204 and 304) within the request's time limit.
    /// Call at most once. On success the connection goes back to the pool when it may be reused.
    boost::asio::awaitable<Result<std::string>> ReadBody();

  private:
    std::unique_ptr<detail::Exchange> exchange_;
};

/// A whole answer: Send and ReadBody in one.
struct HttpReply {
    int statusCode = 0;
    std::string status;
    HttpFields headers;
    std::string body;
};

class HttpClient {
  public:
    HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Sends the request and reads the answer's header (skipping interim 1xx answers other than
    /// 101). Errors name their cause: refused connection, time limit, EOF, malformed answer.
    boost::asio::awaitable<Result<HttpResponse>> Send(HttpRequest request);
    /// Send followed by ReadBody.
    boost::asio::awaitable<Result<HttpReply>> Do(HttpRequest request);

    /// Connections now idle in the pool.
    std::size_t IdleConnections() const;
    /// Connections opened so far (for tests and measurements).
    std::uint64_t ConnectionsOpened() const;

  private:
    std::shared_ptr<detail::ClientState> state_;
};

}  // namespace tarnix::net
