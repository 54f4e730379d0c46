#pragma once
// One WebSocket link between the client and the tunnel service's endpoint: dialling and
// authentication, the tunnel request and keep-alive pings, one writer for every outgoing frame,
// reading text and binary frames into control messages, and the memory of request identifiers
// already taken. The object lives for the whole run; after a loss the supervisor closes it and
// dials again on the same object.
//
// Threading: every member is called on the event loop's thread (the executor given at
// construction). Callers on other threads post to the loop. Only the reader task calls
// ReadMessage; any task may call WriteMessage, SendPing, RequestTunnel and Close, also at once.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "net/bounded_set.hpp"
#include "protocol/chunking.hpp"
#include "protocol/message.hpp"
#include "tunnel/signals.hpp"

namespace tarnix::tunnel {

/// The read limit and the size of the read and write buffers (4 MiB).
inline constexpr std::size_t kMaxMessageSize = 4194304;

class Link;

/// How long a connection waits, once its ping has left, for the link to show life before it takes
/// the link as lost: the ping interval, at most 15 seconds. Any byte from the service counts as
/// life (a pong or any other frame, whole or in part), and so do further bytes the socket takes
/// from the writer, which leave only while the service acknowledges them.
std::chrono::nanoseconds PongDeadline(config::Duration pingInterval);

/// Why a ping loop ended.
enum class PingLoopEnd {
    Stopped,       // the end signal, or a stop offer taken
    NotConnected,  // not connected at a tick
    PingFailed,    // a ping could not be written ("Ping failed: %v")
    Unanswered,    // no life within PongDeadline after a ping: the link was shut down as lost
};

/// A forwarded request that the reader gave up while joining its pieces, to keep the
/// connection's reassembly memory within its bounds (see protocol::ChunkAssembler).
using DroppedRequest = protocol::ChunkAssembler::Dropped;

class Connection {
  public:
    Connection(boost::asio::any_io_executor executor, config::Config config,
               std::optional<auth::Credentials> credentials);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Dials the configured ConnectURL ("ws" or "wss"), performs the WebSocket handshake and,
    /// on success, replaces the socket and sets the connected flag. The error's text is the
    /// cause: a refused upgrade is "websocket: bad handshake" with the code AuthRefused; another
    /// scheme or a user name in the address gives "malformed ws or wss URL" before any traffic.
    boost::asio::awaitable<Result<void>> Connect();
    /// Writes the "tunnel_request" control message (subdomain and local port).
    boost::asio::awaitable<Result<void>> RequestTunnel();
    /// Writes the "ping" control message.
    boost::asio::awaitable<Result<void>> SendPing();
    /// Sends a ping every PingInterval (the first one interval after the start) until `stop`
    /// closes, a stop offer on the stop channel is taken, the connection is not connected at a
    /// tick, or a ping fails ("Ping failed: %v"). When the link shows no life within
    /// PongDeadline after a ping, shuts the link down (a pending read fails at once, as for a
    /// broken link) and returns Unanswered; the caller reports it.
    boost::asio::awaitable<PingLoopEnd> StartPingLoop(std::shared_ptr<Signal> stop);
    /// Hands the message to the connection's single writer and completes when it is written.
    /// Responses in the protobuf mode go out as binary frames (in 1 MiB pieces above 2 MiB, all
    /// pieces contiguous); everything else as one JSON text frame. Dropped with success when
    /// the connection is not connected.
    boost::asio::awaitable<Result<void>> WriteMessage(protocol::Message message);
    /// The same for a message whose body `fillBody` sets only when the writer reaches it, so a
    /// large body waiting behind other frames is not held encoded meanwhile. `bodySize` is the
    /// body's expected size once set.
    boost::asio::awaitable<Result<void>> WriteMessage(
        protocol::Message message, std::function<void(protocol::Message&)> fillBody,
        std::size_t bodySize);
    /// Reads the next control message (text frame, binary forwarded request, or a completed
    /// chunk sequence). Any error ends the caller's reading loop. Only the reader task calls it.
    boost::asio::awaitable<Result<protocol::Message>> ReadMessage();
    /// The close code when the last failed read ended by a close from the peer (1000, 1001, ...,
    /// 1006 when the link ended without a close frame); empty for every other read outcome.
    std::optional<int> LastCloseCode() const { return lastCloseCode_; }
    /// Told, on the reader's task, of every chunked request the reader drops: once when it is
    /// dropped (with the request's identifier when its first piece was held) and, when that
    /// piece comes only later, once more then (`late`, with the identifier). Set before the
    /// reader runs.
    void SetDroppedRequestHandler(std::function<void(const DroppedRequest&)> handler) {
        onDroppedRequest_ = std::move(handler);
    }
    /// On a live connection writes "cache_cleanup" and a close frame 1000, then closes the
    /// socket so that a pending read fails at once. Safe to call at any time and more than once;
    /// callers may ignore the result.
    boost::asio::awaitable<Result<void>> Close();

    void SetRegion(std::string region) { region_ = std::move(region); }
    std::string GetRegion() const { return region_; }

    bool IsConnected() const { return connected_.load(); }
    void SetConnected(bool connected) { connected_.store(connected); }
    bool IsReconnecting() const { return reconnecting_.load(); }
    void SetReconnecting(bool reconnecting) { reconnecting_.store(reconnecting); }

    StopChannel& GetStopChannel() { return stopReconnect_; }
    std::string GetClientID() const { return config_.ClientID; }

    bool HasProcessedRequest(const std::string& id) const { return processedReqIDs_.Has(id); }
    void MarkRequestProcessed(const std::string& id) { processedReqIDs_.Add(id); }

    const config::Config& GetConfig() const { return config_; }

    /// How long Close() waits for the "cache_cleanup" message, and then for the close frame, to
    /// leave before it closes the socket anyway (a stalled peer must not hold the shutdown).
    static constexpr std::chrono::milliseconds kCloseWait{500};

  private:
    boost::asio::awaitable<Result<void>> writeProtobufResponse(std::shared_ptr<Link> link,
                                                               protocol::Message message);
    /// One binary frame in the protobuf mode: the message, an error, or nothing while a chunk
    /// sequence waits for more pieces.
    std::optional<Result<protocol::Message>> readBinary(std::string_view frame);

    boost::asio::any_io_executor executor_;
    config::Config config_;
    std::optional<auth::Credentials> credentials_;
    std::shared_ptr<Link> conn_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> reconnecting_{false};
    StopChannel stopReconnect_;
    std::string region_;
    net::BoundedSet processedReqIDs_;
    protocol::ChunkAssembler chunkAssembler_;
    std::function<void(const DroppedRequest&)> onDroppedRequest_;
    std::optional<int> lastCloseCode_;
};

/// A new connection: not connected, no socket, empty region, fresh caches. Opens nothing.
std::unique_ptr<Connection> NewConnection(boost::asio::any_io_executor executor,
                                          config::Config config,
                                          std::optional<auth::Credentials> credentials);

}  // namespace tarnix::tunnel
