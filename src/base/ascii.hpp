#pragma once
// ASCII letter case: the folding that header names, member names, level words and the
// protocol's phrases use. Bytes other than A-Z and a-z are left as they are, whatever the
// process's locale says. Pure functions; any thread.

#include <algorithm>
#include <string>
#include <string_view>

namespace tarnix::base {

constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `text` with A-Z made lower case.
inline std::string AsciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

/// True when `a` and `b` are equal but for the case of ASCII letters.
constexpr bool AsciiEqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

/// True when `text` holds `part` but for the case of ASCII letters.
inline bool AsciiContainsFold(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char x, char y) { return AsciiLower(x) == AsciiLower(y); }) !=
               text.end() ||
           part.empty();
}

/// `text` with its first letter made lower case, so that a system message ("Connection
/// refused") reads well after a colon.
inline std::string LowerFirst(std::string text) {
    if (!text.empty()) text[0] = AsciiLower(text[0]);
    return text;
}

}  // namespace tarnix::base
