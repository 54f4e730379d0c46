#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that runs on a thread of its
// own, records every request it reads, and answers through a handler the test supplies. The
// answer can misbehave on purpose: delays, chunked or close-delimited bodies, a cut body, a
// close after the answer, a dropped request, or raw bytes.
//
// Link: compile local_http_server.cpp into the test and link tarnix_net (Asio and Beast).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::testing {

struct ServerRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    std::uint64_t connection = 0;  // 1 for the first accepted connection, and so on

    /// Every value of the field (any letter case), in order.
    std::vector<std::string> Values(std::string_view name) const;
    /// The first value, or "" when absent.
    std::string Header(std::string_view name) const;
    bool Has(std::string_view name) const;
};

struct ServerResponse {
    enum class Framing { ContentLength, Chunked, CloseDelimited, None };

    int status = 200;
    std::optional<std::string> reason;  // absent: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::ContentLength;
    std::chrono::milliseconds delay{0};      // before the status line
    std::chrono::milliseconds bodyDelay{0};  // between the header and the body
    std::optional<std::size_t> cutAfter;     // close after this many body bytes
    bool closeAfter = false;   // close the connection after the answer without saying so
    bool resetAfter = false;   // like closeAfter, with a reset instead of an orderly close
    bool dropRequest = false;  // close without answering
    std::string raw;           // when set, written instead of everything above, then closed
};

/// Answers 200 with the request's body and Content-Type "application/octet-stream".
ServerResponse EchoResponse(const ServerRequest& request);
/// gzip-compressed form of the bytes.
std::string GzipBytes(std::string_view bytes);

class LocalHttpServer {
  public:
    using Handler = std::function<ServerResponse(const ServerRequest&)>;

    explicit LocalHttpServer(Handler handler = EchoResponse);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    void SetHandler(Handler handler);
    std::vector<ServerRequest> Requests() const;
    std::size_t ConnectionsAccepted() const;
    /// Waits until the server has closed at least `count` connections itself.
    bool WaitForServerCloses(std::size_t count, std::chrono::milliseconds limit);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

/// A port on 127.0.0.1 with nothing listening (bound once, then released).
std::uint16_t UnusedPort();

}  // namespace tarnix::testing
