/*
 * Checks and repairs UTF-8 text, with Utf8SequenceLength deciding for both functions whether a
 * multi-byte sequence is well formed. ToValidUtf8 runs the check first and builds a second string
 * only when it fails.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarnix::base {
namespace {

using Byte = unsigned char;

inline bool AllAscii8(const Byte* p) {
    std::uint64_t w;
    // Copied because `p` may be unaligned; the mask tests the top bit of all eight bytes, so byte
    // order does not matter.
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    while (p < end) {
        while (end - p >= 8 && AllAscii8(p)) p += 8;
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = Utf8SequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string ToValidUtf8(std::string text) {
    if (IsValidUtf8(text)) return text;
    std::string out;
    out.reserve(text.size() + 16);
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        const std::size_t n = Utf8SequenceLength(p, end);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Steps one byte, not a whole sequence: E2 82 41 becomes two U+FFFD and then "A".
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

}  // namespace tarnix::base
