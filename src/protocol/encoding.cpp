#include "protocol/encoding.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json_escape.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnix::protocol {

namespace {

using Byte = unsigned char;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits halves the table look-ups of the hot loop.
struct Base64Pairs {
    std::array<std::array<char, 2>, 4096> pairs{};
    constexpr Base64Pairs() {
        for (std::size_t i = 0; i < 4096; ++i) {
            pairs[i][0] = kBase64Alphabet[i >> 6];
            pairs[i][1] = kBase64Alphabet[i & 63];
        }
    }
};
constexpr Base64Pairs kBase64Pairs;

struct Base64Reverse {
    std::array<std::int8_t, 256> value{};
    // Per position in a quad: the 6-bit value already moved to where its bits land in the three
    // output bytes read as a little-endian word (first byte lowest), or kInvalid. A quad then
    // decodes with four look-ups, one check and one 4-byte store.
    std::array<std::array<std::uint32_t, 256>, 4> shifted{};
    static constexpr std::uint32_t kInvalid = 0x80000000u;
    static constexpr std::uint32_t BytesInOrder(std::uint32_t v) {
        return ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16);
    }
    constexpr Base64Reverse() {
        for (auto& v : value) v = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<Byte>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
        for (std::size_t pos = 0; pos < 4; ++pos) {
            for (std::size_t c = 0; c < 256; ++c) {
                shifted[pos][c] = value[c] < 0 ? kInvalid
                                               : BytesInOrder(static_cast<std::uint32_t>(value[c])
                                                              << (18 - 6 * pos));
            }
        }
    }
};
constexpr Base64Reverse kBase64Reverse;

void AppendNumber(double d, std::string& out) {
    if (!std::isfinite(d)) {
        // JSON has no form for these; Boost.JSON never produces them from text.
        out += "null";
        return;
    }
    // Plain decimal notation for everyday magnitudes, exponent form outside them, both in
    // their shortest round-tripping spelling; the exponent loses its leading zero (1e-7).
    const double a = std::fabs(d);
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
}

}  // namespace

#if defined(__x86_64__)
// The vector code is chosen once at run time: the x86-64 baseline only promises SSE2, while any
// x86-64 of the last fifteen years has SSSE3 and most of the last ten AVX2.
namespace {
int AvailableBase64Level() {
    static const int level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return 2;
        if (__builtin_cpu_supports("ssse3")) return 1;
        return 0;
    }();
    return level;
}
// What the processor offers, unless lowered (tests, benchmarks).
std::atomic<int>& ChosenBase64Level() {
    static std::atomic<int> level{AvailableBase64Level()};
    return level;
}
int Base64Level() { return ChosenBase64Level().load(std::memory_order_relaxed); }
}  // namespace

// Twelve bytes become sixteen characters per step: each group of three bytes is spread over a
// 32-bit lane, two multiplies move its four 6-bit fields into the lane's four bytes, and each
// field gets the offset of its range of the alphabet. Reads sixteen bytes per step; returns the
// bytes consumed (a multiple of 12), having written 4/3 as many characters.
__attribute__((target("ssse3"))) std::size_t EncodeBase64Blocks(const Byte* p, std::size_t n,
                                                                char* o) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t done = 0;
    for (; n - done >= 16; done += 12, o += 16) {
        const __m128i in =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)), spread);
        const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                                           _mm_set1_epi32(0x04000040));
        const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                                           _mm_set1_epi32(0x01000010));
        const __m128i fields = _mm_or_si128(hi, lo);
        // Range of each field: 0 for a-z (26..51), 1..12 for 0-9 + / (52..63), 13 for A-Z (0..25).
        __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
        range = _mm_or_si128(
            range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), fields), _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), fields);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chars);
    }
    return done;
}

// Sixteen characters become twelve bytes per step, `blocks` steps; stores sixteen bytes per step,
// so four bytes past the last step's twelve must be writable. Returns the steps done: it stops
// before a block holding any character outside the alphabet (padding included).
__attribute__((target("ssse3"))) std::size_t DecodeBase64Blocks(const Byte* p, std::size_t blocks,
                                                                char* o) {
    const auto range = [](__m128i v, char first, char last) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(first - 1))),
                             _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(last + 1)), v));
    };
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t b = 0;
    for (; b < blocks; ++b, p += 16, o += 12) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bytes from 0x80 compare as negative and fall in no range.
        const __m128i upper = range(in, 'A', 'Z');
        const __m128i lower = range(in, 'a', 'z');
        const __m128i digit = range(in, '0', '9');
        const __m128i plus = _mm_cmpeq_epi8(in, _mm_set1_epi8('+'));
        const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower),
                                           _mm_or_si128(digit, _mm_or_si128(plus, slash)));
        if (_mm_movemask_epi8(valid) != 0xFFFF) break;
        __m128i delta = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
        delta =
            _mm_or_si128(delta, _mm_and_si128(lower, _mm_set1_epi8(static_cast<char>(26 - 'a'))));
        delta =
            _mm_or_si128(delta, _mm_and_si128(digit, _mm_set1_epi8(static_cast<char>(52 - '0'))));
        delta =
            _mm_or_si128(delta, _mm_and_si128(plus, _mm_set1_epi8(static_cast<char>(62 - '+'))));
        delta =
            _mm_or_si128(delta, _mm_and_si128(slash, _mm_set1_epi8(static_cast<char>(63 - '/'))));
        const __m128i values = _mm_add_epi8(in, delta);
        // Pairs of 6-bit values into 12 bits, pairs of those into 24, then the bytes in order.
        const __m128i twelve = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i whole = _mm_madd_epi16(twelve, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(whole, pack));
    }
    return b;
}

// The same as EncodeBase64Blocks with 32 lanes: 24 bytes become 32 characters per step, each
// 128-bit half taking twelve of them. Reads 28 bytes per step; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t EncodeBase64Blocks32(const Byte* p, std::size_t n,
                                                                 char* o) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                            2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t done = 0;
    for (; n - done >= 28; done += 24, o += 32) {
        const __m256i raw =
            _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 12)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
        const __m256i in = _mm256_shuffle_epi8(raw, spread);
        const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i fields = _mm256_or_si256(hi, lo);
        __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
        range =
            _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields),
                                                    _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), fields);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
    }
    return done;
}

// 32 characters become 24 bytes per step, `blocks` steps; stores 32 bytes per step, so eight
// bytes past the last step's 24 must be writable. Returns the steps done: it stops before a
// block holding any character outside the alphabet (padding included).
//
// Validity and value come from the nibbles of each character. Its high nibble picks a class
// (2: + and /, 3: digits, 4 and 6: A-O and a-o, 5 and 7: P-Z and p-z, any other: none) and its
// low nibble the set of classes in which that nibble is not in the alphabet; a character is valid
// when its class is not in that set. The value is the character plus an offset per class, with
// '/' (the one character whose class holds two offsets) moved to its own entry.
__attribute__((target("avx2"))) std::size_t DecodeBase64Blocks32(const Byte* p, std::size_t blocks,
                                                                 char* o) {
    const __m256i invalidFor =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i classOf =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i offset = _mm256_setr_epi8(
        0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0,
        63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i slash = _mm256_set1_epi8('/');
    std::size_t b = 0;
    for (; b < blocks; ++b, p += 32, o += 24) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        // Bytes from 0x80 have a high nibble from 8 up: no class.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i low = _mm256_and_si256(in, nibble);
        const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(invalidFor, low),
                                             _mm256_shuffle_epi8(classOf, high));
        if (!_mm256_testz_si256(bad, bad)) break;
        // '/' is 0x2F: one entry below the class of '+'.
        const __m256i entry = _mm256_add_epi8(high, _mm256_cmpeq_epi8(in, slash));
        const __m256i values = _mm256_add_epi8(in, _mm256_shuffle_epi8(offset, entry));
        const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i whole = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(whole, pack), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
    }
    return b;
}
#endif

void AppendBase64(std::string_view bytes, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + Base64EncodedSize(bytes.size()));
    char* o = out.data() + start;
    const Byte* p = reinterpret_cast<const Byte*>(bytes.data());
    const Byte* end = p + bytes.size();
#if defined(__x86_64__)
    const int level = Base64Level();
    if (level >= 2) {
        const std::size_t done = EncodeBase64Blocks32(p, bytes.size(), o);
        p += done;
        o += done / 3 * 4;
    }
    if (level >= 1) {
        const std::size_t done = EncodeBase64Blocks(p, static_cast<std::size_t>(end - p), o);
        p += done;
        o += done / 3 * 4;
    }
#endif
    const auto pair = [](std::uint64_t index) {
        const auto& two = kBase64Pairs.pairs[index & 0xFFF];
        return static_cast<std::uint64_t>(static_cast<Byte>(two[0])) |
               static_cast<std::uint64_t>(static_cast<Byte>(two[1])) << 8;
    };
    // Six input bytes (read as eight) become eight characters stored at once.
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        w = __builtin_bswap64(w);
        const std::uint64_t chars =
            pair(w >> 52) | pair(w >> 40) << 16 | pair(w >> 28) << 32 | pair(w >> 16) << 48;
        std::memcpy(o, &chars, 8);
        p += 6;
        o += 8;
    }
    while (end - p >= 3) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        const auto& hi = kBase64Pairs.pairs[v >> 12];
        const auto& lo = kBase64Pairs.pairs[v & 0xFFF];
        o[0] = hi[0];
        o[1] = hi[1];
        o[2] = lo[0];
        o[3] = lo[1];
        p += 3;
        o += 4;
    }
    if (end - p == 1) {
        const std::uint32_t v = std::uint32_t{p[0]} << 16;
        o[0] = kBase64Alphabet[v >> 18];
        o[1] = kBase64Alphabet[(v >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (end - p == 2) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
        o[0] = kBase64Alphabet[v >> 18];
        o[1] = kBase64Alphabet[(v >> 12) & 63];
        o[2] = kBase64Alphabet[(v >> 6) & 63];
        o[3] = '=';
    }
}

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    AppendBase64(bytes, out);
    return out;
}

bool AppendBase64Decoded(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;
    const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t quads = text.size() / 4;
    const std::size_t start = out.size();
    out.resize(start + quads * 3 - pad);
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    char* o = out.data() + start;
    const auto& t = kBase64Reverse.shifted;
    std::size_t q = 0;
#if defined(__x86_64__)
    // Blocks of eight quads while four more follow, then of four while two more follow: the
    // last quad, which may be padded, is never in a block, and a block's extra bytes (eight or
    // four) land where later quads write.
    const int level = Base64Level();
    if (level >= 2 && quads >= 12) {
        const std::size_t blocks = DecodeBase64Blocks32(p, (quads - 4) / 8, o);
        q = blocks * 8;
        p += blocks * 32;
        o += blocks * 24;
    }
    if (level >= 1 && quads - q >= 6) {
        const std::size_t blocks = DecodeBase64Blocks(p, (quads - q - 2) / 4, o);
        q += blocks * 4;
        p += blocks * 16;
        o += blocks * 12;
    }
#endif
    // All quads but the last carry no padding. Each store writes one byte beyond its three;
    // the next quad, which always exists here, writes over it.
    for (; q + 1 < quads; ++q, p += 4, o += 3) {
        const std::uint32_t v = t[0][p[0]] | t[1][p[1]] | t[2][p[2]] | t[3][p[3]];
        if (v & Base64Reverse::kInvalid) {
            out.resize(start);
            return false;
        }
        std::memcpy(o, &v, 4);
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 - pad; ++i) v |= t[i][p[i]];
    if (v & Base64Reverse::kInvalid) {
        out.resize(start);
        return false;
    }
    for (std::size_t i = 0; i < 3 - pad; ++i) o[i] = static_cast<char>(v >> (8 * i));
    return true;
}

Result<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
    Result<std::string> result(boost::system::in_place_value);
    if (AppendBase64Decoded(text, *result)) return result;
    // Only a failure looks for the first byte that is not part of the alphabet.
    const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t lastQuad = text.size() - 4;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at >= lastQuad && at - lastQuad >= 4 - pad) break;
        if (kBase64Reverse.value[static_cast<Byte>(text[at])] < 0) {
            return Error("illegal base64 data at input byte " + std::to_string(at));
        }
    }
    return Error("illegal base64 data");
}

void AppendJsonString(std::string_view text, std::string& out) {
    out.push_back('"');
    base::AppendJsonEscaped(out, text, base::JsonControls::Hex);
    out.push_back('"');
}

void AppendJsonValue(const boost::json::value& value, std::string& out) {
    namespace json = boost::json;
    switch (value.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case json::kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case json::kind::double_:
            AppendNumber(value.get_double(), out);
            break;
        case json::kind::string:
            AppendJsonString(value.get_string(), out);
            break;
        case json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                AppendJsonValue(element, out);
            }
            out.push_back(']');
            break;
        }
        case json::kind::object: {
            const auto& object = value.get_object();
            std::vector<const json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (const auto* member : members) {
                if (!first) out.push_back(',');
                first = false;
                AppendJsonString(member->key(), out);
                out.push_back(':');
                AppendJsonValue(member->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

namespace detail {

int Base64VectorLevel() {
#if defined(__x86_64__)
    return Base64Level();
#else
    return 0;
#endif
}

void SetBase64VectorLevel(int level) {
#if defined(__x86_64__)
    ChosenBase64Level().store(std::clamp(level, 0, AvailableBase64Level()),
                              std::memory_order_relaxed);
#else
    (void)level;
#endif
}

}  // namespace detail

}  // namespace tarnix::protocol
