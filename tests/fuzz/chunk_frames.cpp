// Binary frames as a tunnel connection reads them: a frame that decodes as a chunk goes to the
// connection's assembler, any other frame is decoded as a forwarded request, and a completed
// sequence of type "http_request" is decoded as one. The assembler joins pieces in arrival order
// with a fast path for in-order sequences; here it is checked, frame by frame, against a plain
// model that keeps every piece by its index.
//
// Input: frames of [clock advance in seconds (low 5 bits)][length, 2 bytes little-endian][bytes].

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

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
        auto it = sequences_.find(chunk.sequence_id);
        if (it != sequences_.end() && now - it->second.start > kTimeout) {
            sequences_.erase(it);
            return {.error = "chunk assembly timeout for sequence " + chunk.sequence_id};
        }
        if (it == sequences_.end()) {
            if (chunk.total_chunks == 1) {
                return {.complete = true, .data = std::string(chunk.data),
                        .messageType = chunk.message_type};
            }
            it = sequences_.emplace(chunk.sequence_id,
                                    Sequence{chunk.message_type, chunk.total_chunks, now, {}})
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
    std::size_t Pending() const { return sequences_.size(); }

private:
    struct Sequence {
        std::string messageType;
        std::int32_t total = 0;
        Clock::time_point start;
        std::map<std::int32_t, std::string> pieces;
    };
    std::map<std::string, Sequence> sequences_;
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
            Check(added->complete == expected.complete, "assembler completes at another piece");
            Check(added->data == expected.data, "assembled bytes differ");
            Check(added->messageType == expected.messageType, "assembled type differs");
            if (added->complete && added->messageType == "http_request") {
                (void)protocol::DecodeHttpForwardMessage(added->data);
            }
        }
        Check(assembler.Pending() == model.Pending(), "assembler holds another number of sequences");
    }
}

}  // namespace tarnix::fuzz
