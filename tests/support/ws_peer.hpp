#pragma once
// A scriptable WebSocket server for tests, on 127.0.0.1 port 0 on the test's own io_context.
// A test accepts a connection, reads the upgrade request, answers it (or refuses it), and then
// reads and writes frames one by one, or misbehaves on the raw byte stream: frames that lie
// about their length, a TCP link dropped mid-message, certificates nobody trusts.
//
// Everything runs on the loop of the io_context given at construction; the coroutines are
// awaited from the test's script.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::testing {

/// A certificate and its key in PEM.
struct PeerCertificate {
    std::string certPem;
    std::string keyPem;
};

/// A self-signed certificate (its own CA) for the given DNS names and IP addresses.
PeerCertificate MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                          const std::vector<std::string>& ipAddresses);

/// One frame as the peer read it.
struct PeerFrame {
    enum class Kind { Text, Binary, Close, Failed };
    Kind kind = Kind::Failed;
    std::string payload;  // data, or the close reason
    int closeCode = 0;    // for Close: the client's status code (1005 when it sent none)
    std::string error;    // for Failed
};

/// A server frame (unmasked) with the given opcode and payload, for raw writes. `declaredLength`
/// overrides the length written in the header (a frame that lies about its size).
std::string ServerFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                        std::optional<std::uint64_t> declaredLength = std::nullopt);

class PeerSession {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    PeerSession(boost::asio::ip::tcp::socket socket,
                std::shared_ptr<boost::asio::ssl::context> tls);
    ~PeerSession();

    /// For a TLS peer: the server handshake's outcome (empty when it succeeded or no TLS).
    const std::string& TlsError() const { return tlsError_; }
    boost::asio::awaitable<void> TlsHandshake();

    /// Reads the client's HTTP upgrade request; false when none came.
    boost::asio::awaitable<bool> ReadUpgrade();
    const Request& UpgradeRequest() const { return request_; }

    /// Answers the upgrade request with a plain HTTP response and closes the connection.
    boost::asio::awaitable<void> Refuse(boost::beast::http::status status,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::string body);
    /// Completes the WebSocket upgrade; false on failure.
    boost::asio::awaitable<bool> AcceptUpgrade();

    /// Reads the next whole message (or the client's close frame).
    boost::asio::awaitable<PeerFrame> Read();
    boost::asio::awaitable<bool> WriteText(std::string payload);
    boost::asio::awaitable<bool> WriteBinary(std::string payload);
    /// Sends a close frame and does not wait for the answer.
    boost::asio::awaitable<bool> SendClose(int code, std::string reason);

    /// Writes bytes straight to the socket, under the WebSocket layer (plain TCP only).
    boost::asio::awaitable<bool> WriteRaw(std::string bytes);
    /// Reads one raw frame sent by the client (masked), returning its opcode and unmasked
    /// payload; for a peer that bypassed the WebSocket layer (plain TCP only).
    boost::asio::awaitable<std::optional<std::pair<std::uint8_t, std::string>>> ReadRawFrame();
    /// Drops the TCP connection at once.
    void Drop();

  private:
    boost::asio::awaitable<std::optional<std::string>> readExactly(std::size_t n);
    template <class WebSocket>
    static boost::asio::awaitable<PeerFrame> readFrom(WebSocket& ws,
                                                      boost::beast::flat_buffer& buffer);

    using PlainWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    using TlsWs =
        boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    boost::asio::ip::tcp::socket& socket();

    std::shared_ptr<boost::asio::ssl::context> tlsContext_;
    std::unique_ptr<PlainWs> plainWs_;
    std::unique_ptr<TlsWs> tlsWs_;
    boost::beast::flat_buffer buffer_;
    Request request_;
    std::string tlsError_;
};

class WsPeer {
  public:
    /// Listens on 127.0.0.1 port 0; with a certificate, every connection is TLS.
    explicit WsPeer(boost::asio::io_context& ioc,
                    std::optional<PeerCertificate> certificate = std::nullopt);

    std::uint16_t Port() const { return port_; }
    /// "<scheme>://<host>:<port><path>", by default the tunnel endpoint's path.
    std::string Url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1",
                    std::string_view path = "/-.-/ws/connect") const;

    /// Accepts the next TCP connection (and runs the TLS server handshake on a TLS peer).
    boost::asio::awaitable<std::unique_ptr<PeerSession>> Accept();

    /// True when a client connection waits in the listen backlog, not yet accepted (tells
    /// whether a client dialled at all). Takes that connection and closes it.
    bool TakeWaitingConnection();

    /// Stops listening.
    void Stop();

  private:
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::uint16_t port_ = 0;
};

}  // namespace tarnix::testing
