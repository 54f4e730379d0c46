#pragma once
// Strict UTF-8 decoding: a sequence is well-formed when it is the shortest form of a code point
// up to U+10FFFF that is not a surrogate. Every reader of text in this system (the wire formats,
// the log, the command line, the console) decodes with these. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix::base {

/// The character that stands for a byte that does not start well-formed UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

/// Length (2 to 4) of the well-formed UTF-8 sequence that starts at `p`, a byte from 0x80 on,
/// with `end` the end of the text; 0 when none starts there.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

/// Decodes the character at the start of `text` (not empty) into `cp` and returns its length in
/// bytes (1 to 4); returns 0, leaving `cp` unspecified, when no well-formed sequence starts
/// there.
inline std::size_t DecodeUtf8(std::string_view text, char32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (p[0] < 0x80) {
        cp = p[0];
        return 1;
    }
    const std::size_t n = Utf8SequenceLength(p, p + text.size());
    if (n == 0) return 0;
    static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    cp = p[0] & kLeadMask[n];
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    return n;
}

/// The character at `pos` (before the end of `text`), moving `pos` past it. A byte that does not
/// start well-formed UTF-8 reads as U+FFFD and moves `pos` one byte on.
inline char32_t NextUtf8(std::string_view text, std::size_t& pos) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text.substr(pos), cp);
    if (n == 0) {
        ++pos;
        return kReplacementChar;
    }
    pos += n;
    return cp;
}

/// True when `text` is well-formed UTF-8 throughout.
bool IsValidUtf8(std::string_view text);

/// `text` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
/// Returns `text` unchanged (moved) when it is already valid.
std::string ToValidUtf8(std::string text);

}  // namespace tarnix::base
