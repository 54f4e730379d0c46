#include "base/json_escape.hpp"

#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnix::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a JSON string takes as they are: printable ASCII apart from " \ < > &.
struct JsonSafeTable {
    bool safe[256] = {};
    constexpr JsonSafeTable() {
        for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
        safe[static_cast<unsigned char>('"')] = false;
        safe[static_cast<unsigned char>('\\')] = false;
        safe[static_cast<unsigned char>('<')] = false;
        safe[static_cast<unsigned char>('>')] = false;
        safe[static_cast<unsigned char>('&')] = false;
    }
};
constexpr JsonSafeTable kJsonSafe;

#if defined(__SSE2__)
// One bit per byte of `v` that a JSON string cannot take as it is, on its own: the controls, the
// quote, the backslash, < > &, and (by the signed compare) every byte of a multi-byte character.
inline unsigned JsonFlaggedBytes(__m128i v) {
    __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

// Copies the leading run of `s` that a JSON string takes as it is to `w` and returns its length.
// Sixteen bytes at a time: one signed compare flags both the controls and every byte of a
// multi-byte character, and each block is stored whole before it is checked, so `w` needs room
// for sixteen bytes past the run whenever sixteen bytes of input remain (the caller's 6 bytes per
// input byte cover that).
std::size_t CopyJsonSafeRun(char* w, const char* s, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), v);
        if (const unsigned mask = JsonFlaggedBytes(v); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
#endif
    for (; i < n && kJsonSafe.safe[static_cast<unsigned char>(s[i])]; ++i) w[i] = s[i];
    return i;
}

// Length of the leading run of `s` that a JSON string takes as it is.
std::size_t JsonSafeRunLength(const char* s, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if (const unsigned mask = JsonFlaggedBytes(v); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
#endif
    while (i < n && kJsonSafe.safe[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

char* PutRaw(char* w, std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    return w + s.size();
}

char* PutUnicodeEscape(char* w, std::uint32_t v) {
    *w++ = '\\';
    *w++ = 'u';
    for (int d = 3; d >= 0; --d) *w++ = kHex[(v >> (4 * d)) & 0xFu];
    return w;
}

bool IsLineSeparator(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }

}  // namespace

char* PutJsonEscaped(char* w, std::string_view s, JsonControls controls) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = CopyJsonSafeRun(w, p + i, n - i);
        w += run;
        i += run;
        if (i == n) break;
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            char32_t cp = 0;
            const std::size_t width = DecodeUtf8(s.substr(i), cp);
            if (width == 0) {
                w = PutRaw(w, "\\ufffd");
                ++i;
                continue;
            }
            if (IsLineSeparator(cp)) {
                w = PutUnicodeEscape(w, cp);
            } else {
                w = PutRaw(w, s.substr(i, width));
            }
            i += width;
            continue;
        }
        switch (c) {
            case '"':
                w = PutRaw(w, "\\\"");
                break;
            case '\\':
                w = PutRaw(w, "\\\\");
                break;
            case '\n':
                w = PutRaw(w, "\\n");
                break;
            case '\r':
                w = PutRaw(w, "\\r");
                break;
            case '\t':
                w = PutRaw(w, "\\t");
                break;
            case '\b':
                w = controls == JsonControls::Short ? PutRaw(w, "\\b") : PutUnicodeEscape(w, c);
                break;
            case '\f':
                w = controls == JsonControls::Short ? PutRaw(w, "\\f") : PutUnicodeEscape(w, c);
                break;
            default:
                w = PutUnicodeEscape(w, c);
                break;  // < > & and other controls
        }
        ++i;
    }
    return w;
}

void AppendJsonEscaped(std::string& out, std::string_view s, JsonControls controls) {
    out.reserve(out.size() + s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t run = JsonSafeRunLength(s.data() + i, s.size() - i);
        out.append(s.data() + i, run);
        i += run;
        if (i == s.size()) break;
        // One character that needs a look: a byte that is escaped, or a multi-byte character
        // (kept, or written as \u2028, \u2029 or, when malformed, one \ufffd for its first byte).
        std::size_t width = 1;
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
            char32_t cp = 0;
            width = DecodeUtf8(s.substr(i), cp);
            if (width == 0) width = 1;
        }
        char room[4 * kJsonEscapeRoom];
        const char* end = PutJsonEscaped(room, s.substr(i, width), controls);
        out.append(room, static_cast<std::size_t>(end - room));
        i += width;
    }
}

bool JsonTakesAsIs(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Checks the multi-byte characters from s[i] on and stops at the next ASCII byte.
    auto validateRun = [&]() {
        while (i < n && static_cast<unsigned char>(p[i]) >= 0x80) {
            char32_t cp = 0;
            const std::size_t width = DecodeUtf8(s.substr(i), cp);
            if (width == 0 || IsLineSeparator(cp)) return false;
            i += width;
        }
        return true;
    };
#if defined(__SSE2__)
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
        const unsigned flagged = JsonFlaggedBytes(v);
        if (flagged == 0) {
            i += 16;
            continue;
        }
        const unsigned first = static_cast<unsigned>(__builtin_ctz(flagged));
        // The first flagged byte either starts a multi-byte character or needs escaping.
        if ((high & (1u << first)) == 0) return false;
        i += first;
        if (!validateRun()) return false;
    }
    // The rest as the block that ends with the string, its bytes before s[i] left out: the
    // byte-wise loop below only takes over from a multi-byte character.
    if (i < n && n >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        const auto skip = static_cast<unsigned>(16 - (n - i));
        const unsigned flagged = JsonFlaggedBytes(v) >> skip << skip;
        if (flagged == 0) return true;
        const unsigned first = static_cast<unsigned>(__builtin_ctz(flagged));
        if ((static_cast<unsigned>(_mm_movemask_epi8(v)) & (1u << first)) == 0) return false;
        i = n - 16 + first;
    }
#endif
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            if (!validateRun()) return false;
        } else if (!kJsonSafe.safe[c]) {
            return false;
        } else {
            ++i;
        }
    }
    return true;
}

std::size_t Utf8SafeCut(std::string_view s, std::size_t size) {
    auto continuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
    };
    if (size >= s.size()) return s.size();
    // A sequence is at most four bytes: one that reaches s[size] starts at most three bytes
    // before it, and s[size] and every byte after its start are continuation bytes.
    for (std::size_t back = 0; back < 4 && back <= size; ++back) {
        if (!continuation(size - back)) return size - back == 0 ? size : size - back;
    }
    return size;
}

}  // namespace tarnix::base
