/*
 * Queues outgoing WebSocket frames and lets a single coroutine write them. Submit and
 * CloseHandshake append an item to queue_ and cancel wake_; runWriter pops items in order, sends
 * them through writeItem or closeFrame and reports the outcome through finish. A submitter sleeps
 * on the timer of its own Completion, CloseHandshake on progress_, and cancelling the timer is
 * what wakes them. The first error stays in failed_, and items reached after it fail with it
 * instead of being written.
 */
#include "tunnel/link.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <exception>
#include <tuple>

#include "log/log.hpp"
#include "tunnel/ws_errors.hpp"

namespace tarnix::tunnel {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {
using net::kCorkFlushThreshold;
using net::kCorkItemLimit;
// Read by the writer for each data item it pops, so a change also reaches links that are already
// running.
std::atomic<bool> g_corking{true};
// A link adds its count in its destructor, so the writes of a link that still exists are not
// included yet.
std::atomic<std::size_t> g_socketWrites{0};
}  // namespace

void SetWriteCorking(bool enabled) { g_corking.store(enabled); }
std::size_t SocketWritesStarted() { return g_socketWrites.load(); }

// Shared by the queue item and the coroutine that waits for it, so the writer can still record the
// result after a cancelled waiter has gone.
struct Link::Completion {
    explicit Completion(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;  // cancelled when the item is finished
    bool done = false;
    error_code ec;
};

Link::Link(asio::any_io_executor executor)
    : ws_(executor),
      wake_(executor, asio::steady_timer::time_point::max()),
      progress_(executor, asio::steady_timer::time_point::max()) {
    // The observer runs notify so that CloseHandshake looks at WritesInFlight() again. It captures
    // a plain `this` because a shared_ptr stored inside ws_ would make the link own itself.
    transport().SetWriteObserver([this] { notify(); });
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::close) peerCloseSeen_ = true;
    });
}

// The flag separates "no close frame yet" from "a close frame without a status", since reason()
// returns an object in both cases.
std::optional<websocket::close_reason> Link::PeerClose() const {
    if (!peerCloseSeen_) return std::nullopt;
    return ws_.reason();
}

Link::~Link() {
    g_socketWrites.fetch_add(transport().SocketWrites());
    transport().Close();
}

void Link::notify() { progress_.cancel(); }

void Link::StartWriter() {
    if (writerStarted_) return;
    writerStarted_ = true;
    // The coroutine holds a shared_ptr to the link, so the link must already be owned by one here.
    // While the loop runs, the writer keeps the link alive until Shutdown() lets it leave its
    // loop; dropping the other pointers is not enough.
    asio::co_spawn(ws_.get_executor(), runWriter(shared_from_this()), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::Errorf("Tunnel writer ended unexpectedly: {}", ex.what());
        }
    });
}

asio::awaitable<Result<void>> Link::Submit(std::vector<OutFrame> frames) {
    if (shutdown_ || closedLocally_ || failed_) {
        co_return DescribeWriteError(failed_ ? failed_ : asio::error::operation_aborted,
                                     closedLocally_);
    }
    Item item;
    // Includes buildSize, so a frame that is built late counts with its expected weight when the
    // writer decides about corking.
    for (const auto& f : frames) item.bytes += f.size();
    item.frames = std::move(frames);
    auto done = std::make_shared<Completion>(ws_.get_executor());
    item.done = done;
    queue_.push_back(std::move(item));
    // Does nothing while the writer is busy, which is fine: it looks at the queue again before it
    // parks.
    wake_.cancel();
    while (!done->done) {
        co_await done->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Only the writer finishes an item; a wait that ends without that was cancelled by
        // the caller. The frames stay queued and are written anyway.
        if (!done->done) co_return Error("write abandoned by its caller");
    }
    if (done->ec) co_return DescribeWriteError(done->ec, closedLocally_);
    co_return Result<void>{};
}

// Keeps only the first error, because that is what later submitters are told. `done` must be set
// before the timer is cancelled, or the woken Submit would take the wake-up for its own
// cancellation.
void Link::finish(Item& item, const error_code& ec) {
    if (ec && !failed_) failed_ = ec;
    if (item.close) closeDone_ = true;
    if (item.done) {
        item.done->done = true;
        item.done->ec = ec;
        item.done->timer.cancel();
    }
    item.frames.clear();
    notify();
}

asio::awaitable<error_code> Link::writeItem(Item& item) {
    for (auto& frame : item.frames) {
        if (frame.build) {
            frame.build(frame.payload);
            frame.build = nullptr;  // what it held is no longer needed
        }
        // The stream keeps this setting between messages, so it is set again for each frame.
        ws_.binary(frame.binary);
        error_code ec;
        if (frame.body.empty() && frame.tail.empty()) {
            std::tie(ec, std::ignore) = co_await ws_.async_write(
                asio::buffer(frame.payload), asio::as_tuple(asio::use_awaitable));
        } else {
            // Sends the three pieces as one message without joining them in memory. The strings
            // they point to live in the item, which must stay in place until the write completes.
            const std::array<asio::const_buffer, 3> pieces{
                asio::buffer(frame.payload), asio::buffer(frame.body), asio::buffer(frame.tail)};
            std::tie(ec, std::ignore) =
                co_await ws_.async_write(pieces, asio::as_tuple(asio::use_awaitable));
        }
        if (ec) co_return ec;
        // Free large pieces as soon as they are out.
        std::string().swap(frame.payload);
        frame.body = {};
        frame.owner.reset();
    }
    co_return error_code{};
}

asio::awaitable<error_code> Link::closeFrame() {
    // async_close runs at most once per link. CloseHandshake also reads closeStarted_, to tell a
    // link that is closing from one that was never open.
    if (closeStarted_ || !ws_.is_open()) co_return error_code(asio::error::operation_aborted);
    closeStarted_ = true;
    // The WebSocket layer sends the close frame (serialised with the control frames it writes
    // itself), then waits for the peer's answer; CloseHandshake does not wait for that answer.
    auto [ec] = co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal),
                                         asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<void> Link::runWriter(std::shared_ptr<Link> self) {
    net::Transport& transport = self->transport();
    std::vector<Item> batch;  // written into the cork, finished by the next flush
    auto nextIsSmall = [&] {
        return !self->queue_.empty() && !self->queue_.front().close &&
               self->queue_.front().bytes <= kCorkItemLimit;
    };
    for (;;) {
        if (self->queue_.empty()) {
            if (self->shutdown_) break;
            co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        Item item = std::move(self->queue_.front());
        self->queue_.pop_front();
        // Items popped after a failure or shutdown are still finished, as their submitters would
        // otherwise wait forever.
        if (self->shutdown_ || self->failed_) {
            self->finish(
                item, self->failed_ ? self->failed_ : error_code(asio::error::operation_aborted));
            continue;
        }
        if (item.close) {
            error_code ec = co_await self->closeFrame();
            self->finish(item, ec);
            continue;
        }
        bool small = item.bytes <= kCorkItemLimit && g_corking.load(std::memory_order_relaxed);
        // Corks only when there is something to combine. With small items A, B and C queued, A
        // corks because B waits, B goes on because C waits, and C is written into the cork;
        // nothing follows, so one flush sends all three and then finishes them.
        if (small && (transport.Corked() || nextIsSmall())) {
            transport.Cork();
            error_code ec = co_await self->writeItem(item);
            // A successful write into the cork does not yet mean the bytes were sent, so the item
            // waits here for the flush result.
            batch.push_back(std::move(item));
            if (!ec && nextIsSmall() && transport.Pending() < kCorkFlushThreshold &&
                !self->shutdown_) {
                continue;
            }
            transport.Uncork();
            if (!ec) {
                ec = co_await transport.Flush();
            }
            // One result covers the whole batch: if a write or the flush fails, the earlier items
            // in the cork fail too.
            for (auto& done : batch) self->finish(done, ec);
            batch.clear();
            continue;
        }
        error_code ec = co_await self->writeItem(item);
        self->finish(item, ec);
    }
    for (auto& done : batch) self->finish(done, error_code(asio::error::operation_aborted));
}

asio::awaitable<void> Link::CloseHandshake(std::chrono::steady_clock::duration limit) {
    // Set before queueing, so Submit refuses new frames while those already queued still go out
    // ahead of the close frame.
    closedLocally_ = true;
    if (shutdown_) co_return;
    Item item;
    item.close = true;
    auto done = std::make_shared<Completion>(ws_.get_executor());
    item.done = done;
    queue_.push_back(std::move(item));
    wake_.cancel();
    // The deadline is set once, before the loop. A notify() cancels only the current wait, so
    // repeated wake-ups do not extend the limit.
    progress_.expires_after(limit);
    for (;;) {
        if (done->done || shutdown_) break;
        // The close frame has left once the WebSocket layer is no longer open and no socket
        // write is pending; the peer's answer is not waited for.
        if (closeStarted_ && !ws_.is_open() && transport().WritesInFlight() == 0) break;
        auto [ec] = co_await progress_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) break;  // the limit passed
    }
}

void Link::Shutdown() {
    if (shutdown_) return;
    // The flag is set before the writer is woken, so that it finds the empty queue and ends. An
    // item the writer has already popped is not in the queue, and the writer finishes that one
    // itself.
    shutdown_ = true;
    closedLocally_ = true;
    transport().Close();
    while (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        finish(item, error_code(asio::error::operation_aborted));
    }
    wake_.cancel();
    progress_.cancel();
}

}  // namespace tarnix::tunnel
