#include "service/response_writer.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "log/log.hpp"
#include "protocol/encoding.hpp"

namespace tarnix::service {

namespace {

// Pieces of a streamed body from this size on are copied out only when the writer reaches them.
constexpr std::size_t kDeferPieceFrom = 64 * 1024;

}  // namespace

ResponseWriter::ResponseWriter(const config::Config& config, console::Console& console)
    : config_(config), console_(console), contentCache_(net::BoundedSet::kDefaultCapacity) {}

boost::asio::awaitable<Result<void>> ResponseWriter::SendWhole(tunnel::Connection* conn,
                                                               protocol::Message response) {
    // Not a coroutine of its own: the request path pays for no extra frame.
    response.Subdomain = config_.Subdomain;
    return conn->WriteMessage(std::move(response));
}

boost::asio::awaitable<Result<void>> ResponseWriter::SendStreamed(
    int n, tunnel::Connection* conn, StreamedRequest* request, protocol::StreamingMessage message) {
    // A response in pieces carries its status in the first record and ends with a record
    // without one: the console hears of it at the end, with the status it started with.
    if (message.Type == "http_response_start") request->status = message.StatusCode;
    if (message.Type == "http_response_end") {
        const std::int64_t status = message.StatusCode > 0 ? message.StatusCode : request->status;
        if (status > 0) {
            console_.UpdateHTTPResponse(request->id, request->method, request->path, status,
                                        std::chrono::steady_clock::now() - request->arrived);
        }
    }

    protocol::Message out;
    out.Type = message.Type;
    out.ID = message.ID;
    out.Subdomain = config_.Subdomain;
    out.StatusCode = message.StatusCode;
    out.Headers = std::move(message.Headers);
    // A large piece of the body is copied out (and encoded, for a binary body) only when the
    // connection's writer reaches it: with many responses under way, their pieces would
    // otherwise all wait in the writer's queue at once, each held twice (its text and its frame).
    bool deferPiece = message.bodyOwner && message.BodyPiece.size() >= kDeferPieceFrom;
    if (message.bodyOwner && !deferPiece) {
        out.Body = protocol::Bytes{message.PieceText()};
    } else if (!message.bodyOwner) {
        out.Body = std::move(message.Body);
    }
    out.BodyHash = message.BodyHash;
    out.BodySize = message.BodySize;
    out.Method = message.Method;
    out.RequestPath = message.URL;

    if (!out.BodyHash.empty() && out.Type == "http_response_end") {
        const std::string shortHash = out.BodyHash.substr(0, 8);
        if (contentCache_.Has(out.BodyHash)) {
            log::Infof("Connection {}: Using cached content (hash: {}, size: {} bytes)", n,
                       shortHash, out.BodySize);
            out.Body = std::monostate{};
            deferPiece = false;
        } else {
            log::Infof("Connection {}: Caching new content (hash: {}, size: {} bytes)", n,
                       shortHash, out.BodySize);
            contentCache_.Add(out.BodyHash);
        }
    }

    if (message.ChunkInfo) {
        out.Headers["X-Chunk-Info"] =
            fmt::format("{}/{}", message.ChunkInfo->ChunkIndex + 1, message.ChunkInfo->TotalChunks);
    }
    if (deferPiece) {
        const std::size_t textSize = message.pieceIsRaw
                                         ? protocol::Base64EncodedSize(message.BodyPiece.size())
                                         : message.BodyPiece.size();
        // The piece's bytes stay alive through bodyOwner, which the filler keeps.
        auto fill = [piece = std::move(message)](protocol::Message& m) {
            m.Body = protocol::Bytes{piece.PieceText()};
        };
        co_return co_await conn->WriteMessage(std::move(out), std::move(fill),
                                              protocol::Base64EncodedSize(textSize));
    }
    co_return co_await conn->WriteMessage(std::move(out));
}

}  // namespace tarnix::service
