#pragma once
// One open WebSocket link and its single writer. Every frame of the link (text, binary, the
// pieces of one chunked response, the close frame) goes through the writer's queue; one queue
// item is written whole before the next one starts, so the pieces of one item never interleave
// with other frames. The writer corks the transport while more small items wait, so several
// frames leave in one system call, and flushes when its queue runs empty.
//
// Held by std::shared_ptr: the Connection, the writer coroutine and a reader in ReadMessage
// each keep the link alive while they use it. Loop thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/transport.hpp"

namespace tarnix::tunnel {

/// One WebSocket data frame to write: `payload`, then the bytes of `body` (which `owner` keeps
/// alive, often shared by several frames of one response), then `tail`.
///
/// A frame may instead be built late: `build` fills `payload` when the writer reaches the frame,
/// so a large frame waiting in the queue behind others takes no memory until its turn (and none
/// at all when the link fails first). `buildSize` is what the built frame is expected to weigh.
struct OutFrame {
    bool binary = false;
    std::string payload;
    std::string_view body;
    std::string tail;
    std::shared_ptr<const std::string> owner;
    std::function<void(std::string& payload)> build;
    std::size_t buildSize = 0;

    std::size_t size() const { return payload.size() + body.size() + tail.size() + buildSize; }
};

/// Turns write corking on or off for every link (on by default). For measurements only.
void SetWriteCorking(bool enabled);
/// Socket writes started by every link of the process so far. For measurements only.
std::size_t SocketWritesStarted();

class Link : public std::enable_shared_from_this<Link> {
  public:
    using WebSocket = boost::beast::websocket::stream<net::Transport, false>;  // no compression

    explicit Link(boost::asio::any_io_executor executor);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    WebSocket& ws() { return ws_; }
    net::Transport& transport() { return ws_.next_layer(); }
    boost::beast::flat_buffer& readBuffer() { return readBuffer_; }
    /// Keeps the TLS context alive as long as the stream that uses it.
    void SetTlsContext(std::shared_ptr<boost::asio::ssl::context> context) {
        tlsContext_ = std::move(context);
    }

    /// Starts the writer coroutine. Once, after the handshake.
    void StartWriter();

    /// Queues the frames as one item and completes when all are written (or the first write
    /// failed). Fails at once once the link is shut down.
    boost::asio::awaitable<Result<void>> Submit(std::vector<OutFrame> frames);

    /// Queues a close frame with status 1000 behind everything already queued and waits until
    /// it has left (or the close failed), at most `limit`. From here on, reads and writes that
    /// fail report the link as closed by this side.
    boost::asio::awaitable<void> CloseHandshake(std::chrono::steady_clock::duration limit);

    /// Closes the socket (a pending read fails at once), fails every queued item and ends the
    /// writer. Safe to repeat.
    void Shutdown();

    bool ClosedLocally() const { return closedLocally_; }
    /// The close frame the peer sent on this link, once one arrived.
    std::optional<boost::beast::websocket::close_reason> PeerClose() const;
    bool IsShutdown() const { return shutdown_; }

  private:
    struct Completion;
    struct Item {
        bool close = false;
        std::vector<OutFrame> frames;
        std::size_t bytes = 0;
        std::shared_ptr<Completion> done;
    };

    static boost::asio::awaitable<void> runWriter(std::shared_ptr<Link> self);
    boost::asio::awaitable<boost::system::error_code> writeItem(Item& item);
    boost::asio::awaitable<boost::system::error_code> closeFrame();
    void finish(Item& item, const boost::system::error_code& ec);
    void notify();

    std::shared_ptr<boost::asio::ssl::context> tlsContext_;  // outlives ws_
    WebSocket ws_;
    boost::beast::flat_buffer readBuffer_;
    std::deque<Item> queue_;
    boost::asio::steady_timer wake_;      // the idle writer parks here
    boost::asio::steady_timer progress_;  // CloseHandshake parks here
    bool writerStarted_ = false;
    bool closedLocally_ = false;
    bool peerCloseSeen_ = false;
    bool closeStarted_ = false;
    bool closeDone_ = false;
    bool shutdown_ = false;
    boost::system::error_code failed_;
};

}  // namespace tarnix::tunnel
