#pragma once
// Sends a forwarded request's answer back on the connection it came from: whole (the connection
// frames it, as protocol-buffer binary frames) or, in the JSON frame mode, record by record as
// control messages, where a large body the service already holds goes as its hash alone.
//
// Threading: constructed and called on the event loop's thread only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "console/console.hpp"
#include "net/bounded_set.hpp"
#include "protocol/chunking.hpp"
#include "protocol/message.hpp"
#include "tunnel/connection.hpp"

namespace tarnix::service {

/// What the console is told about a request whose answer is streamed.
struct StreamedRequest {
    std::string id;
    std::string method;
    std::string path;
    std::chrono::steady_clock::time_point arrived;
    std::int64_t status = 0;  // from the first record of an answer sent in pieces
};

class ResponseWriter {
  public:
    /// `config` (its subdomain) and `console` must outlive the writer.
    ResponseWriter(const config::Config& config, console::Console& console);
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    /// Sends a whole response, stamped with the tunnel's subdomain; the write's outcome.
    boost::asio::awaitable<Result<void>> SendWhole(tunnel::Connection* conn,
                                                   protocol::Message response);
    /// Sends one record of `request`'s streamed answer as a control message on connection `n`,
    /// telling the console when the answer ends; the write's outcome. `request` must stay alive
    /// until the returned task completes.
    boost::asio::awaitable<Result<void>> SendStreamed(int n, tunnel::Connection* conn,
                                                      StreamedRequest* request,
                                                      protocol::StreamingMessage message);
    /// Forgets every body hash sent so far (the service forgets them when a connection closes).
    void ForgetContent() { contentCache_.Clear(); }

  private:
    const config::Config& config_;
    console::Console& console_;
    net::BoundedSet contentCache_;
};

}  // namespace tarnix::service
