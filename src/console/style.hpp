#pragma once
// Text styles (foreground colour and bold) and their escape sequences, lowered to the colours
// the terminal supports. Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::console {

/// What the output can show: nothing, attributes such as bold without colour, the 16 basic
/// colours, the 256-colour palette, or any 24-bit colour.
enum class ColorProfile { Ascii, NoColor, ANSI, ANSI256, TrueColor };

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    /// From 0xRRGGBB.
    static constexpr Color Hex(std::uint32_t rgb) {
        return Color{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                     static_cast<std::uint8_t>(rgb)};
    }
    friend bool operator==(const Color&, const Color&) = default;
};

struct Style {
    std::optional<Color> foreground;
    bool bold = false;
};

/// Index of the nearest colour of the 256-colour palette (16..255: the 6x6x6 cube or the grey
/// ramp).
int ToAnsi256(Color c);
/// Index (0..15) of the nearest of the 16 basic colours, with xterm's values for them.
int ToAnsi16(Color c);

/// The escape sequence that switches the style on, empty when the style asks for nothing the
/// profile can show (the Ascii profile shows nothing, bold included).
std::string StyleOpen(const Style& style, ColorProfile profile);
/// The text between the style's opening sequence and a reset; the bare text when the opening
/// is empty.
std::string Render(const Style& style, std::string_view text, ColorProfile profile);

/// Reads an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;
/// None when the output is no terminal or TERM is "dumb"; bold without colour when NO_COLOR is
/// set (non-empty); 24-bit when COLORTERM is "truecolor" or "24bit"; 256 colours when TERM
/// contains "256color"; else 16.
ColorProfile DetectColorProfile(const EnvLookup& env, bool outputIsTerminal);

}  // namespace tarnix::console
