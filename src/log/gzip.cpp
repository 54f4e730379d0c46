#include "log/gzip.hpp"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnix::log {
namespace {

constexpr std::size_t kMinMatch = 4;  // the hashed prefix; deflate itself allows 3
constexpr std::size_t kMaxMatch = 258;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

constexpr std::uint32_t Reverse(std::uint32_t code, int bits) {
    std::uint32_t r = 0;
    for (int i = 0; i < bits; ++i) r |= ((code >> i) & 1u) << (bits - 1 - i);
    return r;
}

struct Code {
    std::uint32_t bits = 0;  // in stream order (least significant bit first)
    std::uint8_t count = 0;
};

// The fixed literal/length code of deflate (RFC 1951, 3.2.6).
constexpr Code FixedSymbol(int symbol) {
    if (symbol < 144) return {Reverse(0x30u + static_cast<std::uint32_t>(symbol), 8), 8};
    if (symbol < 256) return {Reverse(0x190u + static_cast<std::uint32_t>(symbol - 144), 9), 9};
    if (symbol < 280) return {Reverse(static_cast<std::uint32_t>(symbol - 256), 7), 7};
    return {Reverse(0xC0u + static_cast<std::uint32_t>(symbol - 280), 8), 8};
}

struct Tables {
    std::array<Code, 256> literal{};
    std::array<Code, kMaxMatch + 1> length{};  // symbol and extra bits for each match length
    constexpr Tables() {
        for (int c = 0; c < 256; ++c) literal[static_cast<std::size_t>(c)] = FixedSymbol(c);
        std::size_t k = 0;
        for (std::size_t len = 3; len <= kMaxMatch; ++len) {
            while (k + 1 < kLengthBase.size() && kLengthBase[k + 1] <= len) ++k;
            const Code sym = FixedSymbol(257 + static_cast<int>(k));
            length[len] = {sym.bits | static_cast<std::uint32_t>(len - kLengthBase[k]) << sym.count,
                           static_cast<std::uint8_t>(sym.count + kLengthExtra[k])};
        }
    }
};
constexpr Tables kTables;

// The distance code with its extra bits; `dist` is 1 to 32768.
Code DistanceCode(std::uint32_t dist) {
    std::uint32_t d;
    if (dist <= 4) {
        d = dist - 1;
    } else {
        const std::uint32_t n = 31u - static_cast<std::uint32_t>(__builtin_clz(dist - 1));
        d = 2 * n + (((dist - 1) >> (n - 1)) & 1u);
    }
    const int extra = d < 4 ? 0 : static_cast<int>(d / 2 - 1);
    return {Reverse(d, 5) | (dist - kDistBase[d]) << 5, static_cast<std::uint8_t>(5 + extra)};
}

std::uint32_t Load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t Load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Number of equal bytes at a and b, up to `limit`.
std::size_t MatchLength(const char* a, const char* b, std::size_t limit) {
    std::size_t n = 0;
    while (n + 8 <= limit) {
        const std::uint64_t diff = Load64(a + n) ^ Load64(b + n);
        if (diff != 0) return n + static_cast<std::size_t>(__builtin_ctzll(diff)) / 8;
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

char* PutLe32(char* w, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *w++ = static_cast<char>((v >> (8 * i)) & 0xFFu);
    return w;
}

// CRC-32 by carry-less multiplication: the input is folded 64 bytes at a time into four
// 128-bit lanes, the lanes into one, and that is reduced to 32 bits (the constants are the
// powers of x modulo the gzip polynomial that the folding distances need, and the Barrett pair).
__attribute__((target("pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}
// `n` is at least 64 and a multiple of 16; `crc` in its running (inverted) form.
__attribute__((target("pclmul"))) std::uint32_t CrcFold(std::uint32_t crc, const unsigned char* p,
                                                        std::size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    auto load = [](const unsigned char* q) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    };
    __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = Fold(x1, k1k2, load(p));
        x2 = Fold(x2, k1k2, load(p + 16));
        x3 = Fold(x3, k1k2, load(p + 32));
        x4 = Fold(x4, k1k2, load(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    while (n >= 16) {
        x1 = Fold(x1, k3k4, load(p));
        p += 16;
        n -= 16;
    }
    // 128 -> 64 bits.
    __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 -> 32 bits.
    __m128i x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k5, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    // Barrett reduction.
    x2b = x1;
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, poly, 0x10);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}
}  // namespace

std::uint32_t Crc32(std::uint32_t crc, std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    if (n >= 64 && __builtin_cpu_supports("pclmul")) {
        const std::size_t bulk = n & ~std::size_t{15};
        crc = ~CrcFold(~crc, p, bulk);
        p += bulk;
        n -= bulk;
    }
    return static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

GzipEncoder::GzipEncoder() : table_(std::size_t{1} << kHashBits, 0) { Reset(); }

void GzipEncoder::Reset() {
    // Stale entries would only be hints that the bytes refute, but a clean table keeps the
    // output of a stream independent of the streams before it.
    std::fill(table_.begin(), table_.end(), 0u);
    history_.clear();
    historyStart_ = 0;
    bits_ = 0;
    bitCount_ = 0;
    crc_ = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    size_ = 0;
    started_ = false;
}

char* GzipEncoder::putBits(char* w, std::uint32_t value, int count) {
    bits_ |= static_cast<std::uint64_t>(value) << bitCount_;
    bitCount_ += count;
    if (bitCount_ >= 32) {
        w = PutLe32(w, static_cast<std::uint32_t>(bits_));
        bits_ >>= 32;
        bitCount_ -= 32;
    }
    return w;
}

char* GzipEncoder::compress(char* w, std::size_t from, std::size_t to) {
    const char* base = history_.data();
    std::size_t i = from;
    while (i + kMinMatch <= to) {
        const std::uint32_t head = Load32(base + i);
        const std::uint32_t h = (head * 2654435761u) >> (32 - kHashBits);
        const auto pos = static_cast<std::uint32_t>(historyStart_ + i);
        const std::uint32_t dist = pos - table_[h];
        table_[h] = pos;
        // Any entry is only a hint: the bytes decide, and they must lie in the window.
        if (dist - 1 < kWindow && dist <= i && Load32(base + i - dist) == head) {
            const std::size_t len =
                kMinMatch + MatchLength(base + i + kMinMatch, base + i - dist + kMinMatch,
                                        std::min(kMaxMatch, to - i) - kMinMatch);
            const Code& lc = kTables.length[len];
            w = putBits(w, lc.bits, lc.count);
            const Code dc = DistanceCode(dist);
            w = putBits(w, dc.bits, dc.count);
            i += len;
            // The last position of a match starts the next line's search where lines repeat.
            if (i + kMinMatch <= to) {
                const std::uint32_t tail = Load32(base + i - 1);
                table_[(tail * 2654435761u) >> (32 - kHashBits)] =
                    static_cast<std::uint32_t>(historyStart_ + i - 1);
            }
        } else {
            const Code& c = kTables.literal[static_cast<unsigned char>(base[i])];
            w = putBits(w, c.bits, c.count);
            ++i;
        }
    }
    for (; i < to; ++i) {
        const Code& c = kTables.literal[static_cast<unsigned char>(base[i])];
        w = putBits(w, c.bits, c.count);
    }
    return w;
}

void GzipEncoder::Write(std::string_view data, fmt::memory_buffer& out) {
    // Pieces small enough that the input, its history and the output stay in the cache.
    constexpr std::size_t kPiece = 128 * 1024;
    while (data.size() > kPiece) {
        writePiece(data.substr(0, kPiece), out);
        data.remove_prefix(kPiece);
    }
    writePiece(data, out);
}

void GzipEncoder::writePiece(std::string_view data, fmt::memory_buffer& out) {
    const std::size_t at = out.size();
    // At most 9 bits per input byte, plus the header and a word of pending bits.
    out.resize(at + data.size() + data.size() / 8 + 32);
    char* w = out.data() + at;
    if (!started_) {
        started_ = true;
        // Magic, deflate, no flags, no time stamp, no extra flags, Unix.
        constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        std::memcpy(w, kHeader, sizeof kHeader);
        w += sizeof kHeader;
        w = putBits(w, 1, 1);  // the final (and only) block
        w = putBits(w, 1, 2);  // fixed Huffman codes
    }
    crc_ = Crc32(crc_, data);
    size_ += data.size();

    const std::size_t from = history_.size();
    history_.insert(history_.end(), data.begin(), data.end());
    w = compress(w, from, history_.size());
    if (history_.size() > kWindow) {
        const std::size_t drop = history_.size() - kWindow;
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        historyStart_ += drop;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

void GzipEncoder::Finish(fmt::memory_buffer& out) {
    if (!started_) Write({}, out);
    const std::size_t at = out.size();
    out.resize(at + 24);
    char* w = out.data() + at;
    const Code end = FixedSymbol(256);
    w = putBits(w, end.bits, end.count);
    while (bitCount_ > 0) {
        *w++ = static_cast<char>(bits_ & 0xFFu);
        bits_ >>= 8;
        bitCount_ = bitCount_ > 8 ? bitCount_ - 8 : 0;
    }
    w = PutLe32(w, crc_);
    w = PutLe32(w, static_cast<std::uint32_t>(size_));
    out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace tarnix::log
