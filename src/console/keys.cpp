/*
 * Turns the raw bytes of a terminal read into key names. DecodeKeys walks the buffer with one
 * position, which NextKey moves past each key. NextKey chooses by the first byte: an escape byte
 * leads to the sequence table or to an Alt prefix, other control bytes go to ControlName, and the
 * rest is taken as one UTF-8 character. No state is kept between calls.
 */
#include "console/keys.hpp"

#include <cstddef>

#include "base/utf8.hpp"
#include "console/width.hpp"

namespace tarnix::console {
namespace {

std::string ControlName(unsigned char c) {
    switch (c) {
        case 0x00:
            return "ctrl+@";
        case 0x09:
            return "tab";
        case 0x0D:
            return "enter";
        case 0x1B:
            return "esc";
        case 0x1C:
            return "ctrl+\\";
        case 0x1D:
            return "ctrl+]";
        case 0x1E:
            return "ctrl+^";
        case 0x1F:
            return "ctrl+_";
        case 0x7F:
            return "backspace";
        default:
            break;
    }
    // Only 0x01 to 0x1A are left here, so 0x03 gives 'a' + 2, "ctrl+c". The caller passes nothing
    // but bytes below 0x20 and 0x7F.
    return std::string("ctrl+") + static_cast<char>('a' + (c - 1));
}

// Name of the key that the CSI or SS3 sequence `body` (after ESC [ or ESC O) stands for, or
// empty.
std::string SequenceName(std::string_view body) {
    struct Named {
        std::string_view body;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {"A", "up"},
        {"B", "down"},
        {"C", "right"},
        {"D", "left"},
        {"H", "home"},
        {"F", "end"},
        {"Z", "shift+tab"},
        {"1~", "home"},
        {"2~", "insert"},
        {"3~", "delete"},
        {"4~", "end"},
        {"5~", "pgup"},
        {"6~", "pgdown"},
        {"7~", "home"},
        {"8~", "end"},
        {"P", "f1"},
        {"Q", "f2"},
        {"R", "f3"},
        {"S", "f4"},
        {"1;5A", "ctrl+up"},
        {"1;5B", "ctrl+down"},
        {"1;5C", "ctrl+right"},
        {"1;5D", "ctrl+left"},
        {"1;2A", "shift+up"},
        {"1;2B", "shift+down"},
        {"1;2C", "shift+right"},
        {"1;2D", "shift+left"},
    };
    for (const Named& n : kNames) {
        if (n.body == body) return n.name;
    }
    return {};
}

// One key at `pos`; moves `pos` past it. Empty when the bytes name no key.
std::string NextKey(std::string_view bytes, std::size_t& pos) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    if (c == 0x1B) {
        // An escape byte that ends the buffer is the key itself; with bytes after it, it is a
        // prefix.
        if (pos + 1 == bytes.size()) {
            ++pos;
            return "esc";
        }
        const char next = bytes[pos + 1];
        if ((next == '[' || next == 'O') && pos + 2 < bytes.size()) {
            // Parameters and intermediates up to the final byte.
            std::size_t end = pos + 2;
            while (end < bytes.size()) {
                const auto b = static_cast<unsigned char>(bytes[end]);
                ++end;
                // For ESC [ 1 ; 5 A this stops after the A, so the body is "1;5A". Without a final
                // byte the rest of the buffer is consumed.
                if (b >= 0x40 && b <= 0x7E) break;
            }
            const std::string_view body = bytes.substr(pos + 2, end - pos - 2);
            pos = end;
            return SequenceName(body);
        }
        ++pos;
        // The key after the escape is decoded by the same rules: ESC q gives "alt+q" and ESC ESC [
        // A gives "alt+up".
        std::string inner = NextKey(bytes, pos);
        return inner.empty() ? inner : "alt+" + inner;
    }
    if (c < 0x20 || c == 0x7F) {
        ++pos;
        return ControlName(c);
    }
    if (c == ' ') {
        ++pos;
        return "space";
    }
    const std::size_t start = pos;
    base::NextUtf8(bytes, pos);
    return std::string(bytes.substr(start, pos - start));
}

}  // namespace

std::vector<std::string> DecodeKeys(std::string_view bytes) {
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::string key = NextKey(bytes, pos);
        if (!key.empty()) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace tarnix::console
