#pragma once
// The forwarder: replays a request that came over the tunnel against the developer's local
// server (http://localhost:<LocalPort>) and turns the answer into a response message, whole
// or as a streamed series.
//
// All calls run on the event loop's executor (one thread); any number of ProcessRequest and
// ProcessRequestWithStreaming coroutines may be in flight at once. The Handler keeps a
// keep-alive pool of connections to the local server; destroy it only after every coroutine
// it started has finished.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "config/config.hpp"
#include "forward/inspector_feed.hpp"
#include "protocol/chunking.hpp"
#include "protocol/message.hpp"

namespace tarnix::net {
class HttpClient;
class HttpResponse;
struct HttpRequest;
}  // namespace tarnix::net

namespace tarnix::forward {

class Handler {
  public:
    /// `inspector` may be null (no feed); when set it must outlive the Handler.
    Handler(boost::asio::any_io_executor executor, const config::Config& config,
            InspectorFeed* inspector);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    /// The whole response as one "http_response" message. Never fails: a request that cannot
    /// be built, sent or read becomes a status 500 message with a text body naming the cause.
    boost::asio::awaitable<protocol::Message> ProcessRequest(protocol::Message request);

    using SendFunc =
        std::function<boost::asio::awaitable<Result<void>>(protocol::StreamingMessage)>;
    /// The response as a streamed series handed to `send` one record at a time, in order.
    /// Returns the first error `send` returned (nothing is sent after it), or success; a
    /// failure of the local request is reported through `send` as one status 500 record.
    boost::asio::awaitable<Result<void>> ProcessRequestWithStreaming(SendFunc send,
                                                                     protocol::Message request);

  private:
    boost::asio::awaitable<Result<net::HttpResponse>> sendLocal(net::HttpRequest request);

    std::int64_t localPort_;
    InspectorFeed* inspector_;
    protocol::ChunkManager chunkManager_;
    std::unique_ptr<net::HttpClient> httpClient_;
};

std::unique_ptr<Handler> NewHandler(boost::asio::any_io_executor executor,
                                    const config::Config& config, InspectorFeed* inspector);

}  // namespace tarnix::forward
