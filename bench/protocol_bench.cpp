// Costs of the tunnel codecs for large bodies, each beside the bare cost of the work that no
// codec can avoid for the same body (copying it once; for JSON also base64 in both directions).
// Compare the figures of one run: protocol_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "protocol/binary.hpp"
#include "protocol/chunking.hpp"
#include "protocol/encoding.hpp"
#include "protocol/message.hpp"

namespace tarnix::protocol {
namespace {

// Each benchmark prepares its input before the timed loop, so the loop holds only copying,
// encoding or decoding, and then reports throughput through SetBytes, which counts raw body bytes
// rather than encoded ones. Body yields the same pseudo-random bytes on each run, and
// ResponseMessage wraps them for the response benchmarks, so the bare, JSON and binary figures
// rest on equal data. Results are handed to DoNotOptimize, since the compiler could otherwise drop
// work whose outcome nobody reads.
constexpr std::size_t kMiB = 1 << 20;

// A xorshift generator with a fixed seed: a shorter body is a prefix of a longer one. The seed
// must not be zero, because shifts and XORs would then yield zero forever.
std::string Body(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low eight bits of the state, so zero bytes and bytes above 127 occur too and
        // the body is not plain text.
        c = static_cast<char>(x);
    }
    return s;
}

Message ResponseMessage(std::size_t size) {
    Message m;
    m.Type = "http_response";
    m.ID = "3f1c2a8e-6b1d-4c55-9a0e-2d4b8f7c1e90";
    m.Subdomain = "demo";
    m.StatusCode = 200;
    m.Headers = {{"Content-Type", std::vector<std::string>{"application/octet-stream"}},
                 {"Content-Length", std::vector<std::string>{std::to_string(size)}},
                 {"Date", std::vector<std::string>{"Mon, 01 Jan 2024 00:00:00 GMT"}}};
    // The body goes in as Bytes, not Text; this is what makes the JSON form carry it as base64.
    m.Body = Bytes{Body(size)};
    return m;
}

void SetBytes(benchmark::State& state, std::size_t size) {
    // Call this after the loop, when iterations() is the final count: 100 passes over 3 MiB give
    // 314572800 bytes, which the library divides by the measured time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// ---- bare costs -----------------------------------------------------------------------------

void BM_Bare_Memcpy(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    const std::string body = Body(size);
    std::string dst(size, '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), body.data(), size);
        benchmark::DoNotOptimize(dst.data());
        // DoNotOptimize lets the destination pointer escape, and this barrier then makes the
        // compiler treat the copied bytes as read, so the memcpy has to happen in each pass.
        benchmark::ClobberMemory();
    }
    SetBytes(state, size);
}
// The arguments are sizes in MiB, the same 1 and 3 as for BM_Binary_EncodeAndCut, so the two can
// be compared line by line.
BENCHMARK(BM_Bare_Memcpy)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

// The JSON mode's base64 of 1 MiB, both ways (bytes counted on the raw side), at each vector
// level the processor offers: 0 plain code, 1 SSSE3, 2 AVX2.
bool UseBase64Level(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    tarnix::protocol::detail::SetBase64VectorLevel(level);
    // The level is read back because a request need not take effect: if 2 is asked for and 1 is in
    // force, the run is skipped instead of being reported under the wrong level.
    if (tarnix::protocol::detail::Base64VectorLevel() == level) return true;
    state.SkipWithError("this processor lacks that vector level");
    return false;
}

void BM_Base64_Encode(benchmark::State& state) {
    if (!UseBase64Level(state)) return;
    const std::string body = Body(kMiB);
    std::string out;
    for (auto _ : state) {
        // AppendBase64 adds to what is there, so the text would grow with each pass without this.
        // clear() keeps the capacity, which leaves the buffer's growth to the first pass.
        out.clear();
        tarnix::protocol::AppendBase64(body, out);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, kMiB);
}
BENCHMARK(BM_Base64_Encode)->ArgName("level")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Base64_Decode(benchmark::State& state) {
    if (!UseBase64Level(state)) return;
    // The text is about a third longer than the 1 MiB that SetBytes counts, which keeps this
    // figure comparable with the encoder's.
    const std::string text = tarnix::protocol::Base64Encode(Body(kMiB));
    std::string out;
    for (auto _ : state) {
        out.clear();
        if (!tarnix::protocol::AppendBase64Decoded(text, out)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, kMiB);
}
BENCHMARK(BM_Base64_Decode)->ArgName("level")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Bare_JsonBody(benchmark::State& state) {
    const std::size_t size = kMiB;
    const std::string body = Body(size);
    std::string copy(size, '\0');
    std::string encoded;
    // Reserved outside the loop so that growing the text is not timed; the decoded result, by
    // contrast, is created anew in each pass and its allocation counts.
    encoded.reserve(Base64EncodedSize(size));
    for (auto _ : state) {
        std::memcpy(copy.data(), body.data(), size);
        encoded.clear();
        AppendBase64(copy, encoded);
        auto decoded = Base64Decode(encoded);
        benchmark::DoNotOptimize(decoded);
    }
    SetBytes(state, size);
}
BENCHMARK(BM_Bare_JsonBody)->Unit(benchmark::kMicrosecond);

// ---- JSON -----------------------------------------------------------------------------------

void BM_Json_Write(benchmark::State& state) {
    const Message m = ResponseMessage(kMiB);
    for (auto _ : state) {
        std::string out = MarshalMessage(m);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, kMiB);
}
BENCHMARK(BM_Json_Write)->Unit(benchmark::kMicrosecond);

void BM_Json_Read(benchmark::State& state) {
    const std::string json = MarshalMessage(ResponseMessage(kMiB));
    for (auto _ : state) {
        auto m = UnmarshalMessage(json);
        if (!m) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(m);
    }
    SetBytes(state, kMiB);
}
BENCHMARK(BM_Json_Read)->Unit(benchmark::kMicrosecond);

// Written, read back, and the body's base64 text decoded: the whole trip of a byte body.
void BM_Json_RoundTrip(benchmark::State& state) {
    const Message m = ResponseMessage(kMiB);
    for (auto _ : state) {
        auto back = UnmarshalMessage(MarshalMessage(m));
        // The reader cannot tell base64 from ordinary text, so the body comes back as Text and
        // needs this separate decoding step.
        auto body = Base64Decode(std::get<Text>(back->Body).value);
        benchmark::DoNotOptimize(body);
    }
    SetBytes(state, kMiB);
}
BENCHMARK(BM_Json_RoundTrip)->Unit(benchmark::kMicrosecond);

// ---- binary ---------------------------------------------------------------------------------

// What the connection does with a response: encode, and above the threshold cut the encoding
// into pieces and encode each piece into its frame.
void BM_Binary_EncodeAndCut(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    const Message m = ResponseMessage(size);
    std::string frame;
    // Room for one piece and 128 bytes more, kept across clear(), so that frames within that size
    // cause no allocation in the loop.
    frame.reserve(kChunkSize + 128);
    std::size_t frames = 0;
    for (auto _ : state) {
        auto encoded = EncodeHttpResponseMessage(m);
        // An encoding below the threshold is already the whole frame, so it counts as one and
        // skips the cutting.
        if (!ShouldChunk(encoded->size())) {
            benchmark::DoNotOptimize(encoded->data());
            ++frames;
            continue;
        }
        auto chunks = CreateChunks(*encoded, "http_response");
        for (const auto& chunk : *chunks) {
            frame.clear();
            (void)AppendChunkedMessage(chunk, frame);
            benchmark::DoNotOptimize(frame.data());
            ++frames;
        }
    }
    // An average per response: 600 frames over 200 iterations show as 3.
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
    SetBytes(state, size);
}
BENCHMARK(BM_Binary_EncodeAndCut)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

// The reader's side of a 3-piece sequence: decode each frame as a chunk and assemble.
void BM_Binary_AssembleThreePieces(benchmark::State& state) {
    // Random bytes will do as the encoding, since the loop stops at the assembled data and never
    // decodes it as a message.
    const std::string encoded = Body(3 * kMiB);
    auto chunks = CreateChunks(encoded, "http_request");
    std::vector<std::string> frames;
    for (const auto& chunk : *chunks) {
        std::string f;
        (void)AppendChunkedMessage(chunk, f);
        frames.push_back(std::move(f));
    }
    // One assembler serves all passes and gets the same frames again each time, so a completed
    // sequence must leave it ready to take that sequence anew.
    ChunkAssembler assembler;
    for (auto _ : state) {
        Result<ChunkAssembler::Assembled> r;
        // Each result replaces the one before; the check below looks at the last, as only the
        // final piece can complete the sequence.
        for (const auto& f : frames) r = assembler.AddChunk(*DecodeChunkedMessage(f));
        if (!r || !r->complete) state.SkipWithError("not assembled");
        benchmark::DoNotOptimize(r->data.data());
    }
    SetBytes(state, 3 * kMiB);
}
BENCHMARK(BM_Binary_AssembleThreePieces)->Unit(benchmark::kMicrosecond);

void BM_Binary_DecodeForward(benchmark::State& state) {
    Message request;
    request.ID = "r1";
    request.Method = "POST";
    request.RequestPath = "/upload";
    request.Headers = {{"Content-Type", std::vector<std::string>{"application/octet-stream"}}};
    request.Body = Bytes{Body(kMiB)};
    // Encoded once outside the loop, so that only decoding is timed.
    const std::string encoded = *EncodeHttpForwardMessage(request);
    for (auto _ : state) {
        auto m = DecodeHttpForwardMessage(encoded);
        benchmark::DoNotOptimize(m);
    }
    SetBytes(state, kMiB);
}
BENCHMARK(BM_Binary_DecodeForward)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnix::protocol

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
