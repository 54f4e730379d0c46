/*
 * Lowers 24-bit colours and bold to what a terminal can show and wraps text in the matching escape
 * sequences. Render builds on StyleOpen, which in turn asks ToAnsi256 or ToAnsi16 for the nearest
 * palette entry when the profile has no full colour. DetectColorProfile picks that profile from
 * the environment. Nothing is kept between calls.
 */
#include "console/style.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tarnix::console {
namespace {

// The channels widen to int before the subtraction, so differences may be negative; the largest
// result, 3 * 255 * 255 = 195075, fits easily.
int DistanceSq(Color a, Color b) {
    const int dr = a.r - b.r;
    const int dg = a.g - b.g;
    const int db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// The steps are uneven, 95 first and then 40 each, which is why CubeIndex treats the low values
// apart.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// Switches halfway between neighbouring levels: 47 goes to 0 and 48 to 95, 114 to 95 and 115 to
// 135. From there the division does it: 154 gives 2 (level 135), 155 gives 3 (level 175), and 255
// gives 5.
int CubeIndex(int v) {
    if (v < 48) return 0;
    if (v < 115) return 1;
    return (v - 35) / 40;
}

// xterm's values for the 16 basic colours.
constexpr std::array<Color, 16> kAnsi16 = {
    Color::Hex(0x000000), Color::Hex(0xCD0000), Color::Hex(0x00CD00), Color::Hex(0xCDCD00),
    Color::Hex(0x0000EE), Color::Hex(0xCD00CD), Color::Hex(0x00CDCD), Color::Hex(0xE5E5E5),
    Color::Hex(0x7F7F7F), Color::Hex(0xFF0000), Color::Hex(0x00FF00), Color::Hex(0xFFFF00),
    Color::Hex(0x5C5CFF), Color::Hex(0xFF00FF), Color::Hex(0x00FFFF), Color::Hex(0xFFFFFF),
};

}  // namespace

// Finds the nearest cube colour and a grey near the average, then keeps the closer one. For (100,
// 100, 100) the cube offers 95 per channel (index 59, distance 75) and the ramp 98 (index 241,
// distance 12), so 241 wins.
int ToAnsi256(Color c) {
    const int qr = CubeIndex(c.r);
    const int qg = CubeIndex(c.g);
    const int qb = CubeIndex(c.b);
    const Color cube{static_cast<std::uint8_t>(kCubeLevels[qr]),
                     static_cast<std::uint8_t>(kCubeLevels[qg]),
                     static_cast<std::uint8_t>(kCubeLevels[qb])};
    const int cubeIndex = 16 + 36 * qr + 6 * qg + qb;
    if (cube == c) return cubeIndex;

    // The grey ramp 232..255 runs from 8 to 238 in steps of 10.
    const int average = (c.r + c.g + c.b) / 3;
    // Rounds to the nearest step: 12 gives 0 (level 8), 13 gives 1 (level 18). Without the upper
    // bound an average of 255 would give 25, past the last palette index.
    const int greyIndex = average > 238 ? 23 : (average < 8 ? 0 : (average - 3) / 10);
    const auto level = static_cast<std::uint8_t>(8 + 10 * greyIndex);
    const Color grey{level, level, level};
    // On a tie the cube colour is kept.
    return DistanceSq(grey, c) < DistanceSq(cube, c) ? 232 + greyIndex : cubeIndex;
}

// Tries all 16 and keeps the first of equally near ones. 0xFF8000 lands on index 3 (0xCDCD00,
// distance 8429), ahead of 0xFFFF00 at 16129.
int ToAnsi16(Color c) {
    int best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    for (int i = 0; i < 16; ++i) {
        const int d = DistanceSq(kAnsi16[static_cast<std::size_t>(i)], c);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// Collects the parameters first and joins them with ';': bold with 0xFF8000 in the 256-colour
// profile gives "1;38;5;208".
std::string StyleOpen(const Style& style, ColorProfile profile) {
    if (profile == ColorProfile::Ascii) return {};
    std::string params;
    if (style.bold) params = "1";
    if (style.foreground && profile != ColorProfile::NoColor) {
        const Color c = *style.foreground;
        if (!params.empty()) params += ';';
        switch (profile) {
            case ColorProfile::TrueColor:
                params += fmt::format("38;2;{};{};{}", c.r, c.g, c.b);
                break;
            case ColorProfile::ANSI256:
                params += fmt::format("38;5;{}", ToAnsi256(c));
                break;
            case ColorProfile::ANSI: {
                const int i = ToAnsi16(c);
                // The basic colours sit in two code ranges: index 3 becomes 33, index 9 becomes
                // 91.
                params += fmt::format("{}", i < 8 ? 30 + i : 90 + (i - 8));
                break;
            }
            case ColorProfile::Ascii:
            case ColorProfile::NoColor:
                break;
        }
    }
    // A sequence without parameters would act as a reset, so nothing is sent instead.
    if (params.empty()) return {};
    return "\x1b[" + params + "m";
}

std::string Render(const Style& style, std::string_view text, ColorProfile profile) {
    const std::string open = StyleOpen(style, profile);
    // The reset at the end clears every attribute, so text rendered inside other styled text also
    // switches off the outer style.
    if (open.empty() || text.empty()) return std::string(text);
    std::string out;
    out.reserve(open.size() + text.size() + 4);
    out += open;
    out += text;
    out += "\x1b[0m";
    return out;
}

// The order of the tests decides: "dumb" beats everything the other variables say, and NO_COLOR
// beats COLORTERM. Unset and empty variables count the same.
ColorProfile DetectColorProfile(const EnvLookup& env, bool outputIsTerminal) {
    if (!outputIsTerminal) return ColorProfile::Ascii;
    const auto value = [&](const char* name) -> std::string_view {
        const char* v = env(name);
        return v ? std::string_view(v) : std::string_view();
    };
    // A dumb terminal takes no escape sequence for attributes at all; NO_COLOR asks for no colour
    // only, so bold still sets the values apart.
    if (value("TERM") == "dumb") return ColorProfile::Ascii;
    if (!value("NO_COLOR").empty()) return ColorProfile::NoColor;
    const std::string_view colorTerm = value("COLORTERM");
    if (colorTerm == "truecolor" || colorTerm == "24bit") return ColorProfile::TrueColor;
    if (value("TERM").find("256color") != std::string_view::npos) return ColorProfile::ANSI256;
    return ColorProfile::ANSI;
}

}  // namespace tarnix::console
