// Binary frames as a tunnel connection reads them: a frame that decodes as a chunk goes to the
// connection's assembler, any other frame is decoded as a forwarded request, and a completed
// sequence of type "http_request" is decoded as one. The assembler joins pieces in arrival order
// with a fast path for in-order sequences, and bounds what it holds by dropping the oldest open
// sequence; here it is checked, frame by frame, against a plain model that keeps every piece by
// its index and follows the assembler's drops, which must take the oldest sequences first.
//
// Input: frames of [clock advance in seconds (low 5 bits)][length, 2 bytes little-endian][bytes].

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "protocol/binary.hpp"
#include "protocol/chunking.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::chrono::seconds kTimeout{30};

// What one piece should give: an error text, or the joined bytes and type, or nothing yet.
struct Expected {
    std::optional<std::string> error{};
    bool ignored = false;
    bool complete = false;
    std::string data{};
    std::string messageType{};
};

class Model {
  public:
    Expected Add(const protocol::ChunkedMessage& chunk, Clock::time_point now) {
        for (auto it = sequences_.begin(); it != sequences_.end();) {
            if (it->first != chunk.sequence_id && now - it->second.start > kTimeout) {
                it = sequences_.erase(it);
            } else {
                ++it;
            }
        }
        if (std::find(dropped_.begin(), dropped_.end(), chunk.sequence_id) != dropped_.end()) {
            return {.ignored = true};
        }
        auto it = sequences_.find(chunk.sequence_id);
        if (it != sequences_.end() && now - it->second.start > kTimeout) {
            sequences_.erase(it);
            return {.error = "chunk assembly timeout for sequence " + chunk.sequence_id};
        }
        if (it == sequences_.end()) {
            if (chunk.total_chunks == 1) {
                return {.complete = true,
                        .data = std::string(chunk.data),
                        .messageType = chunk.message_type};
            }
            it =
                sequences_
                    .emplace(chunk.sequence_id,
                             Sequence{chunk.message_type, chunk.total_chunks, now, ++arrivals_, {}})
                    .first;
        }
        Sequence& s = it->second;
        s.pieces.insert_or_assign(chunk.chunk_index, std::string(chunk.data));
        if (static_cast<std::int64_t>(s.pieces.size()) != s.total) return {};
        Expected done{.complete = true, .messageType = s.messageType};
        for (std::int32_t i = 0; i < s.total; ++i) {
            auto piece = s.pieces.find(i);
            if (piece == s.pieces.end()) {
                const std::string id = it->first;
                sequences_.erase(it);
                return {.error = "missing chunk " + std::to_string(i) + " in sequence " + id};
            }
            done.data += piece->second;
        }
        sequences_.erase(it);
        return done;
    }
    // Follows the sequences that the assembler gave up after a piece: each must be the oldest
    // held (by its first piece), dropped for the count while more than the limit are open, and
    // for the bytes after that.
    void Drop(const std::vector<protocol::ChunkAssembler::Dropped>& dropped) {
        for (const auto& d : dropped) {
            if (sequences_.empty()) {
                Fail("a sequence dropped that was not held: " + d.sequenceId);
                return;
            }
            auto oldest = std::min_element(sequences_.begin(), sequences_.end(),
                                           [](const auto& a, const auto& b) {
                                               return std::tie(a.second.start, a.second.arrival) <
                                                      std::tie(b.second.start, b.second.arrival);
                                           });
            Check(oldest->first == d.sequenceId, "a sequence dropped before an older one");
            const bool forCount = sequences_.size() > protocol::kMaxOpenSequences;
            Check(d.reason.starts_with(forCount ? "more than" : "the pieces held"),
                  "a sequence dropped for the wrong bound: " + d.reason);
            if (dropped_.size() == kRemembered) dropped_.pop_front();
            dropped_.push_back(oldest->first);
            sequences_.erase(oldest);
        }
        Check(sequences_.size() <= protocol::kMaxOpenSequences, "more sequences open than allowed");
    }
    std::size_t Pending() const { return sequences_.size(); }

  private:
    // Dropped sequences whose later pieces are still ignored.
    static constexpr std::size_t kRemembered = 64;
    struct Sequence {
        std::string messageType;
        std::int32_t total = 0;
        Clock::time_point start;
        std::uint64_t arrival = 0;
        std::map<std::int32_t, std::string> pieces;
    };
    std::map<std::string, Sequence> sequences_;
    std::deque<std::string> dropped_;
    std::uint64_t arrivals_ = 0;
};

}  // namespace

void ChunkFrames(const std::uint8_t* data, std::size_t size) {
    Clock::time_point now{std::chrono::seconds(1'700'000'000)};
    protocol::ChunkAssembler assembler([&now] { return now; });
    Model model;

    std::size_t at = 0;
    while (size - at >= 3) {
        now += std::chrono::seconds(data[at] & 0x1F);
        std::size_t length = data[at + 1] | (std::size_t{data[at + 2]} << 8);
        at += 3;
        length = std::min(length, size - at);
        const std::string_view frame = AsText(data + at, length);
        at += length;

        auto decoded = protocol::DecodeChunkedMessage(frame);
        if (!protocol::IsChunk(decoded)) {
            (void)protocol::DecodeHttpForwardMessage(frame);
            continue;
        }
        const Expected expected = model.Add(*decoded, now);
        auto added = assembler.AddChunk(*decoded);
        if (expected.error) {
            Check(!added && added.error().message() == *expected.error,
                  "assembler should fail with: " + *expected.error);
        } else if (!added) {
            Fail("assembler fails unexpectedly: " + added.error().message());
        } else {
            Check(added->ignored == expected.ignored, "assembler ignores another piece");
            Check(added->complete == expected.complete, "assembler completes at another piece");
            Check(added->data == expected.data, "assembled bytes differ");
            Check(added->messageType == expected.messageType, "assembled type differs");
            if (added->complete && added->messageType == "http_request") {
                (void)protocol::DecodeHttpForwardMessage(added->data);
            }
            model.Drop(added->dropped);
            Check(assembler.HeldBytes() <= protocol::kMaxAssemblyBytes,
                  "assembler holds more bytes than allowed");
        }
        Check(assembler.Pending() == model.Pending(),
              "assembler holds another number of sequences");
    }
}

}  // namespace tarnix::fuzz
