// The screen drawn from the model: title, information box, update banner, activity list and
// key help, 80 columns wide whatever the window size.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string>

#include "console/layout.hpp"
#include "console/model.hpp"
#include "console/width.hpp"

namespace tarnix::console {
namespace {

constexpr Color kCyan = Color::Hex(0x00D9FF);
constexpr Color kViolet = Color::Hex(0x874BFD);
constexpr Color kNearWhite = Color::Hex(0xFAFAFA);
constexpr Color kGreen = Color::Hex(0x04B575);
constexpr Color kYellow = Color::Hex(0xF9E900);
constexpr Color kPinkRed = Color::Hex(0xFF5F87);
constexpr Color kGrey = Color::Hex(0x626262);

const Style kTitleStyle{kCyan, true};
const Style kBorderStyle{kViolet, false};
const Style kLabelStyle{kNearWhite, false};
const Style kValueStyle{kCyan, true};
const Style kGoodStatusStyle{kGreen, true};
const Style kCautionStatusStyle{kYellow, true};
const Style kBadStatusStyle{kPinkRed, true};
const Style kSectionStyle{kNearWhite, true};
const Style kTimestampStyle{kGrey, false};
const Style kInfoLabelStyle{kCyan, false};
const Style kSuccessLabelStyle{kGreen, false};
const Style kWarningLabelStyle{kYellow, false};
const Style kErrorLabelStyle{kPinkRed, false};
const Style kDetailsStyle{kGrey, false};
const Style kHelpStyle{kYellow, false};
const Style kUrgentStyle{kPinkRed, true};
const Style kBannerStyle{kYellow, true};

constexpr int kLabelWidth = 20;
constexpr int kBoxInnerWidth = 78;  // inner spacing included, border outside
constexpr int kBoxPadding = 2;
// The text area is 78 - 2 * 2 = 74 columns. With both paddings and the two border characters a box
// row is 80 columns, equal to kSeparatorWidth, so these constants have to change together or the
// box and the rule below it no longer line up.
constexpr int kBoxContentWidth = kBoxInnerWidth - 2 * kBoxPadding;
constexpr int kSeparatorWidth = 80;
// The comparison in View is strict: with exactly 300 seconds left the session row still has its
// normal colour, and one nanosecond less turns it urgent.
constexpr auto kUrgentBelow = std::chrono::seconds(300);

// A zero or negative count gives an empty string. The clamp in the reserve matters because a
// negative int cast to size_t would ask for an enormous buffer.
std::string Repeat(std::string_view piece, int times) {
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times > 0 ? times : 0));
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Pads by display columns, not bytes, so that the values start in the same column. "Local Port:"
// takes 11 columns and gets 9 spaces plus the fixed one, which puts the value after 21 columns. A
// label longer than 20 keeps that one space as its gap. The width has to be measured before the
// label is moved into its span.
Line Row(std::string label, Span value) {
    const int pad = kLabelWidth - StringWidth(label);
    Line row{Span{std::move(label), kLabelStyle, {}}};
    row.push_back(
        Span{std::string(static_cast<std::size_t>(pad > 0 ? pad : 0), ' ') + " ", {}, {}});
    row.push_back(std::move(value));
    return row;
}

Span Value(std::string text) { return Span{std::move(text), kValueStyle, {}}; }

// The match is exact and case-sensitive. Any other text, an empty status included, falls through
// to the caution colour. The returned reference points to a namespace-scope constant, so it does
// not depend on the argument's lifetime.
const Style& StatusStyle(const std::string& status) {
    if (status == "Connected" || status == "Active") return kGoodStatusStyle;
    if (status == "Error" || status == "Disconnected") return kBadStatusStyle;
    return kCautionStatusStyle;
}

// The style is borrowed from the constants above and is null for a level without a label, so it
// has to be tested before use.
struct LevelLabel {
    const char* text;
    const Style* style;
};

// The texts are padded to seven columns, the length of "SUCCESS", so that messages start in the
// same column whatever the level. A new level needs the same padding.
LevelLabel LabelFor(LogLevel level) {
    switch (level) {
        case LogInfo:
            return {"INFO   ", &kInfoLabelStyle};
        case LogSuccess:
            return {"SUCCESS", &kSuccessLabelStyle};
        case LogWarning:
            return {"WARN   ", &kWarningLabelStyle};
        case LogError:
            return {"ERROR  ", &kErrorLabelStyle};
    }
    return {"", nullptr};
}

// Draws the frame around rows that may each wrap to several lines. No line feed follows the bottom
// border; View adds its own.
std::string RenderBox(const std::vector<Line>& rows, ColorProfile profile) {
    const std::string side = Render(kBorderStyle, "│", profile);
    const std::string padding(kBoxPadding, ' ');
    std::string out;
    out += Render(kBorderStyle, "╭" + Repeat("─", kBoxInnerWidth) + "╮", profile);
    out += '\n';
    const std::string blankRow = side + std::string(kBoxInnerWidth, ' ') + side + '\n';
    out += blankRow;
    for (const Line& row : rows) {
        for (const Line& line : WrapLine(row, kBoxContentWidth)) {
            // The fill is measured on the unrendered line and added after the styled text, so
            // colour codes cannot disturb the right border. A line of 30 columns gets 44 spaces.
            // The clamp covers a line that is still wider than the content area.
            const int fill = kBoxContentWidth - LineWidth(line);
            out += side;
            out += padding;
            out += RenderLine(line, profile);
            out.append(static_cast<std::size_t>(fill > 0 ? fill : 0), ' ');
            out += padding;
            out += side;
            out += '\n';
        }
    }
    out += blankRow;
    out += Render(kBorderStyle, "╰" + Repeat("─", kBoxInnerWidth) + "╯", profile);
    return out;
}

}  // namespace

std::string Model::View() const {
    // Held until the text is complete, because `info` below is a reference into the model and the
    // log entries are read in place. Shared mode lets other readers in while keeping out writers
    // that lock the mutex exclusively.
    std::shared_lock lock(mutex_);
    if (!ready_) return "Initializing...";
    const ColorProfile p = profile_;
    const TunnelInfo& info = tunnelInfo_;

    std::string out;
    out += ' ' + Render(kTitleStyle, "🚇 tarnix Tunnel", p) + ' ';
    out += "\n\n";

    std::vector<Line> rows;
    rows.push_back(Row("Local Port:", Value(fmt::format("localhost:{}", info.LocalPort))));
    rows.push_back(Row("Public URL:", Value(info.PublicURL)));
    if (!info.InspectURL.empty()) {
        rows.push_back(Row("Inspect URL:", Span{info.InspectURL, kValueStyle, info.InspectURL}));
    }
    rows.push_back(Row("Status:", Span{info.Status, StatusStyle(info.Status), {}}));
    rows.push_back(Row("Authentication:", Value(info.AuthType)));
    rows.push_back(Row("Connections:", Value(fmt::format("{}", info.Connections))));
    rows.push_back(Row("Client IP:", Value(info.ClientIP)));
    rows.push_back(Row("Server Region:", Value(info.Region)));
    // A paused session or one with no time left has no session row at all, instead of a zero or
    // negative time.
    if (!info.IsPaused && info.TimeRemaining > std::chrono::nanoseconds::zero()) {
        const auto hours = std::chrono::duration_cast<std::chrono::hours>(info.TimeRemaining);
        // Both parts are cut, not rounded, and the modulo removes the whole hours: 3725 seconds
        // give 1 hour and 62 % 60 = 2 minutes, shown as "1h 2m remaining". In the last minute the
        // row reads "0h 0m remaining".
        const auto minutes =
            std::chrono::duration_cast<std::chrono::minutes>(info.TimeRemaining).count() % 60;
        const Style& style = info.TimeRemaining < kUrgentBelow ? kUrgentStyle : kValueStyle;
        rows.push_back(Row(
            "Session:", Span{fmt::format("{}h {}m remaining", hours.count(), minutes), style, {}}));
    }
    if (info.IsPaused) {
        rows.emplace_back();
        rows.push_back(Line{
            Span{"⏸️  TUNNEL PAUSED - Press 'r' to resume the session", kBannerStyle, {}}});
    }
    rows.push_back(Row("Last Activity:", Value(FormatClock(info.LastActivity))));
    out += RenderBox(rows, p);
    out += "\n\n";

    // Depends on the flag alone, so the banner also appears while the tunnel is paused, when the
    // key help at the bottom leaves out the 'u' key.
    if (updateAvailable_) {
        out += Render(
            kBannerStyle,
            "⚠️  Update available! (press 'u' to update) Latest build: " + latestBuild_, p);
        out += '\n';
    }

    // The heading with an empty row above and below it.
    out += '\n' + Render(kSectionStyle, "Activity:", p) + '\n' + '\n';
    out += Repeat("─", kSeparatorWidth);
    out += '\n';

    if (logs_.empty()) {
        out += Render(kDetailsStyle, "No activity yet...", p);
        out += '\n';
    }
    for (const LogEntry& entry : logs_) {
        const LevelLabel label = LabelFor(entry.Level);
        out += '[' + Render(kTimestampStyle, FormatClock(entry.Timestamp), p) + "] [";
        // A level that LabelFor does not know has no style and prints empty brackets.
        out += label.style ? Render(*label.style, label.text, p) : std::string(label.text);
        out += "] ";
        // Paths and error texts come from outside: they are shown, never obeyed.
        AppendVisible(out, entry.Message);
        if (!entry.Details.empty()) {
            // Escaped in a string of its own before styling. In the other order AppendVisible
            // would also spell out the escape codes that Render adds, and they would appear as
            // text.
            std::string details;
            AppendVisible(details, entry.Details);
            out += " - " + Render(kDetailsStyle, details, p);
        }
        out += '\n';
    }
    out += '\n';

    // Pause is tested first because resuming takes precedence over updating: with both conditions
    // true, the help shows the resume key.
    if (info.IsPaused) {
        out += Render(
            kHelpStyle,
            "Press 'r' to resume the session. Press 'c' to copy URL | 'q' or Ctrl+C to quit", p);
    } else if (updateAvailable_) {
        out +=
            Render(kHelpStyle, "Press 'u' to update | 'c' to copy URL | 'q' or Ctrl+C to quit", p);
    } else {
        out += Render(kHelpStyle, "Press 'c' to copy URL | 'q' or Ctrl+C to quit", p);
    }
    return out;
}

}  // namespace tarnix::console
