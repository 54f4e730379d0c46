#pragma once
// The byte stream under a WebSocket layer: a TCP socket, optionally wrapped in TLS, with write
// corking. While corked (or while a flush runs), writes from the WebSocket layer are collected
// in memory and complete at once; Flush() then hands everything collected to the socket with as
// few system calls as possible. A writer corks while it has more small frames queued and
// flushes when its queue runs empty, so a burst of frames costs one socket write.
//
// Loop thread only. One reader and one writer at a time, as for any Asio stream; the writer's
// Flush() counts as the writer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tarnix::net {

/// The corking policy of the frame writers: frames up to kCorkItemLimit bytes are collected
/// while more wait (larger ones go straight to the socket, since copying them would cost more
/// than the system call it saves), and a batch is flushed once kCorkFlushThreshold bytes are
/// collected, even with more frames waiting.
inline constexpr std::size_t kCorkItemLimit = 64 * 1024;
inline constexpr std::size_t kCorkFlushThreshold = 256 * 1024;

/// A read handler that adds the bytes read to a counter and is otherwise the handler it wraps:
/// its executor, allocator and cancellation slot are the wrapped handler's.
template <class Handler>
struct CountingHandler {
    Handler handler;
    std::uint64_t* counter;

    void operator()(boost::system::error_code ec, std::size_t n) {
        *counter += n;
        std::move(handler)(ec, n);
    }
};

class Transport {
  public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using tcp = boost::asio::ip::tcp;
    using TlsStream = boost::asio::ssl::stream<tcp::socket&>;

    explicit Transport(const executor_type& executor) : socket_(executor) {}
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& socket() noexcept { return socket_; }

    /// Wraps the (connected) socket in TLS; the context must outlive the transport.
    TlsStream& EnableTls(boost::asio::ssl::context& context) {
        return tls_.emplace(socket_, context);
    }
    TlsStream* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

    /// Called after every completed socket write (for whoever waits on write progress).
    void SetWriteObserver(std::function<void()> observer) { observer_ = std::move(observer); }
    /// Socket writes started and not yet completed.
    std::size_t WritesInFlight() const noexcept { return inFlight_; }
    /// Socket writes started over the life of this transport (each flush counts once).
    std::size_t SocketWrites() const noexcept { return socketWrites_; }
    /// Bytes the peer delivered, and bytes the socket took from the writer (collected bytes count
    /// once flushed), over the life of this transport. They grow only while the link moves.
    std::uint64_t BytesRead() const noexcept { return bytesRead_; }
    std::uint64_t BytesWritten() const noexcept { return bytesWritten_; }

    void Cork() noexcept { corked_ = true; }
    void Uncork() noexcept { corked_ = false; }
    bool Corked() const noexcept { return corked_; }
    /// Bytes collected and not yet flushed.
    std::size_t Pending() const noexcept { return collected_.size(); }

    /// Writes everything collected, including what arrives while the flush runs. Called only by
    /// the link's writer, after its own WebSocket write completed.
    boost::asio::awaitable<error_code> Flush() {
        flushing_ = true;
        error_code ec;
        while (!collected_.empty() && !ec) {
            std::swap(collected_, flushing_buffer_);
            ++inFlight_;
            ++socketWrites_;
            std::size_t written = 0;
            if (tls_) {
                std::tie(ec, written) = co_await boost::asio::async_write(
                    *tls_, boost::asio::buffer(flushing_buffer_),
                    boost::asio::as_tuple(boost::asio::use_awaitable));
            } else {
                std::tie(ec, written) = co_await boost::asio::async_write(
                    socket_, boost::asio::buffer(flushing_buffer_),
                    boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            --inFlight_;
            bytesWritten_ += written;
            flushing_buffer_.clear();
            if (observer_) observer_();
        }
        if (ec) collected_.clear();
        flushing_ = false;
        co_return ec;
    }

    /// Shuts the socket down and closes it; pending operations fail at once. Safe to repeat.
    void Close() noexcept {
        error_code ignored;
        if (socket_.is_open()) {
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
        }
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                CountingHandler<decltype(handler)> counted{std::move(handler), &bytesRead_};
                if (tls_) {
                    tls_->async_read_some(b, std::move(counted));
                } else {
                    socket_.async_read_some(b, std::move(counted));
                }
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                auto executor = boost::asio::get_associated_executor(handler, get_executor());
                if (corked_ || flushing_) {
                    collect(b, std::move(handler), executor);
                    return;
                }
                ++inFlight_;
                ++socketWrites_;
                auto done = boost::asio::bind_executor(
                    executor, [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                        --inFlight_;
                        bytesWritten_ += n;
                        if (observer_) observer_();
                        std::move(h)(ec, n);
                    });
                if (tls_) {
                    tls_->async_write_some(b, std::move(done));
                } else {
                    socket_.async_write_some(b, std::move(done));
                }
            },
            token, buffers);
    }

  private:
    template <class ConstBufferSequence, class Handler, class Executor>
    void collect(const ConstBufferSequence& buffers, Handler handler, const Executor& executor) {
        if (!socket_.is_open()) {
            boost::asio::post(executor,
                              boost::asio::append(std::move(handler),
                                                  error_code(boost::asio::error::bad_descriptor),
                                                  std::size_t{0}));
            return;
        }
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer piece(*it);
            collected_.append(static_cast<const char*>(piece.data()), piece.size());
            n += piece.size();
        }
        boost::asio::post(executor, boost::asio::append(std::move(handler), error_code{}, n));
    }

    tcp::socket socket_;
    std::optional<TlsStream> tls_;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t bytesWritten_ = 0;
    std::function<void()> observer_;
    std::size_t inFlight_ = 0;
    std::size_t socketWrites_ = 0;
    bool corked_ = false;
    bool flushing_ = false;
    std::string collected_;
    std::string flushing_buffer_;
};

}  // namespace tarnix::net

namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, tarnix::net::CountingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const tarnix::net::CountingHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const tarnix::net::CountingHandler<Handler>& h,
                    const DefaultCandidate& c) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

}  // namespace boost::asio

namespace tarnix::net {

// The WebSocket layer closes the socket through this when it gives up on the link.
inline void beast_close_socket(Transport& transport) { transport.Close(); }

// The WebSocket layer tears the link down through these after a close handshake or a failure.
// The socket is closed at once in both roles: waiting for the peer to end the TCP connection
// first would leave a read hanging on a peer that never does.
inline void teardown(boost::beast::role_type, Transport& transport, boost::system::error_code& ec) {
    transport.Close();
    ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, Transport& transport, TeardownHandler&& handler) {
    transport.Close();
    auto executor = boost::asio::get_associated_executor(handler, transport.get_executor());
    boost::asio::post(executor, boost::asio::append(std::forward<TeardownHandler>(handler),
                                                    boost::system::error_code{}));
}

}  // namespace tarnix::net
