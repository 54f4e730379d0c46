#pragma once
// The inspector: a small HTTP server on 127.0.0.1 that pushes every forwarded request and its
// response live to web consoles, and replays requests for them against the local server.
//
// What a web console relies on:
//
//   Live feed   ws://127.0.0.1:<port>/inspect?subdomain=<subdomain>&secret=<secret>
//     The subdomain must equal the tunnel's exactly (letter case counts): else 403. The secret
//     must equal the tunnel record's inspect secret (a missing one counts as empty): else 401.
//     The Origin header may be absent or empty, or be exactly one of http://localhost:3000,
//     http://localhost:3001, http://127.0.0.1:3000, http://127.0.0.1:3001, https://<base>,
//     https://www.<base> (<base> is the service base domain this build was made for): else
//     403. The feed goes one way: each record is one text frame holding one JSON object with
//     the keys type ("http_request" | "http_response"), id, timestamp (RFC 3339, local time),
//     method and path (requests), headers, body, bodySize, status (responses), empty ones left
//     out. A request and its response share the id. Frames the client sends are ignored. A
//     client that does not keep up is closed, so a stalled console never holds up the tunnel.
//
//   Replay      POST http://127.0.0.1:<port>/replay?secret=<secret>
//     Body: {"method": ..., "path": ..., "headers": {name: text}, "body": ...} (keys in any
//     letter case; the content type is not looked at, so a text/plain "simple" request works
//     without a preflight). The request goes to http://localhost:<local port><path>; the pair
//     appears in the feed with the id "replay-<nanoseconds>". Answers: OPTIONS 200; other than
//     POST 405; wrong secret 401; body over 16 MiB 413; invalid body 400; local server not
//     reached 502; else 200 {"message": "Request replayed successfully: 200 200 OK",
//     "status": 200, "success": true}. CORS headers are sent only to the origins
//     http://localhost:<local port>, http://127.0.0.1:<local port> and https://<base>.
//
// Everything runs on the event loop's one thread (the executor given at construction): call
// every member there, or before the loop runs. The replay's HTTP request runs on a worker
// thread of the server's own.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "forward/inspector_feed.hpp"
#include "protocol/message.hpp"

namespace tarnix::inspect {

/// Bounds on what feed clients and replay callers may cost; tests shorten them.
struct ServerLimits {
    /// A feed client with this many records, or this many bytes, waiting is dropped.
    std::size_t queueRecords = 4096;
    std::size_t queueBytes = 32u << 20;
    /// A feed client whose single write takes longer is dropped.
    std::chrono::milliseconds writeLimit{10000};
    /// Time to read one HTTP request, header and body.
    std::chrono::milliseconds requestReadLimit{30000};
    /// Largest replay request body; above it the answer is 413.
    std::size_t maxReplayBody = 16u << 20;
    /// Overall time limit of the replayed request.
    std::chrono::milliseconds replayTimeout{30000};
};

struct ServerOptions {
    std::int64_t port = 4000;  // 0: a free port (tests)
    std::string subdomain;
    std::string secret;
    std::int64_t localPort = 3000;
    ServerLimits limits;
};

class Server final : public forward::InspectorFeed {
  public:
    Server(boost::asio::any_io_executor executor, ServerOptions options);
    /// Stops, then waits for a replay request still running on the worker thread.
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Logs the address and starts listening; a port that cannot be bound is logged as
    /// "Inspect server error: ..." and leaves the server without a listener. Call once.
    void Start();
    /// Closes the listener and every connection. Safe to repeat.
    void Stop();
    /// The port listened on (0 before Start or when binding failed).
    std::uint16_t BoundPort() const;
    /// The number of connected feed clients.
    std::size_t GetConnectionCount() const;

    /// Encodes the record once (only when a client is connected) and queues it for each
    /// client; never waits on a socket.
    void BroadcastRequest(const std::string& id, const std::string& method, const std::string& path,
                          const protocol::HeaderMap& headers, std::int64_t bodySize,
                          const std::string& body) override;
    void BroadcastResponse(const std::string& id, std::int64_t statusCode,
                           const protocol::HeaderMap& headers, const std::string& body,
                           std::int64_t bodySize) override;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

/// The inspector for a tunnel record that enables it: listens on `port`.
std::unique_ptr<Server> NewServer(boost::asio::any_io_executor executor, std::int64_t port,
                                  std::string subdomain, std::string secret,
                                  std::int64_t localPort);

/// What the client service calls during assembly: makes the inspector from the configuration
/// (InspectPort, Subdomain, LocalPort) and the record's secret, and starts it.
using Factory = std::function<std::unique_ptr<forward::InspectorFeed>(
    const config::Config& config, const protocol::TunnelConnection& record)>;
Factory NewInspectorFactory(boost::asio::any_io_executor executor);

}  // namespace tarnix::inspect
