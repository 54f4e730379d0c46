/*
 * Measures, cuts and escapes text for a terminal, one UTF-8 character or escape sequence at a
 * time. StringWidth and TruncateToWidth first ask EscapeLength whether a sequence starts at the
 * current byte, and otherwise decode one character and look up its columns in two sorted range
 * tables. AppendVisible is separate: it treats escape bytes as data to be spelled out, so it
 * belongs on outside text before any styling is added. The loops rely on the decoder moving the
 * position forward on every call, malformed bytes included.
 */
#include "console/width.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace tarnix::console {
namespace {

// Both ends are inclusive; a single character is written as a range with equal ends.
struct Range {
    char32_t first;
    char32_t last;
};

// Characters drawn over the previous one: combining marks, joiners, direction marks,
// variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x0900, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the emoji that are drawn as pictures by
// default. Characters that are text by default (U+2B06, U+23F8, U+26A0, ...) stay one column
// even when a variation selector asks for the picture, as the C library's wcwidth counts them.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD},
    {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Binary search, so a table must be sorted by `first` and its ranges must not overlap; a new entry
// has to go in its place. The first test also rejects characters outside the whole table without a
// search.
template <std::size_t N>
bool InTable(const Range (&table)[N], char32_t cp) {
    if (cp < table[0].first || cp > table[N - 1].last) return false;
    // Finds the first range that starts after `cp`; only the range before it can contain `cp`. In
    // kWide, U+2B1C leads to the range at 2B50 and steps back to 2B1B-2B1C, a hit. U+2B20 steps
    // back to the same range but lies past its end, a miss.
    const Range* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                       [](char32_t c, const Range& r) { return c < r.first; });
    if (it == std::begin(table)) return false;
    --it;
    return cp >= it->first && cp <= it->last;
}

}  // namespace

int RuneWidth(char32_t cp) {
    // Control characters count as no columns, line feed and tab included, so the widths are
    // meaningful for text within one line.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    // No table entry lies below U+0300, so ASCII and Latin text skip both searches.
    if (cp < 0x300) return 1;
    if (InTable(kZeroWidth, cp)) return 0;
    if (InTable(kWide, cp)) return 2;
    return 1;
}

// A sequence cut off by the end of the text counts as reaching to that end, so the result never
// points past the text and callers can add it to their position. A lone escape byte at the very
// end has length 1.
std::size_t EscapeLength(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '\x1b') return 0;
    if (pos + 1 >= text.size()) return 1;
    const char kind = text[pos + 1];
    if (kind == '[') {
        // Parameters and intermediates, then one final byte in @..~.
        std::size_t i = pos + 2;
        // The final byte is included in the length: "\x1b[1;36m" gives 7, with 'm' ending the
        // scan.
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            ++i;
            if (c >= 0x40 && c <= 0x7E) break;
        }
        return i - pos;
    }
    if (kind == ']') {
        // Ends with BEL or with ESC '\'.
        std::size_t i = pos + 2;
        while (i < text.size()) {
            if (text[i] == '\a') return i + 1 - pos;
            if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
                return i + 2 - pos;
            }
            ++i;
        }
        return text.size() - pos;
    }
    // Any other escape is taken as two bytes, whatever the second one is.
    return 2;
}

// For example, "🚇 tarnix Tunnel" gives 2 for the picture and 14 for the rest, 16 in all, although
// the picture alone is four bytes long.
int StringWidth(std::string_view text) {
    int width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const std::size_t esc = EscapeLength(text, pos)) {
            pos += esc;
            continue;
        }
        width += RuneWidth(base::NextUtf8(text, pos));
    }
    return width;
}

std::string TruncateToWidth(std::string_view text, int width) {
    std::string out;
    out.reserve(text.size());
    int used = 0;
    bool full = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const std::size_t esc = EscapeLength(text, pos)) {
            out.append(text.substr(pos, esc));
            pos += esc;
            continue;
        }
        const std::size_t start = pos;
        const int w = RuneWidth(base::NextUtf8(text, pos));
        // Once a character does not fit, `full` stays set and later ones are dropped even if they
        // would fit. Cutting "ab界c" to 3 columns gives "ab", not "abc". A combining mark right
        // after the last character that fits adds nothing to `used` and is kept. The loop runs on
        // to the end to collect the remaining escape sequences.
        if (full || used + w > width) {
            full = true;
            continue;
        }
        used += w;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

namespace {

void AppendByte(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

}  // namespace

void AppendVisible(std::string& out, std::string_view text, std::string_view alsoEscape) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // pass the `c < 0x80` test below.
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c < 0x7f) {
            if (alsoEscape.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
            out += static_cast<char>(c);
            ++pos;
            continue;
        }
        // What is left here is C0 and DEL. A line feed becomes \x0a, so one entry cannot spread
        // over several lines.
        if (c < 0x80) {
            AppendByte(out, c);
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = base::NextUtf8(text, pos);
        const std::string_view bytes = text.substr(start, pos - start);
        // The decoder's U+FFFD can stand for bad bytes or for a real replacement character in the
        // text. Only the real one has the bytes EF BF BD, and it is copied unchanged.
        const bool malformed = cp == U'\uFFFD' && bytes != "\xEF\xBF\xBD";
        // C1 controls are valid UTF-8 but can act as commands on a terminal. U+009B is written
        // byte by byte as \xc2\x9b.
        if (malformed || (cp >= 0x80 && cp <= 0x9f)) {
            for (char b : bytes) AppendByte(out, static_cast<unsigned char>(b));
        } else {
            out += bytes;
        }
    }
}

}  // namespace tarnix::console
