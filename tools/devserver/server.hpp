#pragma once
// The local tunnel service: one listener on 127.0.0.1 that serves the tunnel API, the WebSocket
// tunnel endpoint, the update objects, and every other request as a public request forwarded
// over a tunnel; all of it over TLS when a certificate is given, as the hosted service does.
// Everything runs on the one thread that runs the io_context; no member is thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "line_log.hpp"

namespace tarnix::devserver {

struct Options {
    std::uint16_t port = 8080;
    std::string region = "local";
    /// When set, the first connection to join a tunnel is told once, right after the tunnel is
    /// created, that the tunnel now lives in this region (a "pong" naming it), as when the
    /// service moves a tunnel.
    std::string moveRegion;
    std::string authType = "None";
    std::string basicUser;
    std::string basicPassword;
    /// When set, the API and the tunnel endpoint require "Authorization: Bearer <token>".
    std::string token;
    bool inspect = false;
    std::int64_t inspectPort = 0;
    std::string inspectSecret;
    /// Forward requests as JSON text frames instead of protobuf binary frames.
    bool json = false;
    /// When set, GET /v0/b/<bucket>/o/<escaped path>?alt=media answers with the file
    /// <updateDir>/<path>, as the object storage that holds the client's updates.
    std::string updateDir;
    /// How long a public request waits for the tunnel's answer before it gets 504.
    std::chrono::steady_clock::duration responseTimeout = std::chrono::seconds(30);
    /// When both are set, every connection is TLS with this PEM certificate chain and key.
    std::string tlsCert;
    std::string tlsKey;
};

/// Opens `acceptor` and listens on 127.0.0.1:`port` (0 picks a free one); closed again on
/// failure.
boost::system::error_code ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                                           std::uint16_t port);

class Server {
  public:
    Server(boost::asio::io_context& ioc, Options options, LineLog& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Loads the TLS certificate and key of the options (nothing to do without them). Before
    /// Start; an error names the file that could not be used.
    Result<void> LoadTls();
    /// Binds and listens on 127.0.0.1 at the configured port (0 picks a free one).
    boost::system::error_code Listen();
    /// The port actually bound; valid after Listen succeeded.
    std::uint16_t Port() const;
    /// Starts accepting connections.
    void Start();
    /// Closes the listener and every connection and wakes every waiting request. Afterwards no
    /// task of the server touches it again; safe to repeat.
    void Stop();

    struct State;  // sessions, tunnels and waiting requests

  private:
    std::unique_ptr<State> state_;
};

}  // namespace tarnix::devserver
