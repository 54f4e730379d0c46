// The small terminal layer under the console: text width, colour lowering, colour-profile
// choice, key names, wrapping, the line-by-line renderer and the clipboard helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console/clipboard.hpp"
#include "console/keys.hpp"
#include "console/layout.hpp"
#include "console/renderer.hpp"
#include "console/style.hpp"
#include "console/width.hpp"
#include "console_test_util.hpp"
#include "support/test_support.hpp"

namespace tarnix::console {
namespace {

TEST(WidthTest, ColumnsOfTextOnTheScreen) {
    struct Case {
        const char* name;
        std::string text;
        int want;
    };
    // An arrow, pause or warning sign counts as one column even with its variation selector, while
    // an emoji that is a picture by default counts as two. Escape sequences take no columns,
    // whether a hyperlink ends with ESC and a backslash or a clipboard write ends with BEL. Broken
    // UTF-8 counts one column per stray byte here: the two bytes left of a cut three-byte
    // character turn "ab" into 4.
    const Case cases[] = {
        {"ascii", "Local Port:", 11},
        {"box drawing is narrow", "╭──╮│", 5},
        {"wide emoji", "🚇", 2},
        {"arrow with variation selector", "⬆️", 1},
        {"pause sign with variation selector", "⏸️", 1},
        {"warning sign with variation selector", "⚠️", 1},
        {"emoji with default picture", "📦✅❌🔄", 8},
        {"east asian wide", "日本語", 6},
        {"combining accent", "e\u0301", 1},
        {"colour sequence takes nothing", "\x1b[1;38;2;0;217;255mab\x1b[0m", 2},
        {"hyperlink takes only its text", "\x1b]8;;http://x\x1b\\http://x\x1b]8;;\x1b\\", 8},
        {"osc ended by bel", "\x1b]52;c;YWJj\a", 0},
        {"malformed utf-8 counts as one replacement each", "a\xff\xfe", 3},
        {"cut sequence at the end", "ab\xe2\x94", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringWidth(c.text), c.want);
    }
}

TEST(WidthTest, TruncationKeepsSequencesAndNeverSplitsAWideCharacter) {
    // The cut drops text but still copies the sequences behind it; without the closing reset, bold
    // would run on into whatever is drawn next.
    EXPECT_EQ(TruncateToWidth("\x1b[1mhello\x1b[0m", 3), "\x1b[1mhel\x1b[0m");
    // The letter takes one column and the emoji needs two, so a width of 2 leaves one column
    // unused instead of going over.
    EXPECT_EQ(TruncateToWidth("a🚇b", 2), "a");
    EXPECT_EQ(TruncateToWidth("a🚇b", 3), "a🚇");
    // The variation selector takes no column, so it stays with its arrow although the width is
    // already used up.
    EXPECT_EQ(TruncateToWidth("⬆️x", 1), "⬆️");
}

TEST(ColorTest, PaletteColoursLoweredToWhatTheTerminalShows) {
    struct Case {
        const char* name;
        Color color;
        int ansi256;
        int ansi16;
    };
    // In the 256-colour palette a cube colour is 16 + 36r + 6g + b with levels from 0 to 5.
    // 0x5F87AF sits exactly on levels 1, 2 and 3, which gives 16 + 36 + 12 + 3 = 67. Grey 0x626262
    // is level 98 on the grey ramp, where entry 232 + n has level 8 + 10n, so n is 9 and the
    // result 241. 0xFAFAFA is nearer to the cube's white, 231, than to the brightest grey, which
    // is 238.
    const Case cases[] = {
        {"cyan", Color::Hex(0x00D9FF), 45, 14},
        {"grey", Color::Hex(0x626262), 241, 8},
        {"violet", Color::Hex(0x874BFD), 99, 12},
        {"green", Color::Hex(0x04B575), 36, 6},
        {"yellow", Color::Hex(0xF9E900), 220, 11},
        {"pink-red", Color::Hex(0xFF5F87), 204, 5},
        {"near-white", Color::Hex(0xFAFAFA), 231, 15},
        {"exact cube colour", Color::Hex(0x5F87AF), 67, 8},
        {"black", Color::Hex(0x000000), 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToAnsi256(c.color), c.ansi256);
        EXPECT_EQ(ToAnsi16(c.color), c.ansi16);
    }
}

TEST(ColorTest, EscapeSequencesPerProfile) {
    const Style value{Color::Hex(0x00D9FF), true};
    const Style details{Color::Hex(0x626262), false};
    const Style boldOnly{std::nullopt, true};
    struct Case {
        ColorProfile profile;
        const Style* style;
        std::string want;
    };
    // One style lowered step by step: cyan is written as its three bytes, then as palette entry
    // 45, then as 96, since colours 8 to 15 of the sixteen are written as 90 to 97 and cyan is
    // number 14. Bold always comes first in the sequence. Ascii writes no sequence at all, not
    // even for bold.
    const Case cases[] = {
        {ColorProfile::TrueColor, &value, "\x1b[1;38;2;0;217;255mx\x1b[0m"},
        {ColorProfile::ANSI256, &value, "\x1b[1;38;5;45mx\x1b[0m"},
        {ColorProfile::ANSI, &value, "\x1b[1;96mx\x1b[0m"},
        {ColorProfile::Ascii, &value, "x"},
        {ColorProfile::TrueColor, &details, "\x1b[38;2;98;98;98mx\x1b[0m"},
        {ColorProfile::ANSI256, &details, "\x1b[38;5;241mx\x1b[0m"},
        {ColorProfile::ANSI, &details, "\x1b[90mx\x1b[0m"},
        {ColorProfile::ANSI, &boldOnly, "\x1b[1mx\x1b[0m"},
        {ColorProfile::Ascii, &boldOnly, "x"},
        // Without colour bold stays, and a colour-only style writes nothing at all.
        {ColorProfile::NoColor, &value, "\x1b[1mx\x1b[0m"},
        {ColorProfile::NoColor, &details, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(Render(*c.style, "x", c.profile), c.want);
    }
}

TEST(ColorTest, ProfileFromTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool terminal;
        ColorProfile want;
    };
    // The cases fix the order of the decisions: output that is no terminal and a dumb terminal
    // come first, then NO_COLOR, then COLORTERM, then TERM. A COLORTERM value other than truecolor
    // or 24bit decides nothing and leaves the choice to TERM.
    const Case cases[] = {
        {"not a terminal", {{"COLORTERM", "truecolor"}}, false, ColorProfile::Ascii},
        {"NO_COLOR wins",
         {{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}},
         true,
         ColorProfile::NoColor},
        {"dumb terminal",
         {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}},
         true,
         ColorProfile::Ascii},
        {"dumb beats NO_COLOR", {{"TERM", "dumb"}, {"NO_COLOR", "1"}}, true, ColorProfile::Ascii},
        {"empty NO_COLOR is unset",
         {{"NO_COLOR", ""}, {"TERM", "xterm"}},
         true,
         ColorProfile::ANSI},
        {"truecolor",
         {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}},
         true,
         ColorProfile::TrueColor},
        {"24bit", {{"COLORTERM", "24bit"}}, true, ColorProfile::TrueColor},
        {"256 colours", {{"TERM", "tmux-256color"}}, true, ColorProfile::ANSI256},
        {"other COLORTERM falls to TERM",
         {{"COLORTERM", "yes"}, {"TERM", "xterm-256color"}},
         true,
         ColorProfile::ANSI256},
        {"plain terminal", {{"TERM", "screen"}}, true, ColorProfile::ANSI},
        {"nothing set", {}, true, ColorProfile::ANSI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Follows getenv: a null pointer for a name that is not set, otherwise a pointer into the
        // case's own map, which outlives the call.
        const auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(DetectColorProfile(lookup, c.terminal), c.want);
    }
}

TEST(KeysTest, NamesOfWhatTheTerminalSends) {
    struct Case {
        std::string bytes;
        std::vector<std::string> want;
    };
    // Control bytes are named after the letter at their position, so 0x12, which is 18, is ctrl+r;
    // enter and tab are control bytes too but keep their own names. ESC is a key by itself when
    // nothing follows, and otherwise the start of a sequence or the alt prefix, which is why an
    // unfinished ESC [ reads as alt+[. In 1;5C the 5 is the code for ctrl. One read can hold
    // several keys, and they come out in order.
    const Case cases[] = {
        {"q", {"q"}},
        {"Q", {"Q"}},
        {"\x03", {"ctrl+c"}},
        {"\x12", {"ctrl+r"}},
        {"\x1bq", {"alt+q"}},
        {"\x1b\x03", {"alt+ctrl+c"}},
        {"\x1b", {"esc"}},
        {"\r", {"enter"}},
        {"\t", {"tab"}},
        {"\x7f", {"backspace"}},
        {" ", {"space"}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
        {"\x1bOA", {"up"}},
        {"\x1b[3~\x1b[5~", {"delete", "pgup"}},
        {"\x1b[1;5C", {"ctrl+right"}},
        {"\x1b[200~", {}},  // names no key: left out
        {"rcu", {"r", "c", "u"}},
        {"é", {"é"}},
        {"\x1b[", {"alt+["}},
    };
    for (const Case& c : cases) {
        // Prints the bytes escaped, so a failing case does not send its raw control sequences to
        // the developer's terminal.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(DecodeKeys(c.bytes), c.want);
    }
}

// Rendering with the Ascii profile leaves only the text of each line, so wrapping can be compared
// without styles.
std::vector<std::string> Texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(RenderLine(l, ColorProfile::Ascii));
    return out;
}

TEST(LayoutTest, WrapsAtBlanksAndCutsWordsLongerThanTheWidth) {
    struct Case {
        const char* name;
        Line line;
        int width;
        std::vector<std::string> want;
    };
    const Style bold{std::nullopt, true};
    // A row breaks at blanks while it can, and only a word wider than a whole row is cut. In the
    // label case 6 + 2 + 12 columns do not fit into 10, so the address starts on a new row instead
    // of filling the space beside the label, and is then cut after its tenth column.
    const std::vector<Case> cases = {
        {"fits", {Span{"short line", {}, {}}}, 10, {"short line"}},
        {"breaks at the last blank", {Span{"one two three", {}, {}}}, 9, {"one two", "three"}},
        {"blanks at the break are dropped", {Span{"one    two", {}, {}}}, 5, {"one", "two"}},
        {"long word is cut", {Span{"abcdefghij", {}, {}}}, 4, {"abcd", "efgh", "ij"}},
        {"label then long value",
         {Span{"Label:", bold, {}}, Span{"  ", {}, {}}, Span{"https://long", {}, {}}},
         10,
         {"Label:", "https://lo", "ng"}},
        {"wide characters are two columns", {Span{"日本語", {}, {}}}, 4, {"日本", "語"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Texts(WrapLine(c.line, c.width)), c.want);
    }
    // Each piece keeps its own style.
    const auto styled = WrapLine({Span{"ab", bold, {}}, Span{" cd", {}, {}}}, 2);
    // The break falls on the blank that opens the second piece, so the blank disappears and "cd"
    // starts its row without the bold of the piece before it.
    EXPECT_EQ(RenderLine(styled[0], ColorProfile::ANSI), "\x1b[1mab\x1b[0m");
    EXPECT_EQ(RenderLine(styled[1], ColorProfile::ANSI), "cd");
}

TEST(LayoutTest, LinksAreHyperlinksInsideTheirStyle) {
    const Line line = {Span{"http://x", Style{Color::Hex(0x00D9FF), true}, "http://x"}};
    // The style wraps the hyperlink and not the other way round: colour on, link open, text, link
    // closed, reset.
    EXPECT_EQ(RenderLine(line, ColorProfile::ANSI256),
              "\x1b[1;38;5;45m\x1b]8;;http://x\x1b\\http://x\x1b]8;;\x1b\\\x1b[0m");
    EXPECT_EQ(LineWidth(line), 8);
}

TEST(RendererTest, RewritesOnlyTheLinesThatChanged) {
    Renderer r;
    r.Resize(20, 10);
    // The first frame cannot know what the terminal shows, so it clears the whole screen and then
    // addresses and writes every row.
    EXPECT_EQ(r.Frame("one\ntwo\nthree"),
              "\x1b[H\x1b[2J\x1b[1;1H\x1b[2Kone\x1b[2;1H\x1b[2Ktwo\x1b[3;1H\x1b[2Kthree");
    EXPECT_EQ(r.Frame("one\ntwo\nthree"), "") << "an unchanged screen costs nothing";
    EXPECT_EQ(r.Frame("one\nTWO\nthree"), "\x1b[2;1H\x1b[2KTWO");
    // One erase from row 2 downwards removes both old rows; the first row is unchanged and is not
    // touched.
    EXPECT_EQ(r.Frame("one"), "\x1b[2;1H\x1b[J") << "rows no longer drawn are cleared";
    r.Resize(20, 10);
    EXPECT_EQ(r.Frame("one"), "") << "the same size is no resize";
    // A new size makes the remembered frame worthless, because the terminal may have moved or cut
    // its rows, so the same text is written again in full.
    r.Resize(30, 10);
    EXPECT_EQ(r.Frame("one"), "\x1b[H\x1b[2J\x1b[1;1H\x1b[2Kone") << "a resize repaints";
}

TEST(RendererTest, FitsTheScreenIntoTheWindow) {
    Renderer r;
    r.Resize(4, 2);
    // Three lines do not fit into two rows, so the top one is given up and the last two are drawn.
    // The second line is cut to four columns, and its closing reset survives the cut.
    EXPECT_EQ(r.Frame("a\n\x1b[1mbcdefg\x1b[0m\nc"),
              "\x1b[H\x1b[2J\x1b[1;1H\x1b[2K\x1b[1mbcde\x1b[0m\x1b[2;1H\x1b[2Kc");
    Renderer unknown;  // size unknown: nothing is cut
    EXPECT_EQ(unknown.Frame("abcdefg"), "\x1b[H\x1b[2J\x1b[1;1H\x1b[2Kabcdefg");
}

// Just enough of a terminal to replay what the renderer writes: cursor addressing, erasing,
// deleting and inserting rows, and one column per byte of text; colours are ignored.
class TinyTerminal {
  public:
    // The number of rows is fixed here and has to match the height given to the renderer's Resize,
    // or rows will be addressed that do not exist.
    explicit TinyTerminal(std::size_t height) : rows_(height) {}

    void Feed(const std::string& bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (bytes[i] != '\x1b') {
                // Checked access: text written below the last row throws instead of passing
                // unnoticed.
                std::string& row = rows_.at(row_);
                // The cursor may stand past the end of the row; blanks fill the gap, as on a real
                // screen. After this the column is at most the row's length, so the replace below
                // either overwrites one byte or appends it.
                if (row.size() < col_) row.resize(col_, ' ');
                row.replace(col_, 1, 1, bytes[i]);
                ++col_;
                ++i;
                continue;
            }
            ASSERT_EQ(bytes.at(i + 1), '[');
            // Skips the parameters up to the letter that ends the sequence and says what it does.
            std::size_t end = i + 2;
            while (!std::isalpha(static_cast<unsigned char>(bytes.at(end)))) ++end;
            const std::string params = bytes.substr(i + 2, end - i - 2);
            // A missing count means 1. With two parameters stoul stops at the semicolon, so this
            // is the first of them.
            const std::size_t n = params.empty() ? 1 : std::stoul(params);
            switch (bytes[end]) {
                case 'H':
                    // Positions on the wire count from 1 and the fields here from 0, so 3;1
                    // becomes row 2, column 0. Without parameters the cursor goes to the top left
                    // corner.
                    row_ = params.empty() ? 0 : std::stoul(params) - 1;
                    col_ = params.empty() ? 0 : std::stoul(params.substr(params.find(';') + 1)) - 1;
                    break;
                case 'J':
                    if (params == "2") {
                        for (auto& r : rows_) r.clear();
                    } else {
                        // Erasing from the cursor down keeps what stands to its left in the same
                        // row and empties all rows below.
                        rows_.at(row_).resize(std::min(rows_.at(row_).size(), col_));
                        for (std::size_t r = row_ + 1; r < rows_.size(); ++r) rows_[r].clear();
                    }
                    break;
                case 'K':
                    // Empties the row but leaves the cursor where it is; the renderer has already
                    // put it in the first column.
                    if (params == "2") rows_.at(row_).clear();
                    break;
                case 'M':
                    // The rows below move up into the gap. There must be at least n rows from the
                    // cursor down.
                    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row_),
                                rows_.begin() + static_cast<std::ptrdiff_t>(row_ + n));
                    // Empty rows come in at the bottom, so the height stays what it was.
                    rows_.resize(rows_.size() + n);
                    col_ = 0;
                    break;
                case 'L':
                    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(row_), n,
                                 std::string());
                    // The rows pushed past the bottom edge are lost, as on a real terminal.
                    rows_.resize(rows_.size() - n);
                    col_ = 0;
                    break;
                case 'm':
                    break;
                default:
                    // A sequence this model does not know fails the test, so a renderer that
                    // starts to use a new one needs a case for it here.
                    FAIL() << "unexpected sequence " << bytes.substr(i, end - i + 1);
            }
            i = end + 1;
        }
    }

    // The rows as one text, trailing empty rows left out.
    std::string Screen() const {
        // An empty row and one that was never written look the same on a terminal, so trailing
        // ones are left out of the comparison.
        std::size_t last = rows_.size();
        while (last > 0 && rows_[last - 1].empty()) --last;
        std::string out;
        for (std::size_t r = 0; r < last; ++r) out += (r ? "\n" : "") + rows_[r];
        return out;
    }

  private:
    // Keeps its size for the whole life of the object: deleting and inserting rows both restore
    // it.
    std::vector<std::string> rows_;
    std::size_t row_ = 0;
    std::size_t col_ = 0;
};

// Expects every escape in the text to be a colour sequence ending in 'm', since it skips from ESC
// to the next 'm'. That holds for what ListScreen builds; another kind of sequence would take
// visible text with it.
std::string WithoutColours(const std::string& text) {
    std::string plain;
    for (std::size_t p = 0; p < text.size();) {
        if (text[p] == '\x1b') {
            p = text.find('m', p) + 1;
        } else {
            plain += text[p++];
        }
    }
    return plain;
}

// A console-like screen: a head that sometimes changes, a list of the newest 20 lines, a foot.
std::string ListScreen(const std::string& head, int newest, int count) {
    std::string out = head + "\n--\n";
    for (int i = std::max(0, newest - count + 1); i <= newest; ++i) {
        out += "[\x1b[2m12:00:0" + std::to_string(i % 10) + "\x1b[0m] line " + std::to_string(i) +
               "\n";
    }
    return out + "\nfoot";
}

TEST(RendererTest, AScrolledListMovesOnTheTerminalAndOnlyNewRowsAreWritten) {
    Renderer r;
    r.Resize(80, 30);
    TinyTerminal term(30);
    term.Feed(r.Frame(ListScreen("head", 19, 20)));
    const std::string next = ListScreen("head", 22, 20);
    const std::string bytes = r.Frame(next);
    term.Feed(bytes);
    EXPECT_EQ(term.Screen(), WithoutColours(next));
    // Rows 3-19 move up by three; only the three new lines are written.
    EXPECT_EQ(bytes.find("\x1b[3;1H\x1b[3M\x1b[20;1H\x1b[3L"), 0u) << bytes;
    EXPECT_EQ(bytes.find("line 19"), std::string::npos) << bytes;
    for (const char* added : {"line 20", "line 21", "line 22"}) {
        EXPECT_NE(bytes.find(added), std::string::npos) << added;
    }
}

// Whatever happens between two frames (lines added to a list that is not full yet, a whole new
// list, a changed head, a window too short for the screen), the terminal ends up showing the
// new screen.
TEST(RendererTest, TheTerminalAlwaysEndsUpShowingTheNewScreen) {
    // A full screen is 24 rows: two of head, twenty of list, a blank and the foot. The heights
    // leave room to spare, fit exactly, and cut the top off.
    for (const std::size_t height : {std::size_t{40}, std::size_t{24}, std::size_t{10}}) {
        SCOPED_TRACE("height " + std::to_string(height));
        Renderer r;
        r.Resize(80, static_cast<int>(height));
        TinyTerminal term(height);
        // A fixed seed per height lets a failing frame be reached again by running the test again.
        std::mt19937 rng(static_cast<unsigned>(height));
        int newest = -1;
        std::string head = "head";
        for (int frame = 0; frame < 300; ++frame) {
            // Steps run from 0 to 25, and now and then 3 are taken off. That covers no change, a
            // scroll, a list replaced as a whole once the step reaches 20, and a step backwards.
            newest += static_cast<int>(rng() % 26) - (rng() % 8 == 0 ? 3 : 0);
            if (rng() % 5 == 0) head = "head " + std::to_string(frame);
            const std::string next = ListScreen(head, newest, 20);
            term.Feed(r.Frame(next));
            std::vector<std::string> shown = testutil::SplitLines(next);
            // The same rule as the renderer's: a screen that is too tall keeps its last rows.
            if (shown.size() > height)
                shown.erase(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(height));
            std::string want;
            for (std::size_t i = 0; i < shown.size(); ++i)
                want += (i ? "\n" : "") + WithoutColours(shown[i]);
            while (!want.empty() && want.back() == '\n') want.pop_back();
            // Stops at the first wrong frame, because each frame is drawn on top of the one before
            // and later differences would only be echoes.
            ASSERT_EQ(term.Screen(), want) << "frame " << frame;
        }
    }
}

TEST(ClipboardTest, Osc52CarriesTheTextInBase64) {
    EXPECT_EQ(Base64(""), "");
    // Three bytes become four characters; one or two bytes left over are padded with equals signs
    // to a full group of four.
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    // Bytes above 0x7F must be taken as unsigned; the slashes belong to the standard alphabet, not
    // the one for URLs.
    EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");
    EXPECT_EQ(Osc52("https://a:b@x.dev"), "\x1b]52;c;aHR0cHM6Ly9hOmJAeC5kZXY=\a");
}

class HelperTest : public ::testing::Test {
  protected:
    // A stand-in for a clipboard program: stores its arguments and standard input.
    void WriteHelper(const std::string& name, int status) {
        const auto path = dir_.path() / name;
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '"
                            << (dir_.path() / (name + ".args")).string() << "'\ncat > '"
                            << (dir_.path() / (name + ".in")).string() << "'\nexit " << status
                            << "\n";
        // The script needs the execute permission to be started as a program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // A helper that never ran leaves no file, and the result is then an empty string.
    std::string Read(const std::string& name) {
        std::ifstream in(dir_.path() / name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    EnvLookup Env(std::map<std::string, std::string> values) {
        // Kept in the fixture because the returned lookup hands out pointers into this map. A
        // second call to Env therefore changes what an earlier lookup sees.
        env_ = std::move(values);
        env_["PATH"] = dir_.path().string();
        return [this](const char* name) -> const char* {
            auto it = env_.find(name);
            return it == env_.end() ? nullptr : it->second.c_str();
        };
    }

    tarnix::testing::TempDir dir_;
    std::map<std::string, std::string> env_;
};

TEST_F(HelperTest, XclipGetsTheTextOnItsInputWithoutAShell) {
    WriteHelper("xclip", 0);
    // The quote, the blank and the $(x) would each be changed by a shell, so text that arrives
    // unaltered shows that none was involved.
    const std::string text = "https://ann:p'w $(x)@shop.us.tarnix.dev";
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_TRUE(CopyToClipboard(text, devNull, false, Env({{"DISPLAY", ":0"}})));
    ::close(devNull);
    EXPECT_EQ(Read("xclip.in"), text);
    // The line break comes from the script's echo; the text on the input, checked above, gets none
    // added.
    EXPECT_EQ(Read("xclip.args"), "-selection clipboard\n");
}

TEST_F(HelperTest, OutcomeOfACopy) {
    struct Case {
        const char* name;
        std::map<std::string, int> helpers;  // name -> exit status
        std::map<std::string, std::string> env;
        bool terminal;
        bool want;
    };
    // A copy succeeds if either way worked: the sequence written to the terminal or a helper that
    // exits with 0. Each helper is tried only when its display variable is set.
    const Case cases[] = {
        {"nothing available", {}, {{"DISPLAY", ":0"}}, false, false},
        {"helper fails", {{"xclip", 1}}, {{"DISPLAY", ":0"}}, false, false},
        {"no display: helper not tried", {{"xclip", 0}}, {}, false, false},
        {"wl-copy on wayland", {{"wl-copy", 0}}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false, true},
        {"terminal write alone", {}, {}, true, true},
        {"terminal write counts though the helper fails",
         {{"xclip", 1}},
         {{"DISPLAY", ":0"}},
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the helpers of the previous case, which would otherwise still be found. The
        // directory goes with them and has to be created again.
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        for (const auto& [name, status] : c.helpers) WriteHelper(name, status);
        // The pipe plays the terminal and catches the sequence CopyToClipboard writes.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        EXPECT_EQ(CopyToClipboard("hello", fds[1], c.terminal, Env(c.env)), c.want);
        ::close(fds[1]);
        char buf[64] = {};
        // The write end is already closed, so when nothing was written this gives 0 at once
        // instead of waiting.
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ::close(fds[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
                  c.terminal ? "\x1b]52;c;aGVsbG8=\a" : "");
    }
}

TEST_F(HelperTest, AHelperThatNeverEndsIsStopped) {
    const auto path = dir_.path() / "hang";
    // With exec the sleep takes the place of the shell, so the process that gets stopped is the
    // sleeping one and no child is left behind.
    std::ofstream(path) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunWithInput({path.string()}, "x", std::chrono::milliseconds(200)));
    // Well below the 30 seconds of the sleep, so passing means the helper was stopped and not
    // waited for, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnix::console
