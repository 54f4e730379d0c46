// Cutting encoded messages into pieces and joining them, and the streamed series.

#include "protocol/chunking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <set>

#include "protocol/encoding.hpp"

namespace tarnix::protocol {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Byte i is i * 131 + i / 4099 modulo 256. The first term alone repeats every 256 bytes, so bytes
// 0 and 256 are both 0. The second term breaks that cycle: byte 4352, which is 17 * 256, is 1. A
// comparison can therefore notice data taken from a wrong offset, which a body of one repeated
// character would hide.
std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + i / 4099);
    return s;
}

// The number of pieces is the size divided by kChunkSize, rounded up. An exact multiple must not
// produce an empty piece at the end, and one byte more must produce a piece of length 1.
TEST(CreateChunks, PieceBoundaries) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {1, {1}},
        {kChunkSize, {kChunkSize}},
        {kChunkSize + 1, {kChunkSize, 1}},
        {3 * kChunkSize, {kChunkSize, kChunkSize, kChunkSize}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The pieces point into this string, so it has to stay alive and unchanged for as long as
        // they are read.
        const std::string data = Pattern(c.size);
        auto chunks = CreateChunks(data, "http_response");
        ASSERT_TRUE(chunks.has_value());
        // This stops the test on a mismatch, because the loop below indexes the result by the
        // expected number of pieces.
        ASSERT_EQ(chunks->size(), c.pieces.size());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const auto& piece = (*chunks)[i];
            EXPECT_EQ(piece.chunk_index, static_cast<std::int32_t>(i));
            EXPECT_EQ(piece.total_chunks, static_cast<std::int32_t>(c.pieces.size()));
            EXPECT_EQ(piece.message_type, "http_response");
            // A receiver groups pieces by this identifier, so all pieces of one call share it.
            EXPECT_EQ(piece.sequence_id, (*chunks)[0].sequence_id);
            EXPECT_EQ(piece.data.size(), c.pieces[i]);
            // Pieces refer to the input; nothing is copied.
            EXPECT_EQ(piece.data.data(), data.data() + i * kChunkSize);
        }
    }
    // Empty input is an error rather than a success with zero pieces, since a receiver would have
    // nothing to complete a sequence with.
    auto empty = CreateChunks("", "http_response");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "cannot chunk empty data");
}

TEST(CreateChunks, SequenceIdentifiersAreFreshVersion4Uuids) {
    // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
    auto isUuid4 = [](const std::string& id) {
        // The length is tested first so that the fixed positions can be read. Index 14 is the
        // first character of the third group (8 + 1 + 4 + 1), which holds the version, and index
        // 19 is the first of the fourth group, which holds the variant.
        if (id.size() != 36 || id[14] != '4' ||
            std::string_view("89ab").find(id[19]) == std::string_view::npos) {
            return false;
        }
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = id[i];
            // At a dash position only a dash passes. Elsewhere only digits and a to f pass, so
            // upper-case hexadecimal is refused.
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // The input is the same in each round, so an identifier derived from the data or its type
        // would repeat and leave the set smaller than 50.
        auto chunks = CreateChunks("x", "t");
        ASSERT_TRUE(chunks.has_value());
        const std::string& id = (*chunks)[0].sequence_id;
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(isUuid4(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// The comparison is strict: a message of exactly 2097152 bytes still goes out whole, and the first
// size to be cut is one byte larger.
TEST(CreateChunks, Threshold) {
    EXPECT_FALSE(ShouldChunk(2097152));
    EXPECT_TRUE(ShouldChunk(2097153));
    EXPECT_FALSE(ShouldChunk(0));
}

// The whole path of a large response: encode, cut when over the threshold, encode each piece,
// decode each frame on the other side and join.
TEST(CreateChunks, ResponseEncodingAtTheThreshold) {
    Message response;
    response.ID = "r1";
    response.StatusCode = 200;
    response.Headers = {{"Content-Type", std::string("application/octet-stream")}};
    // Find the body length whose encoding is exactly the threshold (lengths are linear here).
    response.Body = Bytes{std::string(kChunkThreshold - 100, 'x')};
    // The size of the encoding is the body plus a fixed surround, so one trial encoding is enough
    // to measure that surround.
    const std::size_t base = EncodeHttpResponseMessage(response)->size();
    // The body grows by what the trial lacked. With a surround of 80 bytes, for example, base is
    // the threshold minus 20, and the new body is the threshold minus 100 plus 20, which encodes
    // to exactly the threshold. A surround above 100 also works, because the unsigned subtraction
    // wraps and the addition wraps back.
    const std::size_t atThreshold = kChunkThreshold - 100 + (kChunkThreshold - base);

    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        response.Body = Bytes{Pattern(atThreshold + extra)};
        auto encoded = EncodeHttpResponseMessage(response);
        ASSERT_TRUE(encoded.has_value());
        // This guards the assumption of linear lengths. If the surround changed with the body, the
        // boundary checks below would test the wrong size.
        ASSERT_EQ(encoded->size(), kChunkThreshold + extra);
        EXPECT_EQ(ShouldChunk(encoded->size()), extra == 1);
        // At the threshold itself the message is not cut, so only the longer one goes through the
        // pieces.
        if (extra == 0) continue;

        auto chunks = CreateChunks(*encoded, "http_response");
        ASSERT_TRUE(chunks.has_value());
        // The threshold is two full pieces, so one byte over it needs a third piece holding that
        // single byte.
        ASSERT_EQ(chunks->size(), 3u);
        ChunkAssembler assembler;
        // Declared outside the loop because only the result of the final piece carries the joined
        // message, which is examined afterwards.
        Result<ChunkAssembler::Assembled> last;
        for (const auto& chunk : *chunks) {
            // The encoder appends, so each piece gets a new, empty frame. A shared one would hold
            // the earlier frames in front of the current one.
            std::string frame;
            ASSERT_TRUE(AppendChunkedMessage(chunk, frame).has_value());
            auto decoded = DecodeChunkedMessage(frame);
            ASSERT_TRUE(IsChunk(decoded));
            last = assembler.AddChunk(*decoded);
            ASSERT_TRUE(last.has_value());
        }
        EXPECT_EQ((*chunks)[2].data.size(), 1u);
        ASSERT_TRUE(last->complete);
        EXPECT_EQ(last->messageType, "http_response");
        // Comparing the encoded bytes first separates a joining error from a decoding error, which
        // the body comparison further down would not do.
        EXPECT_EQ(last->data, *encoded);
        auto back = DecodeHttpResponseMessage(last->data);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(std::get<Bytes>(back->Body), std::get<Bytes>(response.Body));
    }
}

// A clock the test moves by hand.
struct FakeClock {
    TimePoint now = TimePoint{} + 1000h;
    ChunkAssembler::Clock fn() {
        // The lambda holds the address of this object, so the clock must outlive the assembler and
        // must not be moved. The tests declare it first, which also makes it the last to be
        // destroyed.
        return [this] { return now; };
    }
};

// The data is only viewed, so callers pass literals or strings that live longer than the piece.
// The default type lets a test name one only where it matters.
ChunkedMessage Piece(std::string id, std::int32_t index, std::int32_t total, std::string_view data,
                     std::string type = "http_request") {
    return ChunkedMessage{std::move(id), index, total, data, std::move(type)};
}

TEST(ChunkAssemblerTest, JoinsPiecesInIndexOrder) {
    struct Step {
        ChunkedMessage piece;
        bool complete;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string joined;
    };
    // Completion depends on the number of different indexes held, compared with the total from the
    // first piece to arrive. In the repeated-index case "old" and "new" both fill index 0, so the
    // count stays at one of two until "!" arrives, and the join gives "new!".
    const Case cases[] = {
        {"out of order", {{Piece("s", 1, 2, "BB"), false}, {Piece("s", 0, 2, "A"), true}}, "ABB"},
        {"three pieces 0, 2, 1",
         {{Piece("s", 0, 3, "a"), false},
          {Piece("s", 2, 3, "c"), false},
          {Piece("s", 1, 3, "b"), true}},
         "abc"},
        {"a repeated index counts once and the later data wins",
         {{Piece("s", 0, 2, "old"), false},
          {Piece("s", 0, 2, "new"), false},
          {Piece("s", 1, 2, "!"), true}},
         "new!"},
        {"in order",
         {{Piece("s", 0, 3, "a"), false},
          {Piece("s", 1, 3, "bb"), false},
          {Piece("s", 2, 3, "c"), true}},
         "abbc"},
        {"in order, then an earlier index again",
         {{Piece("s", 0, 3, "a"), false},
          {Piece("s", 1, 3, "b"), false},
          {Piece("s", 0, 3, "A"), false},
          {Piece("s", 2, 3, "c"), true}},
         "Abc"},
        {"one piece is complete at once", {{Piece("s", 0, 1, "only"), true}}, "only"},
        {"later pieces' type and total are not looked at",
         {{Piece("s", 0, 2, "x"), false}, {Piece("s", 1, 9, "y", "other"), true}},
         "xy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkAssembler assembler;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Each piece is delivered through a temporary buffer to imitate a connection that
            // reads the next frame over the previous one.
            std::string frameBuffer(c.steps[i].piece.data);  // the reader reuses its buffer
            ChunkedMessage piece = c.steps[i].piece;
            piece.data = frameBuffer;
            auto r = assembler.AddChunk(piece);
            // Overwriting the buffer in place, at the same length, would turn any view the
            // assembler kept into '#' characters. The result is read only after this, so it must
            // not depend on the buffer either, which matters for the single-piece case.
            frameBuffer.assign(frameBuffer.size(), '#');
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->complete, c.steps[i].complete);
            // An incomplete result shows neither partial data nor a type, so a caller cannot
            // mistake it for a message.
            if (!r->complete) {
                EXPECT_EQ(r->data, "");
                EXPECT_EQ(r->messageType, "");
                continue;
            }
            EXPECT_EQ(r->data, c.joined);
            // In the last case the second piece says "other", yet the type reported is that of the
            // piece that opened the sequence.
            EXPECT_EQ(r->messageType, "http_request");
        }
        // Completion releases the sequence, so its identifier is free again.
        EXPECT_EQ(assembler.Pending(), 0u);
    }
}

TEST(ChunkAssemblerTest, GapFailsAndForgetsTheSequence) {
    ChunkAssembler assembler;
    ASSERT_FALSE(assembler.AddChunk(Piece("seq", 0, 2, "a"))->complete);
    // Index 5 is outside a total of 2 but is still accepted as a second distinct piece. The count
    // then reaches the total, joining starts, and the walk from index 0 finds nothing at index 1.
    auto r = assembler.AddChunk(Piece("seq", 5, 2, "f"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "missing chunk 1 in sequence seq");
    EXPECT_EQ(assembler.Pending(), 0u);

    // Had piece 0 survived the failure, this piece would complete the sequence. Staying incomplete
    // shows that a new sequence was opened under the old identifier.
    ASSERT_FALSE(assembler.AddChunk(Piece("seq", 1, 2, "b"))->complete);
    EXPECT_EQ(assembler.Pending(), 1u);
    assembler.Cleanup("seq");
    EXPECT_EQ(assembler.Pending(), 0u);
}

TEST(ChunkAssemblerTest, ThirtySecondLimit) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds wait;
        bool timesOut;
    };
    // The limit is exclusive: an age of exactly 30 s passes, and the smallest step beyond it
    // fails.
    const Case cases[] = {
        {"exactly 30 s still passes", 30s, false},
        {"one nanosecond more fails", 30s + 1ns, true},
        {"31 s fails", 31s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ChunkAssembler assembler(clock.fn());
        ASSERT_FALSE(assembler.AddChunk(Piece("s", 0, 2, "a"))->complete);
        // The wait is in nanoseconds, and durations convert implicitly only to an equal or finer
        // unit, so this addition needs a system_clock that counts nanoseconds.
        clock.now += c.wait;
        auto r = assembler.AddChunk(Piece("s", 1, 2, "b"));
        if (!c.timesOut) {
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->complete);
            continue;
        }
        // The late piece belongs to the expired sequence itself, so its sender gets an error.
        // Expired sequences of other identifiers are removed without failing the call, as the next
        // test shows.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "chunk assembly timeout for sequence s");
        EXPECT_EQ(assembler.Pending(), 0u);
        // The same identifier afterwards starts a new sequence.
        auto again = assembler.AddChunk(Piece("s", 1, 2, "b"));
        ASSERT_TRUE(again.has_value());
        // The piece that failed was not kept either: this one is alone in its sequence, and index
        // 0 is still absent.
        EXPECT_FALSE(again->complete);
        EXPECT_EQ(assembler.Pending(), 1u);
    }
}

TEST(ChunkAssemblerTest, AnyPieceSweepsOtherStaleSequences) {
    FakeClock clock;
    ChunkAssembler assembler(clock.fn());
    const TimePoint t0 = clock.now;
    ASSERT_TRUE(assembler.AddChunk(Piece("old", 0, 2, "a")).has_value());
    clock.now = t0 + 10s;
    ASSERT_TRUE(assembler.AddChunk(Piece("young", 0, 2, "a")).has_value());
    // Updates do not keep a sequence alive: its age counts from its first piece.
    clock.now = t0 + 20s;
    // Sending index 0 again keeps "old" incomplete while giving it recent activity. If activity
    // renewed its age, it would still be pending at 31 s.
    ASSERT_TRUE(assembler.AddChunk(Piece("old", 0, 2, "a")).has_value());

    clock.now = t0 + 30s;
    ASSERT_TRUE(assembler.AddChunk(Piece("other", 0, 2, "x")).has_value());
    EXPECT_EQ(assembler.Pending(), 3u) << "exactly 30 s old is not stale";

    clock.now = t0 + 31s;
    ASSERT_TRUE(assembler.AddChunk(Piece("other", 0, 2, "x")).has_value());
    // At 31 s "old" is 31 s of age, "young" 21 s and "other" 1 s, so two remain.
    EXPECT_EQ(assembler.Pending(), 2u) << "only 'old' is stale";

    // The young sequence still completes.
    auto r = assembler.AddChunk(Piece("young", 1, 2, "b"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(assembler.Pending(), 1u);

    // Abandoned sequences do not pile up: each new piece clears those past the limit.
    for (int i = 0; i < 100; ++i) {
        // The pieces arrive at t0 + 32 s up to t0 + 131 s. At the last one, sequences opened from
        // t0 + 101 s onwards are at most 30 s old, which makes 31 of them, and "other" from t0 +
        // 30 s has gone too.
        clock.now += 1s;
        ASSERT_TRUE(
            assembler.AddChunk(Piece("abandoned-" + std::to_string(i), 0, 2, "z")).has_value());
    }
    EXPECT_EQ(assembler.Pending(), 31u);
}

// What one connection holds for incomplete sequences stays within its limits: past a limit the
// oldest sequence goes, the rest of it is ignored, and every other sequence still completes.
TEST(ChunkAssemblerTest, LimitsDropTheOldestSequence) {
    using Limits = ChunkAssembler::Limits;
    const std::string k3000(3000, 'k');
    struct Case {
        const char* name;
        Limits limits;
        std::vector<ChunkedMessage> pieces;
        std::vector<std::string> dropped;    // in the order they were dropped
        std::vector<std::string> completed;  // joined data, in the order they completed
        // Counts pieces that arrive for a sequence already dropped. The piece that causes a drop
        // is not among them.
        std::size_t ignored;
        std::size_t pendingAfter;
    };
    std::vector<ChunkedMessage> emptyPieces;
    // Index 0 is left out and the total is far above 200, so this sequence can never complete and
    // only its weight can end it.
    for (std::int32_t i = 1; i <= 200; ++i) emptyPieces.push_back(Piece("empty", i, 1000, ""));
    emptyPieces.push_back(Piece("s", 1, 2, "y"));
    emptyPieces.push_back(Piece("s", 0, 2, "x"));

    const std::string mib(kChunkSize, 'm');
    std::vector<ChunkedMessage> large;  // a 32 MiB request in order, another one between
    // The three "small" pieces come in the order 2, 1, 0 between the first "large" ones. That
    // request completes in the third round, long before the large one, which is why "abc" is
    // expected first.
    for (std::int32_t i = 0; i < 32; ++i) {
        large.push_back(Piece("large", i, 32, mib));
        if (i < 3) {
            const auto index = static_cast<std::size_t>(2 - i);
            large.push_back(Piece("small", 2 - i, 3, std::string_view("abc").substr(index, 1)));
        }
    }

    // In the count case "c" opens a third sequence, "a" goes, and "a1" is ignored. In the byte
    // case the third piece brings the data to 9000 bytes, over 8000, and dropping "a" leaves 6000.
    // In the empty-piece case the 121st piece crosses the bound through the weight charged per
    // piece, so the remaining 200 - 121 = 79 are ignored.
    const Case cases[] = {
        {"one sequence more than the count limit drops the first one opened",
         {.maxBytes = kMaxAssemblyBytes, .maxSequences = 2},
         {Piece("a", 0, 2, "a0"), Piece("b", 0, 2, "b0"), Piece("c", 0, 2, "c0"),
          Piece("a", 1, 2, "a1"), Piece("b", 1, 2, "b1"), Piece("c", 1, 2, "c1")},
         {"a"},
         {"b0b1", "c0c1"},
         1,
         0},
        {"bytes past the limit drop the oldest, the younger ones complete",
         {.maxBytes = 8000, .maxSequences = 32},
         {Piece("a", 1, 2, k3000), Piece("b", 1, 2, k3000), Piece("c", 1, 2, k3000),
          Piece("b", 0, 2, "B"), Piece("c", 0, 2, "C"), Piece("a", 0, 2, "A")},
         {"a"},
         {"B" + k3000, "C" + k3000},
         1,
         0},
        {"a sequence larger than the limit on its own is dropped, the next one fits",
         {.maxBytes = 8000, .maxSequences = 32},
         {Piece("big", 1, 4, k3000), Piece("big", 2, 4, k3000), Piece("big", 3, 4, k3000),
          Piece("big", 0, 4, k3000), Piece("s", 1, 2, "2"), Piece("s", 0, 2, "1")},
         {"big"},
         {"12"},
         1,
         0},
        {"empty pieces weigh too",
         {.maxBytes = 8000, .maxSequences = 32},
         emptyPieces,
         {"empty"},
         {"xy"},
         79,
         0},
        {"a 32 MiB request with another one between its pieces fits the default limits",
         {},
         large,
         {},
         {"abc", std::string(32 * kChunkSize, 'm')},
         0,
         0},
        {"a huge announced total sets nothing aside beyond the limit",
         {.maxBytes = 8000, .maxSequences = 32},
         {Piece("claim", 0, 1 << 30, "x"), Piece("claim", 1, 1 << 30, "y")},
         {},
         {},
         0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkAssembler assembler({}, c.limits);
        std::vector<std::string> dropped;
        std::vector<std::string> completed;
        std::size_t ignored = 0;
        for (const auto& piece : c.pieces) {
            auto r = assembler.AddChunk(piece);
            // Dropping and ignoring are reported inside a successful result, so a limit reached by
            // one sequence does not fail the piece of another.
            ASSERT_TRUE(r.has_value()) << r.error().message();
            // A drop is reported by the call that causes it, so a caller has to look at this list
            // after each piece, even when nothing completes.
            for (const auto& d : r->dropped) {
                dropped.push_back(d.sequenceId);
                EXPECT_FALSE(d.reason.empty());
            }
            if (r->complete) completed.push_back(r->data);
            if (r->ignored) ++ignored;
            // Both bounds are checked after every call, since a total that was exceeded and later
            // shrank would not show at the end.
            EXPECT_LE(assembler.HeldBytes(), c.limits.maxBytes);
            EXPECT_LE(assembler.Pending(), c.limits.maxSequences);
        }
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(ignored, c.ignored);
        EXPECT_EQ(assembler.Pending(), c.pendingAfter);
        // Completing and dropping must both return what a sequence was charged, or the count would
        // creep up until sound sequences were dropped. The case with the huge total still holds a
        // sequence and is left out.
        if (c.pendingAfter == 0) {
            EXPECT_EQ(assembler.HeldBytes(), 0u) << "every byte given back";
        }
    }
}

// A dropped sequence names the message it carried, so that the message can still be answered:
// from its first piece when that was held, else once that piece comes after the drop.
TEST(ChunkAssemblerTest, DroppedSequencesNameTheirMessage) {
    Message request;
    request.ID = "req-7";
    request.Method = "POST";
    request.RequestPath = "/upload?x=1";
    request.Headers["X-A"] = std::vector<std::string>{"1"};
    request.Body = Bytes{std::string(6000, 'b')};
    const std::string encoded = EncodeHttpForwardMessage(request).value();
    Message response;
    response.ID = "resp-9";
    response.StatusCode = 200;
    response.Body = Bytes{std::string(6000, 'r')};
    const std::string answer = EncodeHttpResponseMessage(response).value();
    // These views point into the two encoded strings above, which therefore have to outlive every
    // piece built from them.
    const std::string_view req(encoded);
    const std::string_view res(answer);
    // Two pieces of a third of the request pass this bound, one does not.
    const ChunkAssembler::Limits limits{.maxBytes = 3000, .maxSequences = 32};

    struct Case {
        const char* name;
        std::vector<ChunkedMessage> pieces;
        MessageHead head;    // as reported
        bool late;           // first reported without a head, then again once its first piece came
        std::size_t report;  // index of the piece whose result reports the head
    };
    // The division rounds down, so the last piece takes the remainder by running to the end of the
    // string.
    const std::size_t third = encoded.size() / 3;
    // The first piece then ends with "/up". The identifier and method stand before that point and
    // can be read, while the cut path is reported as empty rather than shortened.
    const std::size_t cut = encoded.find("/upload") + 3;  // inside the path
    // In the first case the drop comes at step 1, with the held piece 0 supplying the head. In the
    // second, step 1 drops without a head and step 2 brings piece 0, which gives a second report.
    // In the answer case the first piece has 3000 data bytes, equal to the bound, and its own
    // weight takes it over, so the drop comes at step 0.
    const Case cases[] = {
        {"in order: the first piece is held",
         {Piece("s", 0, 3, req.substr(0, third)), Piece("s", 1, 3, req.substr(third, third)),
          Piece("s", 2, 3, req.substr(2 * third))},
         {"req-7", "POST", "/upload?x=1"},
         false,
         1},
        {"the first piece comes after the drop",
         {Piece("s", 1, 3, req.substr(third, third)), Piece("s", 2, 3, req.substr(2 * third)),
          Piece("s", 0, 3, req.substr(0, third))},
         {"req-7", "POST", "/upload?x=1"},
         true,
         2},
        {"a late first piece that ends inside the path gives the identifier and the method",
         {Piece("s", 1, 3, req.substr(cut, third)), Piece("s", 2, 3, req.substr(cut + third)),
          Piece("s", 0, 3, req.substr(0, cut))},
         {"req-7", "POST", ""},
         true,
         2},
        {"an answer gives its identifier only",
         {Piece("a", 0, 2, res.substr(0, 3000), "http_response"),
          Piece("a", 1, 2, res.substr(3000), "http_response")},
         {"resp-9", "", ""},
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkAssembler assembler({}, limits);
        std::vector<ChunkAssembler::Dropped> reports;
        std::size_t reportedAt = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            auto r = assembler.AddChunk(c.pieces[i]);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_FALSE(r->complete);
            for (const auto& d : r->dropped) {
                reports.push_back(d);
                // A report without an identifier does not count here, so for the late cases this
                // records the step of the second report.
                if (!d.head.id.empty()) reportedAt = i;
            }
        }
        // The number is asserted before the vector is indexed: one report when the head was known
        // at the drop, two when it came later.
        ASSERT_EQ(reports.size(), c.late ? 2u : 1u);
        const ChunkAssembler::Dropped& named = reports.back();
        EXPECT_EQ(named.head.id, c.head.id);
        EXPECT_EQ(named.head.method, c.head.method);
        EXPECT_EQ(named.head.path, c.head.path);
        EXPECT_EQ(named.late, c.late);
        EXPECT_EQ(named.bound, AssemblyBound::Bytes);
        EXPECT_EQ(named.limit, 3000u);
        EXPECT_EQ(named.messageType, c.pieces[0].message_type);
        EXPECT_EQ(reportedAt, c.report);
        if (c.late) {
            EXPECT_EQ(reports[0].head.id, "") << "first reported without a head";
            EXPECT_FALSE(reports[0].late);
        }
    }
}

TEST(ChunkManagerTest, Series) {
    const ChunkManager manager = NewChunkManager();
    EXPECT_EQ(manager.MaxChunkSize, 1048576);
    // This series cuts above the manager's own limit of 1048576 bytes, half the threshold that
    // applies to encoded messages.
    EXPECT_FALSE(ShouldChunk(1048576, manager.MaxChunkSize));
    EXPECT_TRUE(ShouldChunk(1048577, manager.MaxChunkSize));
    const HeaderMap headers = {{"Content-Type", std::string("text/plain")}};

    // At the limit: one end message with the whole body.
    auto one = manager.CreateChunks("r1", 200, headers, Text{Pattern(1048576)});
    // The input was Text, but the single message carries Bytes. It also has no ChunkInfo, which
    // tells it apart from an end message that closes a longer series.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Type, "http_response_end");
    EXPECT_EQ(one[0].ID, "r1");
    EXPECT_EQ(one[0].StatusCode, 200);
    EXPECT_EQ(one[0].Headers, headers);
    EXPECT_FALSE(one[0].ChunkInfo.has_value());
    EXPECT_EQ(std::get<Bytes>(one[0].Body).value, Pattern(1048576));

    // One byte more: start, two pieces, end.
    const std::string body = Pattern(1048577);
    auto series = manager.CreateChunks("r2", 201, headers, Bytes{body});
    // The series has two messages more than it has pieces. Status and headers travel only in the
    // start message, so a reader must keep them from there.
    ASSERT_EQ(series.size(), 4u);
    const auto& start = series[0];
    EXPECT_EQ(start.Type, "http_response_start");
    EXPECT_EQ(start.StatusCode, 201);
    EXPECT_EQ(start.Headers, headers);
    EXPECT_EQ(start.BodyBytes(), "");
    ASSERT_TRUE(start.ChunkInfo.has_value());
    EXPECT_EQ(start.ChunkInfo->RequestID, "r2");
    EXPECT_EQ(start.ChunkInfo->ChunkIndex, 0);
    EXPECT_EQ(start.ChunkInfo->TotalChunks, 2);
    EXPECT_EQ(start.ChunkInfo->ChunkSize, 0);
    EXPECT_EQ(start.ChunkInfo->TotalSize, 1048577);
    EXPECT_FALSE(start.ChunkInfo->IsLastChunk);

    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& piece = series[1 + i];
        EXPECT_EQ(piece.Type, "http_response_chunk");
        EXPECT_EQ(piece.ID, "r2");
        EXPECT_EQ(piece.StatusCode, 0);
        EXPECT_TRUE(piece.Headers.empty());
        ASSERT_TRUE(piece.ChunkInfo.has_value());
        EXPECT_EQ(piece.ChunkInfo->ChunkIndex, static_cast<std::int64_t>(i));
        EXPECT_EQ(piece.ChunkInfo->TotalChunks, 2);
        EXPECT_EQ(piece.ChunkInfo->ChunkSize, i == 0 ? 1048576 : 1);
        EXPECT_EQ(piece.ChunkInfo->TotalSize, 1048577);
        EXPECT_EQ(piece.ChunkInfo->IsLastChunk, i == 1);
        // substr stops at the end of the body, so the same expression gives 1048576 bytes for the
        // first piece and one byte for the second.
        EXPECT_EQ(piece.BodyBytes(), std::string_view(body).substr(i * 1048576, 1048576));
        // Both pieces view one shared buffer.
        EXPECT_EQ(piece.BodyBytes().data(), series[1].bodyOwner->data() + i * 1048576);
    }
    const auto& end = series[3];
    EXPECT_EQ(end.Type, "http_response_end");
    EXPECT_EQ(end.StatusCode, 0);
    EXPECT_TRUE(end.Headers.empty());
    EXPECT_EQ(end.BodyBytes(), "");
    // The closing message does have ChunkInfo, with the request identifier set and the totals at
    // zero, so totals must be taken from an earlier message.
    ASSERT_TRUE(end.ChunkInfo.has_value());
    EXPECT_EQ(end.ChunkInfo->RequestID, "r2");
    EXPECT_EQ(end.ChunkInfo->TotalChunks, 0);
    EXPECT_EQ(end.ChunkInfo->TotalSize, 0);

    // Bodies that are neither text nor bytes give an empty byte body.
    for (BodyValue b : {BodyValue{boost::json::value(12)}, BodyValue{}}) {
        // A body of another kind is not an error: the answer still goes out as one end message
        // with its status, only without content.
        auto s = manager.CreateChunks("r3", 204, {}, b);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].Type, "http_response_end");
        EXPECT_EQ(std::get<Bytes>(s[0].Body).value, "");
    }
}

// A base64 body cut from its raw bytes piece by piece must give the very series that cutting
// its whole encoded text gives: same records, same piece information, same texts.
TEST(ChunkManagerTest, Base64SeriesFromRawBytesMatchesTheEncodedSeries) {
    struct Case {
        std::int64_t maxChunk;
        std::size_t raw;
    };
    // Three raw bytes become four characters, so a limit of 8 holds 6 raw bytes. 6 bytes fit one
    // message, 7 give 12 characters cut as 8 and 4, and 13 give 20 cut as 8, 8 and 4. Likewise
    // 786432 bytes encode to exactly 1048576 characters, and one byte more adds a piece of 4. A
    // limit of 10 would split a group of four, so raw bytes cannot be cut to match it.
    const Case cases[] = {
        {8, 0},
        {8, 5},
        {8, 6},
        {8, 7},
        {8, 12},
        {8, 13},
        {8, 100},
        {12, 50},
        {12, 54},
        {10, 40},  // pieces that are not whole quads: encoded up front
        {1048576, 786432},
        {1048576, 786433},
        {1048576, 3 * 786432 + 2},
    };
    const HeaderMap headers = {{"Content-Type", std::string("application/octet-stream")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxChunk) + " / " + std::to_string(c.raw));
        ChunkManager manager;
        manager.MaxChunkSize = c.maxChunk;
        std::string raw(c.raw, '\0');
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 131 + i / 7);
        const auto expected = manager.CreateChunks("r", 200, headers, Text{Base64Encode(raw)});
        // The same input is cut the other way, from raw bytes. The string stays alive until both
        // series have been compared.
        const auto lazy = manager.CreateBase64Chunks("r", 200, headers, raw);
        ASSERT_EQ(lazy.size(), expected.size());
        std::string joined;
        for (std::size_t i = 0; i < lazy.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(lazy[i].Type, expected[i].Type);
            EXPECT_EQ(lazy[i].ID, expected[i].ID);
            EXPECT_EQ(lazy[i].StatusCode, expected[i].StatusCode);
            EXPECT_EQ(lazy[i].Headers, expected[i].Headers);
            // Presence must agree before the fields are compared, because the block below tests
            // only one side and then reads both.
            ASSERT_EQ(lazy[i].ChunkInfo.has_value(), expected[i].ChunkInfo.has_value());
            if (lazy[i].ChunkInfo) {
                EXPECT_EQ(lazy[i].ChunkInfo->ChunkIndex, expected[i].ChunkInfo->ChunkIndex);
                EXPECT_EQ(lazy[i].ChunkInfo->TotalChunks, expected[i].ChunkInfo->TotalChunks);
                EXPECT_EQ(lazy[i].ChunkInfo->ChunkSize, expected[i].ChunkInfo->ChunkSize);
                EXPECT_EQ(lazy[i].ChunkInfo->TotalSize, expected[i].ChunkInfo->TotalSize);
                EXPECT_EQ(lazy[i].ChunkInfo->IsLastChunk, expected[i].ChunkInfo->IsLastChunk);
            }
            EXPECT_EQ(lazy[i].PieceText(), expected[i].PieceText());
            joined += lazy[i].PieceText();
        }
        // The start and end messages are joined in as well, so they must contribute no text, and
        // padding may appear only at the very end.
        EXPECT_EQ(joined, Base64Encode(raw));
    }
}

}  // namespace
}  // namespace tarnix::protocol
