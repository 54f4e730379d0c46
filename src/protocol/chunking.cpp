#include "protocol/chunking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <tuple>

#include "protocol/encoding.hpp"

namespace tarnix::protocol {

namespace {

// A sequence may take this long from its first piece to its last; exactly this long still passes.
constexpr std::chrono::seconds kAssemblyTimeout{30};
// What a sequence and each of its pieces weigh besides their bytes (tracker, map node, index),
// so that a flood of empty pieces is bounded too.
constexpr std::size_t kSequenceOverhead = 256;
constexpr std::size_t kPieceOverhead = 64;
// Identifiers of dropped sequences remembered, to ignore the pieces of theirs still coming.
constexpr std::size_t kRememberedDrops = 64;

bool Expired(std::chrono::system_clock::time_point start,
             std::chrono::system_clock::time_point now) {
    return now - start > kAssemblyTimeout;
}

}  // namespace

std::string NewUUID() {
    // A generator is not safe to share between threads; each thread draws from its own.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::vector<ChunkPiece> CutIntoChunks(std::size_t size, std::string_view messageType) {
    const std::string sequenceId = NewUUID();
    const std::size_t count = (size + kChunkSize - 1) / kChunkSize;
    std::vector<ChunkPiece> pieces;
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        pieces.push_back(ChunkPiece{
            .chunk = ChunkedMessage{.sequence_id = sequenceId,
                                    .chunk_index = static_cast<std::int32_t>(i),
                                    .total_chunks = static_cast<std::int32_t>(count),
                                    .data = {},
                                    .message_type = std::string(messageType)},
            .begin = i * kChunkSize,
            .end = std::min((i + 1) * kChunkSize, size),
        });
    }
    return pieces;
}

Result<std::vector<ChunkedMessage>> CreateChunks(std::string_view data,
                                                 std::string_view messageType) {
    if (data.empty()) return Error("cannot chunk empty data");
    std::vector<ChunkPiece> pieces = CutIntoChunks(data.size(), messageType);
    std::vector<ChunkedMessage> chunks;
    chunks.reserve(pieces.size());
    for (ChunkPiece& piece : pieces) {
        piece.chunk.data = data.substr(piece.begin, piece.end - piece.begin);
        chunks.push_back(std::move(piece.chunk));
    }
    return chunks;
}

ChunkAssembler::ChunkAssembler(Clock clock, Limits limits)
    : clock_(std::move(clock)), limits_(limits) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

ChunkAssembler::Sequences::iterator ChunkAssembler::erase(Sequences::iterator it) {
    heldBytes_ -= it->second.held;
    return sequences_.erase(it);
}

void ChunkAssembler::dropOldest(AssemblyBound bound, std::vector<Dropped>& dropped) {
    auto oldest =
        std::min_element(sequences_.begin(), sequences_.end(), [](const auto& a, const auto& b) {
            return std::tie(a.second.StartTime, a.second.arrival) <
                   std::tie(b.second.StartTime, b.second.arrival);
        });
    const SequenceTracker& tracker = oldest->second;
    const bool sequences = bound == AssemblyBound::Sequences;
    Dropped record{
        .sequenceId = oldest->first,
        .pieces = tracker.inOrderEnds.size() + tracker.ReceivedData.size(),
        .totalChunks = tracker.TotalChunks,
        .bytes = tracker.held,
        .reason = sequences ? fmt::format("more than {} sequences open", limits_.maxSequences)
                            : fmt::format("the pieces held for reassembly exceed {} bytes",
                                          limits_.maxBytes),
        .bound = bound,
        .limit = sequences ? limits_.maxSequences : limits_.maxBytes,
        .messageType = tracker.MessageType,
        .head = {},
        .late = false,
    };
    // The pieces joined in order begin with the first; otherwise it may be among the others.
    std::string_view first;
    if (!tracker.inOrderEnds.empty()) {
        first = tracker.inOrder;
    } else if (auto piece = tracker.ReceivedData.find(0); piece != tracker.ReceivedData.end()) {
        first = piece->second;
    }
    if (!first.empty()) record.head = PeekMessageHead(first, record.messageType == "http_request");
    if (recentlyDropped_.size() == kRememberedDrops) recentlyDropped_.pop_front();
    recentlyDropped_.push_back(DropMemo{record, !record.head.id.empty()});
    dropped.push_back(std::move(record));
    erase(oldest);
}

ChunkAssembler::DropMemo* ChunkAssembler::findDropped(const std::string& sequenceId) {
    for (DropMemo& memo : recentlyDropped_) {
        if (memo.record.sequenceId == sequenceId) return &memo;
    }
    return nullptr;
}

Result<ChunkAssembler::Assembled> ChunkAssembler::AddChunk(const ChunkedMessage& chunk) {
    const auto now = clock_();

    // Sequences whose last pieces never come would otherwise stay for the life of the
    // connection; every arriving piece clears the ones that can no longer complete in time.
    for (auto it = sequences_.begin(); it != sequences_.end();) {
        if (it->first != chunk.sequence_id && Expired(it->second.StartTime, now)) {
            it = erase(it);
        } else {
            ++it;
        }
    }

    // The rest of a dropped sequence can never complete; holding it again would only push out
    // the sequences that still can.
    if (DropMemo* memo = findDropped(chunk.sequence_id)) {
        Assembled ignored;
        ignored.ignored = true;
        // Its first piece names the message, which can then still be answered.
        if (!memo->headKnown && chunk.chunk_index == 0) {
            memo->record.head =
                PeekMessageHead(chunk.data, memo->record.messageType == "http_request");
            if (!memo->record.head.id.empty()) {
                memo->headKnown = true;
                Dropped late = memo->record;
                late.late = true;
                ignored.dropped.push_back(std::move(late));
            }
        }
        return ignored;
    }

    auto it = sequences_.find(chunk.sequence_id);
    if (it != sequences_.end()) {
        if (Expired(it->second.StartTime, now)) {
            erase(it);
            return Error("chunk assembly timeout for sequence " + chunk.sequence_id);
        }
        it->second.LastUpdate = now;
    } else {
        if (chunk.total_chunks == 1) {
            // Complete on arrival: no need to keep a copy in a tracker first.
            return Assembled{std::string(chunk.data), chunk.message_type, true, false, {}};
        }
        SequenceTracker tracker;
        tracker.MessageType = chunk.message_type;
        tracker.TotalChunks = chunk.total_chunks;
        tracker.StartTime = now;
        tracker.LastUpdate = now;
        tracker.arrival = ++arrivals_;
        tracker.held = kSequenceOverhead + chunk.sequence_id.size() + chunk.message_type.size();
        heldBytes_ += tracker.held;
        it = sequences_.emplace(chunk.sequence_id, std::move(tracker)).first;
    }

    SequenceTracker& tracker = it->second;
    const std::size_t heldBefore = tracker.held;
    const auto inOrderCount = static_cast<std::int64_t>(tracker.inOrderEnds.size());
    if (tracker.ReceivedData.empty() && chunk.chunk_index == inOrderCount) {
        const std::size_t capacityBefore = tracker.inOrder.capacity();
        if (tracker.inOrder.empty()) {
            // Room for the whole sequence when the pieces are as large as the first, as far as
            // the bytes limit allows: the total is the peer's word, and what is set aside counts.
            const auto expected =
                static_cast<std::uint64_t>(tracker.TotalChunks) * chunk.data.size();
            if (heldBytes_ <= limits_.maxBytes && expected <= limits_.maxBytes - heldBytes_) {
                tracker.inOrder.reserve(static_cast<std::size_t>(expected));
            }
        }
        tracker.inOrder.append(chunk.data);
        tracker.inOrderEnds.push_back(tracker.inOrder.size());
        tracker.held += tracker.inOrder.capacity() - capacityBefore + kPieceOverhead;
    } else {
        if (tracker.ReceivedData.empty()) {
            // Out of order or repeated: keep each piece on its own from now on.
            tracker.held -= tracker.inOrder.capacity();
            std::size_t begin = 0;
            for (std::size_t i = 0; i < tracker.inOrderEnds.size(); ++i) {
                const std::size_t end = tracker.inOrderEnds[i];
                tracker.ReceivedData.emplace(static_cast<std::int32_t>(i),
                                             tracker.inOrder.substr(begin, end - begin));
                tracker.held += end - begin;
                begin = end;
            }
            tracker.inOrder = std::string();
            tracker.inOrderEnds.clear();
        }
        auto [slot, inserted] = tracker.ReceivedData.try_emplace(chunk.chunk_index);
        if (inserted) {
            tracker.held += kPieceOverhead;
        } else {
            tracker.held -= slot->second.size();
        }
        slot->second.assign(chunk.data);
        tracker.held += slot->second.size();
    }
    heldBytes_ = heldBytes_ - heldBefore + tracker.held;

    const std::size_t stored = tracker.inOrderEnds.size() + tracker.ReceivedData.size();
    if (static_cast<std::int64_t>(stored) != tracker.TotalChunks) {
        Assembled waiting;
        while (sequences_.size() > limits_.maxSequences) {
            dropOldest(AssemblyBound::Sequences, waiting.dropped);
        }
        while (heldBytes_ > limits_.maxBytes && !sequences_.empty()) {
            dropOldest(AssemblyBound::Bytes, waiting.dropped);
        }
        return waiting;
    }

    Assembled result;
    if (!tracker.inOrderEnds.empty()) {
        // Pieces 0..TotalChunks-1 arrived in order: the buffer already is the joined result.
        result.data = std::move(tracker.inOrder);
    } else {
        std::size_t size = 0;
        for (std::int32_t i = 0; i < tracker.TotalChunks; ++i) {
            auto piece = tracker.ReceivedData.find(i);
            if (piece == tracker.ReceivedData.end()) {
                const std::string id = it->first;
                erase(it);
                return Error("missing chunk " + std::to_string(i) + " in sequence " + id);
            }
            size += piece->second.size();
        }
        result.data.reserve(size);
        // Indices 0..TotalChunks-1 are all present and the map holds no others, so its order is
        // the joining order.
        for (const auto& [index, data] : tracker.ReceivedData) result.data += data;
    }
    result.messageType = std::move(tracker.MessageType);
    result.complete = true;
    erase(it);
    return result;
}

void ChunkAssembler::Cleanup(const std::string& sequenceId) {
    if (auto it = sequences_.find(sequenceId); it != sequences_.end()) erase(it);
}

std::size_t ChunkAssembler::Pending() const { return sequences_.size(); }

std::string_view StreamingMessage::BodyBytes() const {
    if (bodyOwner) return BodyPiece;
    if (const auto* bytes = std::get_if<Bytes>(&Body)) return bytes->value;
    if (const auto* text = std::get_if<Text>(&Body)) return text->value;
    return {};
}

namespace {

// The start, piece and end records of a series over a body of `n` bytes cut every `pieceSize`
// bytes; `fill(record, offset, size)` gives each piece its body.
template <class Fill>
std::vector<StreamingMessage> ChunkedSeries(const std::string& requestId, std::int64_t statusCode,
                                            const HeaderMap& headers, std::int64_t n,
                                            std::int64_t pieceSize, Fill fill) {
    const std::int64_t count = (n + pieceSize - 1) / pieceSize;
    std::vector<StreamingMessage> series;
    series.reserve(static_cast<std::size_t>(count) + 2);

    StreamingMessage start;
    start.Type = "http_response_start";
    start.ID = requestId;
    start.StatusCode = statusCode;
    start.Headers = headers;
    start.ChunkInfo =
        protocol::ChunkInfo{.RequestID = requestId, .TotalChunks = count, .TotalSize = n};
    series.push_back(std::move(start));

    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t size = std::min(pieceSize, n - i * pieceSize);
        StreamingMessage m;
        m.Type = "http_response_chunk";
        m.ID = requestId;
        m.ChunkInfo = protocol::ChunkInfo{
            .RequestID = requestId,
            .ChunkIndex = i,
            .TotalChunks = count,
            .ChunkSize = size,
            .TotalSize = n,
            .IsLastChunk = i == count - 1,
        };
        fill(m, static_cast<std::size_t>(i * pieceSize), static_cast<std::size_t>(size));
        series.push_back(std::move(m));
    }

    StreamingMessage end;
    end.Type = "http_response_end";
    end.ID = requestId;
    end.ChunkInfo = protocol::ChunkInfo{.RequestID = requestId};
    series.push_back(std::move(end));
    return series;
}

}  // namespace

std::string StreamingMessage::PieceText() const {
    if (bodyOwner && pieceIsRaw) return Base64Encode(BodyPiece);
    return std::string(BodyBytes());
}

std::vector<StreamingMessage> ChunkManager::CreateBase64Chunks(const std::string& requestId,
                                                               std::int64_t statusCode,
                                                               const HeaderMap& headers,
                                                               std::string raw) const {
    const auto textSize = static_cast<std::int64_t>(Base64EncodedSize(raw.size()));
    const std::int64_t pieceSize = std::max<std::int64_t>(MaxChunkSize, 1);
    // A piece of whole quads is the base64 of a whole number of raw bytes; other sizes (and a
    // body sent in one message) are encoded first.
    if (!ShouldChunk(textSize, MaxChunkSize) || pieceSize % 4 != 0) {
        return CreateChunks(requestId, statusCode, headers, Text{Base64Encode(raw)});
    }
    const auto owner = std::make_shared<const std::string>(std::move(raw));
    const std::string_view all(*owner);
    return ChunkedSeries(requestId, statusCode, headers, textSize, pieceSize,
                         [&](StreamingMessage& m, std::size_t offset, std::size_t) {
                             // Whole quads up to here: the piece's text is the base64 of these.
                             m.BodyPiece = all.substr(offset / 4 * 3,
                                                      static_cast<std::size_t>(pieceSize / 4 * 3));
                             m.bodyOwner = owner;
                             m.pieceIsRaw = true;
                         });
}

std::vector<StreamingMessage> ChunkManager::CreateChunks(const std::string& requestId,
                                                         std::int64_t statusCode,
                                                         const HeaderMap& headers,
                                                         BodyValue body) const {
    std::string bytes;
    if (auto* b = std::get_if<Bytes>(&body)) {
        bytes = std::move(b->value);
    } else if (auto* t = std::get_if<Text>(&body)) {
        bytes = std::move(t->value);
    }
    const auto n = static_cast<std::int64_t>(bytes.size());

    std::vector<StreamingMessage> series;
    if (!ShouldChunk(n, MaxChunkSize)) {
        StreamingMessage only;
        only.Type = "http_response_end";
        only.ID = requestId;
        only.StatusCode = statusCode;
        only.Headers = headers;
        only.Body = Bytes{std::move(bytes)};
        series.push_back(std::move(only));
        return series;
    }

    const auto owner = std::make_shared<const std::string>(std::move(bytes));
    const std::string_view all(*owner);
    return ChunkedSeries(requestId, statusCode, headers, n, std::max<std::int64_t>(MaxChunkSize, 1),
                         [&](StreamingMessage& m, std::size_t offset, std::size_t size) {
                             m.BodyPiece = all.substr(offset, size);
                             m.bodyOwner = owner;
                         });
}

}  // namespace tarnix::protocol
