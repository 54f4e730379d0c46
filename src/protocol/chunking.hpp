#pragma once
// Cutting large encoded messages into 1 MiB pieces and joining them again, and the streamed
// series of JSON-mode responses.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/binary.hpp"
#include "protocol/message.hpp"

namespace tarnix::protocol {

inline constexpr std::size_t kChunkSize = 1048576;
inline constexpr std::size_t kChunkThreshold = 2097152;

/// True when a message of `size` bytes is cut into pieces: when it is larger than `limit`. The
/// encodings of the protobuf mode are cut above 2 MiB; a streamed series passes its
/// ChunkManager's MaxChunkSize.
constexpr bool ShouldChunk(std::int64_t size,
                           std::int64_t limit = static_cast<std::int64_t>(kChunkThreshold)) {
    return size > limit;
}

/// One piece of a cut encoding: its place in the sequence (`chunk`, whose data is left empty)
/// and the bytes [begin, end) of the whole that it carries.
struct ChunkPiece {
    ChunkedMessage chunk;
    std::size_t begin = 0;
    std::size_t end = 0;
};
/// How `size` bytes (at least one) are cut: pieces of 1 MiB, the last one shorter, under one new
/// random sequence identifier, each with `messageType`.
std::vector<ChunkPiece> CutIntoChunks(std::size_t size, std::string_view messageType);
/// The pieces of CutIntoChunks with their data referring to `data` (which must outlive them).
/// Fails with "cannot chunk empty data".
Result<std::vector<ChunkedMessage>> CreateChunks(std::string_view data,
                                                 std::string_view messageType);
/// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

/// What one connection's assembler may hold for sequences that are not complete yet. A request
/// cut by the service comes in 1 MiB pieces, one sequence at a time, within 30 seconds; the bytes
/// bound holds a 32 MiB request four times over, the count bound many more sequences than the
/// service keeps open at once.
inline constexpr std::size_t kMaxAssemblyBytes = 128ull << 20;
inline constexpr std::size_t kMaxOpenSequences = 32;

struct AssemblyLimits {
    std::size_t maxBytes = kMaxAssemblyBytes;
    std::size_t maxSequences = kMaxOpenSequences;
};

/// The bound past which an assembler gave a sequence up.
enum class AssemblyBound {
    Sequences,  // more sequences open than maxSequences
    Bytes,      // the pieces held weigh more than maxBytes
};

/// Joins pieces of chunked messages. One per connection, used only by its reader: not
/// thread-safe.
///
/// Memory is bounded: past either limit the oldest incomplete sequence (by its first piece) is
/// dropped, reported in the result, and later pieces of it are ignored. Every piece costs its
/// size plus a fixed overhead, so empty pieces count too. A dropped sequence is reported with
/// the head of the message it carried (its identifier, so that the message can still be
/// answered) when its first piece was held; otherwise it is reported again, with the head, when
/// that piece comes after the drop.
class ChunkAssembler {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    using Limits = AssemblyLimits;

    /// A sequence given up to stay within the limits.
    struct Dropped {
        std::string sequenceId;
        std::size_t pieces = 0;        // pieces it held
        std::int32_t totalChunks = 0;  // pieces it announced
        std::size_t bytes = 0;         // what it weighed against the bytes limit
        std::string reason;
        AssemblyBound bound = AssemblyBound::Bytes;
        std::size_t limit = 0;    // the value of that bound
        std::string messageType;  // the sequence's message type
        /// Read from the first piece (with method and path for "http_request"); empty when
        /// that piece had not come.
        MessageHead head;
        /// Reported before without a head; its first piece has come only now.
        bool late = false;
    };

    struct Assembled {
        std::string data;         // the joined bytes; empty while incomplete
        std::string messageType;  // the sequence's message type; empty while incomplete
        bool complete = false;
        bool ignored = false;  // the piece belongs to a sequence dropped earlier
        /// Sequences dropped while storing this piece; or, for an ignored first piece, the
        /// sequence it belongs to once more, now with its head (`late`).
        std::vector<Dropped> dropped;
    };

    explicit ChunkAssembler(Clock clock = {}, Limits limits = {});

    /// Stores the piece (copying its data) and returns the joined bytes when its sequence is
    /// complete. Fails with "chunk assembly timeout for sequence <id>" when the sequence's first
    /// piece came more than 30 seconds ago, and with "missing chunk <i> in sequence <id>" when
    /// the sequence holds as many pieces as announced but not the indices 0..total-1; either way
    /// the sequence is forgotten. Also forgets every other sequence whose first piece is older
    /// than 30 seconds, so abandoned sequences do not pile up.
    Result<Assembled> AddChunk(const ChunkedMessage& chunk);
    /// Forgets the sequence's pieces.
    void Cleanup(const std::string& sequenceId);
    /// Number of incomplete sequences held.
    std::size_t Pending() const;
    /// What the incomplete sequences weigh against the bytes limit.
    std::size_t HeldBytes() const { return heldBytes_; }

  private:
    struct SequenceTracker {
        std::string MessageType;
        std::int32_t TotalChunks = 0;
        // Pieces 0, 1, ... that arrived in index order are joined as they come, so an in-order
        // sequence is copied once in all; `inOrderEnds` holds where each of them ends.
        std::string inOrder;
        std::vector<std::size_t> inOrderEnds;
        // Every piece once the order broke (the in-order ones are moved here then).
        std::map<std::int32_t, std::string> ReceivedData;
        std::chrono::system_clock::time_point StartTime;
        std::chrono::system_clock::time_point LastUpdate;
        std::uint64_t arrival = 0;  // orders sequences that started at the same time
        std::size_t held = 0;       // its weight against the bytes limit
    };
    using Sequences = std::map<std::string, SequenceTracker>;

    // A dropped sequence remembered, to ignore the rest of its pieces.
    struct DropMemo {
        Dropped record;
        bool headKnown = false;
    };

    Sequences::iterator erase(Sequences::iterator it);
    void dropOldest(AssemblyBound bound, std::vector<Dropped>& dropped);
    DropMemo* findDropped(const std::string& sequenceId);

    Clock clock_;
    Limits limits_;
    Sequences sequences_;
    std::size_t heldBytes_ = 0;
    std::uint64_t arrivals_ = 0;
    std::deque<DropMemo> recentlyDropped_;
};

/// Position of one streamed message.
struct ChunkInfo {
    std::string RequestID;
    std::int64_t ChunkIndex = 0;
    std::int64_t TotalChunks = 0;
    std::int64_t ChunkSize = 0;
    std::int64_t TotalSize = 0;
    bool IsLastChunk = false;
};

/// One message of a streamed response. The pieces of a split body do not copy it: a piece's
/// `Body` stays empty and `BodyPiece` views its part of the shared body held by `bodyOwner`.
/// Use BodyBytes() to get the bytes of any message of a series.
struct StreamingMessage {
    std::string Type;
    std::string ID;
    std::optional<protocol::ChunkInfo> ChunkInfo;
    std::int64_t StatusCode = 0;
    HeaderMap Headers;
    BodyValue Body;
    std::string BodyHash;
    std::int64_t BodySize = 0;
    std::string Method;
    std::string URL;
    /// For pieces: the bytes of this piece (a view into *bodyOwner). Empty otherwise.
    std::string_view BodyPiece;
    std::shared_ptr<const std::string> bodyOwner;
    /// For pieces cut from a body sent as base64: BodyPiece holds the raw bytes whose base64
    /// form is this piece's text, so the whole encoded body never has to be held at once.
    bool pieceIsRaw = false;

    /// The body bytes this message carries: the piece, or the Bytes/Text body, or nothing.
    /// For a raw piece, its raw bytes (see PieceText).
    std::string_view BodyBytes() const;
    /// The text this message carries as its body: a raw piece encoded, else BodyBytes.
    std::string PieceText() const;
};

/// Builder of streamed series; stateless, any thread.
class ChunkManager {
  public:
    std::int64_t MaxChunkSize = static_cast<std::int64_t>(kChunkSize);

    /// The series in sending order: one "http_response_end" when ShouldChunk(body size,
    /// MaxChunkSize) says no, else start, pieces and end.
    std::vector<StreamingMessage> CreateChunks(const std::string& requestId,
                                               std::int64_t statusCode, const HeaderMap& headers,
                                               BodyValue body) const;
    /// The same series as CreateChunks with the base64 text of `raw` as the body, but its
    /// pieces hold slices of `raw` (pieceIsRaw) and are encoded one by one when sent.
    std::vector<StreamingMessage> CreateBase64Chunks(const std::string& requestId,
                                                     std::int64_t statusCode,
                                                     const HeaderMap& headers,
                                                     std::string raw) const;
};

inline ChunkManager NewChunkManager() { return ChunkManager{}; }

}  // namespace tarnix::protocol
