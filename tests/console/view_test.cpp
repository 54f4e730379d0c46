// The screen, drawn without colours, against the layout users see; and the styles that colour
// it where they decide something (status, time left, labels).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "console/model.hpp"
#include "console/width.hpp"
#include "console_test_util.hpp"

namespace tarnix::console {
namespace {

using namespace std::chrono_literals;
using testutil::LocalTime;
using testutil::SplitLines;

// The reference screen of a running tunnel with the inspector and one request; the upper-case
// words are filled with values of the same width.
constexpr const char* kReferenceScreen = R"( 🚇 tarnix Tunnel 

╭──────────────────────────────────────────────────────────────────────────────╮
│                                                                              │
│  Local Port:          localhost:3000                                         │
│  Public URL:          https://SUBDOMAIN.REGION.BASEDOMAIN                    │
│  Inspect URL:         INSPECTOR-ADDRESS                                      │
│  Status:              Connected                                              │
│  Authentication:      None                                                   │
│  Connections:         4                                                      │
│  Client IP:           CLIENT-IP                                              │
│  Server Region:       REGION                                                 │
│  Session:             0h 59m remaining                                       │
│  Last Activity:       14:02:37                                               │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯


Activity:

────────────────────────────────────────────────────────────────────────────────
[14:02:37] [SUCCESS] ⬆️ GET /index.html - 200 | REQUEST-ID

Press 'c' to copy URL | 'q' or Ctrl+C to quit)";

// The search goes on behind the inserted text, so a replacement that contains the searched word is
// not replaced again. The searched word must not be empty, as that would match at every position.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

constexpr const char* kInspect = "http://[::1]:4040";  // as wide as INSPECTOR-ADDRESS

// Each word gives way to a value of the same width, for instance REGION to europe, so the right
// border of the box stays in its column. REGION stands in both the public address and the Server
// Region row, which is why every occurrence is replaced. The hyperlink adds bytes but no columns.
std::string ReferenceScreen() {
    std::string screen = kReferenceScreen;
    ReplaceAll(screen, "SUBDOMAIN", "myproject");
    ReplaceAll(screen, "REGION", "europe");
    ReplaceAll(screen, "BASEDOMAIN", "tarnix.dev");
    ReplaceAll(screen, "CLIENT-IP", "192.0.2.7");
    ReplaceAll(screen, "REQUEST-ID", "req-000042");
    // The inspector's address is a terminal hyperlink to itself.
    ReplaceAll(screen, "INSPECTOR-ADDRESS",
               std::string("\x1b]8;;") + kInspect + "\x1b\\" + kInspect + "\x1b]8;;\x1b\\");
    return screen;
}

// A model in the reference screen's state, drawn in `profile`.
class ScreenTest : public ::testing::Test {
  protected:
    std::unique_ptr<Model> MakeModel(ColorProfile profile = ColorProfile::Ascii) {
        // The model asks this clock instead of the system's, so every time it draws is the
        // fixture's. The lambda holds a pointer to the fixture, so the model must not outlive the
        // test.
        auto model = std::make_unique<Model>(testutil::TestConfig(), nullptr, profile,
                                             [this] { return now_; });
        return model;
    }

    // Brings a fresh model to the reference state through the same messages a running tunnel
    // sends. Tests that need another state apply their own messages afterwards.
    void FillReference(Model& model) {
        protocol::TunnelConnection record;
        record.Subdomain = "myproject";
        record.Region = "europe";
        record.AuthType.value = "None";
        model.Update(ConnectionInfoUpdateMsg{record});
        model.Update(InspectURLUpdateMsg{kInspect});
        model.Update(StatusUpdateMsg{"Connected"});
        model.Update(ClientInfoUpdateMsg{"192.0.2.7", ""});
        // The 30 seconds do not show: the row counts whole minutes and rounds down, which gives 0h
        // 59m.
        model.Update(TimerUpdateMsg{59min + 30s});
        // Adds the one activity line of the reference screen, stamped with the fixture's clock.
        model.Update(HTTPResponseMsg{"req-000042", "GET", "/index.html", 200});
    }

    // Has to agree with the 14:02:37 written out in the reference screen, both in Last Activity
    // and in the activity line.
    std::chrono::system_clock::time_point now_ = LocalTime(14, 2, 37);
};

// Every framed line of the box is exactly 80 columns: a wrong width function or padding
// breaks the right border.
void ExpectBoxIs80Wide(const std::string& screen) {
    for (const std::string& line : SplitLines(screen)) {
        // Searching backwards from position 0 is a test for "starts with". Only rows that begin
        // with a border are measured, so a screen without a box would pass; the callers check the
        // content themselves.
        if (line.rfind("│", 0) == 0 || line.rfind("╭", 0) == 0 || line.rfind("╰", 0) == 0) {
            // Measured in columns, not bytes: each border character is three bytes long but one
            // column wide, and colours and links add bytes without width.
            EXPECT_EQ(StringWidth(line), 80) << line;
        }
    }
}

TEST_F(ScreenTest, MatchesTheReferenceScreenLineForLine) {
    auto model = MakeModel();
    FillReference(*model);
    const std::vector<std::string> want = SplitLines(ReferenceScreen());
    const std::vector<std::string> got = SplitLines(model->View());
    // The row counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(got.size(), want.size()) << model->View();
    // Comparing row by row names the row that differs instead of printing two whole screens.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    ExpectBoxIs80Wide(model->View());
}

TEST_F(ScreenTest, PausedTunnelShowsTheBannerInPlaceOfTheSessionAndTheResumeHelp) {
    auto model = MakeModel();
    FillReference(*model);
    // An update is announced as well, so the help line at the end shows which state wins: it
    // offers 'r' and does not mention 'u'.
    model->Update(UpdateAvailableMsg{"20250101120000", {{"linux-amd64", "builds/x"}}});
    model->Update(StatusUpdateMsg{"Paused"});
    const std::string screen = model->View();
    const std::vector<std::string> lines = SplitLines(screen);

    EXPECT_EQ(screen.find("Session:"), std::string::npos);
    // Four rows in a fixed order: an empty row and the banner stand between the region and the
    // last activity, where the session row was.
    const std::vector<std::string> tail = {
        "│  Server Region:       europe                                                 │",
        "│                                                                              │",
        "│  ⏸️  TUNNEL PAUSED - Press 'r' to resume the session                          │",
        "│  Last Activity:       14:02:37                                               │",
    };
    auto it = std::find(lines.begin(), lines.end(), tail[0]);
    ASSERT_NE(it, lines.end()) << screen;
    for (std::size_t i = 0; i < tail.size(); ++i, ++it) {
        // Checked on each step, because the screen could end before all four rows are found.
        ASSERT_NE(it, lines.end());
        EXPECT_EQ(*it, tail[i]);
    }
    // The help line has to be the last row of the screen, with nothing below it.
    EXPECT_EQ(lines.back(),
              "Press 'r' to resume the session. Press 'c' to copy URL | 'q' or Ctrl+C to quit");
    ExpectBoxIs80Wide(screen);
}

TEST_F(ScreenTest, AnnouncedUpdateAddsTheBannerBelowTheBoxAndTheUpdateHelp) {
    auto model = MakeModel();
    FillReference(*model);
    // The announcement needs no list of builds to be shown; the version is enough.
    model->Update(UpdateAvailableMsg{"20250101120000", {}});
    const std::vector<std::string> lines = SplitLines(model->View());
    // The bottom border is the one row that starts with this corner, and the rows below are
    // counted from it.
    const auto boxEnd = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("╰", 0) == 0; });
    ASSERT_NE(boxEnd, lines.end());
    // Five rows from the border on are read by index below, so they have to exist.
    ASSERT_GE(lines.end() - boxEnd, 5);
    EXPECT_EQ(boxEnd[1], "");
    // The banner is set off by one empty row above and one below, and the activity list follows
    // directly.
    EXPECT_EQ(boxEnd[2],
              "⚠️  Update available! (press 'u' to update) Latest build: 20250101120000");
    EXPECT_EQ(boxEnd[3], "");
    EXPECT_EQ(boxEnd[4], "Activity:");
    EXPECT_EQ(lines.back(), "Press 'u' to update | 'c' to copy URL | 'q' or Ctrl+C to quit");
}

TEST_F(ScreenTest, FreshModelShowsInitialFactsAndTheEmptyListText) {
    auto model = MakeModel();
    const std::string screen = model->View();
    // None of these values has been reported yet; each row is drawn all the same, with a text that
    // says so, and keeps its full width.
    for (const char* want : {
             "│  Public URL:          Not connected                                          │",
             "│  Status:              Connecting                                             │",
             "│  Authentication:      N/A                                                    │",
             "│  Client IP:           Unknown                                                │",
             "│  Server Region:       Unknown                                                │",
         }) {
        EXPECT_NE(screen.find(want), std::string::npos) << want;
    }
    // No inspector, no time left yet: neither row is drawn.
    EXPECT_EQ(screen.find("Inspect URL:"), std::string::npos);
    EXPECT_EQ(screen.find("Session:"), std::string::npos);
    const std::vector<std::string> lines = SplitLines(screen);
    ASSERT_GE(lines.size(), 4u);
    // Counted from the end: the help line is last, an empty row stands above it, then the text for
    // the empty list, and above that the separator.
    EXPECT_EQ(lines[lines.size() - 3], "No activity yet...");
    // The dash is three bytes in UTF-8, so a string cannot be filled with it as with a single
    // char; it is appended 80 times.
    std::string separator;
    for (int i = 0; i < 80; ++i) separator += "─";
    EXPECT_EQ(lines[lines.size() - 4], separator);

    auto colored = MakeModel(ColorProfile::TrueColor);
    // The reset directly behind the text shows that the grey covers this text and nothing after
    // it. 98;98;98 is the palette's 0x626262.
    EXPECT_NE(colored->View().find("\x1b[38;2;98;98;98mNo activity yet...\x1b[0m"),
              std::string::npos)
        << "the empty-list text is grey";
}

TEST_F(ScreenTest, LongPublicAddressWrapsInsideTheBox) {
    auto model = MakeModel();
    protocol::TunnelConnection record;
    record.Subdomain = "a-rather-long-subdomain-name-for-wrapping";
    record.Region = "europe";
    record.AuthType.value = "None";
    model->Update(ConnectionInfoUpdateMsg{record});
    const std::string url = record.GetPublicUrl(testutil::TestConfig().Service);
    // Makes sure the case is a real one. Of the 80 columns, 2 are border and 4 padding, which
    // leaves 74, and the label column takes 21 of them, so 53 remain for a value. This address is
    // 67 wide: too wide beside the label, yet narrow enough for a row of its own.
    ASSERT_GT(StringWidth(url), 53);
    const std::string screen = model->View();
    ExpectBoxIs80Wide(screen);
    const std::vector<std::string> lines = SplitLines(screen);
    const auto row = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Public URL:") != std::string::npos;
    });
    ASSERT_NE(row, lines.end());
    ASSERT_NE(row + 1, lines.end());
    // The address does not fit beside the label, so it goes whole onto the next row.
    EXPECT_EQ((row + 1)->find("│  " + url), 0u) << *(row + 1);
    // The status follows at once, so the address took exactly one extra row.
    EXPECT_NE((row + 2)->find("Status:"), std::string::npos);
}

TEST_F(ScreenTest, TimeLeftAndStatusStyles) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds remaining;
        std::string status;
        std::string wantSession;  // empty: no Session row
        std::string wantStatus;
    };
    // Bold and the palette's pink-red 0xFF5F87 in decimal. The three colours below are written the
    // same way, for instance cyan 0x00D9FF as 0;217;255.
    const std::string urgent = "\x1b[1;38;2;255;95;135m";
    const std::string value = "\x1b[1;38;2;0;217;255m";
    const std::string green = "\x1b[1;38;2;4;181;117m";
    const std::string yellow = "\x1b[1;38;2;249;233;0m";
    const std::string pink = urgent;
    // The limit is strict: 4 min 59 s is urgent and reads 0h 4m, while exactly 5 min is an
    // ordinary value. The row disappears when no time is left and also while the tunnel is paused,
    // even with 30 minutes to go.
    const Case cases[] = {
        {"under five minutes is urgent", 4min + 59s, "Connected", urgent + "0h 4m remaining",
         green + "Connected"},
        {"five minutes exactly is a plain value", 5min, "Active", value + "0h 5m remaining",
         green + "Active"},
        {"hours and minutes", 90min, "Reconnecting", value + "1h 30m remaining",
         yellow + "Reconnecting"},
        {"nothing left hides the row", 0s, "Disconnected", "", pink + "Disconnected"},
        {"paused hides the row", 30min, "Paused", "", yellow + "Paused"},
        {"error is pink-red", 30min, "Error", value + "0h 30m remaining", pink + "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = MakeModel(ColorProfile::TrueColor);
        // The time is set before the status, so the paused case starts from a model that already
        // has a session to hide.
        model->Update(TimerUpdateMsg{c.remaining});
        model->Update(StatusUpdateMsg{c.status});
        const std::string screen = model->View();
        if (c.wantSession.empty()) {
            EXPECT_EQ(screen.find("Session:"), std::string::npos);
        } else {
            // The style goes directly before the text and the reset directly behind it, so both
            // the colour and the extent of the coloured text are checked.
            EXPECT_NE(screen.find(c.wantSession + "\x1b[0m"), std::string::npos) << screen;
        }
        EXPECT_NE(screen.find(c.wantStatus + "\x1b[0m"), std::string::npos);
        // The rows now carry colour sequences, and padding computed from bytes instead of columns
        // would show up here.
        ExpectBoxIs80Wide(screen);
    }
}

TEST_F(ScreenTest, ActivityLinesCarryTheirLabelsAndDetails) {
    auto model = MakeModel();
    const auto at = LocalTime(9, 5, 3);
    model->Update(LogUpdateMsg{LogEntry{at, LogInfo, "info line", ""}});
    model->Update(LogUpdateMsg{LogEntry{at, LogWarning, "warn line", "why"}});
    model->Update(LogUpdateMsg{LogEntry{at, LogError, "error line", ""}});
    // A level outside the known ones gets empty brackets, and the line itself is still shown.
    model->Update(LogUpdateMsg{LogEntry{at, static_cast<LogLevel>(7), "odd level", ""}});
    const std::string screen = model->View();
    // Labels are padded to seven characters, the length of SUCCESS, so the messages start in one
    // column. Details follow after a dash.
    for (const char* want :
         {"[09:05:03] [INFO   ] info line\n", "[09:05:03] [WARN   ] warn line - why\n",
          "[09:05:03] [ERROR  ] error line\n", "[09:05:03] [] odd level\n"}) {
        EXPECT_NE(screen.find(want), std::string::npos) << want;
    }

    auto colored = MakeModel(ColorProfile::TrueColor);
    colored->Update(LogUpdateMsg{LogEntry{at, LogWarning, "warn line", "why"}});
    // The counterpart of level 7 above: a value below the known range must not pick a label
    // either, nor a colour, as the plain brackets show.
    colored->Update(LogUpdateMsg{LogEntry{at, static_cast<LogLevel>(-1), "odd", ""}});
    const std::string grey = "\x1b[38;2;98;98;98m";
    // Only the time, the label and the details are coloured; the brackets, the message and the
    // dash keep the terminal's own colour.
    EXPECT_NE(colored->View().find("[" + grey +
                                   "09:05:03\x1b[0m] [\x1b[38;2;249;233;0mWARN   "
                                   "\x1b[0m] warn line - " +
                                   grey + "why\x1b[0m\n"),
              std::string::npos);
    EXPECT_NE(colored->View().find("\x1b[0m] [] odd\n"), std::string::npos);

    // A request path or error text from outside shows its control characters instead of
    // acting on the terminal.
    auto hostile = MakeModel();
    // The message tries to clear the screen and set the window title, the details to return to the
    // start of the row and move the cursor. Every control byte has to come out as four visible
    // characters, while the arrow, being valid UTF-8, stays as it is.
    hostile->Update(
        LogUpdateMsg{LogEntry{at, LogInfo, "⬇️ GET /\x1b[2J\x1b]0;x\x07", "id\r\x1b[H"}});
    EXPECT_NE(hostile->View().find("⬇️ GET /\\x1b[2J\\x1b]0;x\\x07 - id\\x0d\\x1b[H\n"),
              std::string::npos)
        << hostile->View();
}

}  // namespace
}  // namespace tarnix::console
