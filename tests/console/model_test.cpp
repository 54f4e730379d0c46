// The model's answers to reports and keys: what they change, what they start, and when the
// loop is told to end.
#include "console/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "console_test_util.hpp"

namespace tarnix::console {
namespace {

using namespace std::chrono_literals;
using testutil::RecordingHost;

class ModelTest : public ::testing::Test {
  protected:
    Model MakeModel() {
        return Model(testutil::TestConfig(), &host_, ColorProfile::Ascii, [this] { return now_; });
    }

    static std::vector<std::string> Messages(const Model& m) {
        std::vector<std::string> out;
        for (const LogEntry& e : m.Logs()) out.push_back(e.Message);
        return out;
    }

    RecordingHost host_;
    std::chrono::system_clock::time_point now_ = testutil::LocalTime(10, 0, 0);
};

TEST_F(ModelTest, InitialFactsComeFromTheConfiguration) {
    Model m = MakeModel();
    const TunnelInfo info = m.Info();
    EXPECT_EQ(info.Subdomain, "myproject");
    EXPECT_EQ(info.LocalPort, 3000);
    EXPECT_EQ(info.Connections, 4);
    EXPECT_EQ(info.PublicURL, "Not connected");
    EXPECT_EQ(info.SecretPublicURL, "");
    EXPECT_EQ(info.Status, "Connecting");
    EXPECT_EQ(info.AuthType, "N/A");
    EXPECT_EQ(info.ClientIP, "Unknown");
    EXPECT_EQ(info.Region, "Unknown");
    EXPECT_EQ(info.LastActivity, now_);
    EXPECT_EQ(info.TimeRemaining, 0ns);
    EXPECT_FALSE(info.IsPaused);
    EXPECT_TRUE(m.Logs().empty());
}

TEST_F(ModelTest, ActivityListKeepsTheNewestTwenty) {
    Model m = MakeModel();
    for (int i = 1; i <= 21; ++i) {
        m.Update(LogUpdateMsg{LogEntry{now_, LogInfo, "line " + std::to_string(i), ""}});
    }
    const std::vector<std::string> got = Messages(m);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got.front(), "line 2");
    EXPECT_EQ(got.back(), "line 21");
}

TEST_F(ModelTest, RequestLinesByStatusClass) {
    struct Case {
        std::int64_t code;
        LogLevel want;
    };
    const Case cases[] = {{199, LogError},   {200, LogSuccess}, {204, LogSuccess},
                          {299, LogSuccess}, {302, LogInfo},    {404, LogWarning},
                          {499, LogWarning}, {500, LogError},   {0, LogError}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Model m = MakeModel();
        const auto before = m.Info().LastActivity;
        now_ += 5s;
        m.Update(HTTPResponseMsg{"req-1", "POST", "/api/items", c.code});
        ASSERT_EQ(m.Logs().size(), 1u);
        const LogEntry e = m.Logs()[0];
        EXPECT_EQ(e.Level, c.want);
        EXPECT_EQ(e.Message, "⬆️ POST /api/items");
        EXPECT_EQ(e.Details, std::to_string(c.code) + " | req-1");
        EXPECT_EQ(e.Timestamp, now_);
        EXPECT_EQ(m.Info().LastActivity, before) << "a request line is no activity of the tunnel";
    }
}

TEST_F(ModelTest, ReportsChangeTheTunnelFacts) {
    struct Case {
        const char* name;
        std::vector<Msg> msgs;
        std::function<void(const TunnelInfo&)> check;
    };
    protocol::TunnelConnection basic;
    basic.Subdomain = "shop";
    basic.Region = "us";
    basic.AuthType.value = "Basic";
    basic.BasicAuthUsername = "ann";
    basic.BasicAuthPassword = "s3cret";
    protocol::TunnelConnection apiKey = basic;
    apiKey.AuthType.value = "ApiKey";

    const std::vector<Case> cases = {
        {"client info with an empty address keeps the shown one",
         {ClientInfoUpdateMsg{"198.51.100.4", "eu"}, ClientInfoUpdateMsg{"", "ap"}},
         [](const TunnelInfo& i) {
             EXPECT_EQ(i.ClientIP, "198.51.100.4");
             EXPECT_EQ(i.Region, "ap");
         }},
        {"client info with an empty region keeps the shown one",
         {ClientInfoUpdateMsg{"198.51.100.4", "eu"}, ClientInfoUpdateMsg{"203.0.113.9", ""}},
         [](const TunnelInfo& i) {
             EXPECT_EQ(i.ClientIP, "203.0.113.9");
             EXPECT_EQ(i.Region, "eu");
         }},
        {"paused status pauses, a later one resumes",
         {StatusUpdateMsg{"Paused"}, StatusUpdateMsg{"Connecting"}},
         [](const TunnelInfo& i) {
             EXPECT_FALSE(i.IsPaused);
             EXPECT_EQ(i.Status, "Connecting");
         }},
        {"paused is matched exactly",
         {StatusUpdateMsg{"paused"}},
         [](const TunnelInfo& i) { EXPECT_FALSE(i.IsPaused); }},
        {"pause request",
         {PauseRequestMsg{}},
         [](const TunnelInfo& i) {
             EXPECT_TRUE(i.IsPaused);
             EXPECT_EQ(i.Status, "Paused");
         }},
        {"basic-auth record: the secret address carries the credentials",
         {ConnectionInfoUpdateMsg{basic}},
         [](const TunnelInfo& i) {
             EXPECT_EQ(i.AuthType, "Basic Auth");
             EXPECT_EQ(i.PublicURL, "https://shop.us.tarnix.dev");
             EXPECT_EQ(i.SecretPublicURL, "https://ann:s3cret@shop.us.tarnix.dev");
             EXPECT_EQ(i.Region, "us");
         }},
        {"api-key record",
         {ConnectionInfoUpdateMsg{apiKey}},
         [](const TunnelInfo& i) {
             EXPECT_EQ(i.AuthType, "API Key");
             EXPECT_EQ(i.SecretPublicURL, "https://shop.us.tarnix.dev");
         }},
        {"timer and inspector",
         {TimerUpdateMsg{42min}, InspectURLUpdateMsg{"http://127.0.0.1:4040"}},
         [](const TunnelInfo& i) {
             EXPECT_EQ(i.TimeRemaining, 42min);
             EXPECT_EQ(i.InspectURL, "http://127.0.0.1:4040");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m = MakeModel();
        for (const Msg& msg : c.msgs) EXPECT_EQ(m.Update(msg), Cmd::None);
        c.check(m.Info());
    }
}

TEST_F(ModelTest, LastActivityFollowsStatusLogAndRecordButNotOtherReports) {
    struct Case {
        const char* name;
        Msg msg;
        bool moves;
    };
    const Case cases[] = {
        {"status", StatusUpdateMsg{"Connected"}, true},
        {"log line", LogUpdateMsg{LogEntry{testutil::LocalTime(1, 2, 3), LogInfo, "x", ""}}, true},
        {"record", ConnectionInfoUpdateMsg{protocol::TunnelConnection{}}, true},
        {"timer", TimerUpdateMsg{1min}, false},
        {"client info", ClientInfoUpdateMsg{"1.2.3.4", "eu"}, false},
        {"inspector", InspectURLUpdateMsg{"http://x"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m = MakeModel();
        const auto made = now_;
        now_ += 1min;
        m.Update(c.msg);
        EXPECT_EQ(m.Info().LastActivity, c.moves ? now_ : made);
    }
    // A log line keeps its own time stamp.
    Model m = MakeModel();
    m.Update(LogUpdateMsg{LogEntry{testutil::LocalTime(1, 2, 3), LogInfo, "x", ""}});
    EXPECT_EQ(m.Logs()[0].Timestamp, testutil::LocalTime(1, 2, 3));
}

TEST_F(ModelTest, KeysAndTheirEffects) {
    struct Case {
        const char* name;
        std::vector<Msg> before;
        std::string key;
        Cmd wantCmd;
        std::vector<std::string> wantLines;
        int wantResumes;
        std::size_t wantUpdates;
    };
    const std::map<std::string, std::string> binaries = {{"linux-amd64", "builds/tarnix"}};
    const std::vector<Case> cases = {
        {"q quits", {}, "q", Cmd::Quit, {}, 0, 0},
        {"ctrl+c quits", {}, "ctrl+c", Cmd::Quit, {}, 0, 0},
        {"upper-case Q does not quit", {}, "Q", Cmd::None, {}, 0, 0},
        {"alt+q does not quit", {}, "alt+q", Cmd::None, {}, 0, 0},
        {"ctrl+r does not resume", {StatusUpdateMsg{"Paused"}}, "ctrl+r", Cmd::None, {}, 0, 0},
        {"R does not resume", {StatusUpdateMsg{"Paused"}}, "R", Cmd::None, {}, 0, 0},
        {"r while running adds only the key line",
         {},
         "r",
         Cmd::None,
         {"'r' key pressed, isPaused=false"},
         0,
         0},
        {"r while paused resumes",
         {StatusUpdateMsg{"Paused"}},
         "r",
         Cmd::None,
         {"'r' key pressed, isPaused=true", "Resuming tunnel..."},
         1,
         0},
        {"u before an announcement does nothing", {}, "u", Cmd::None, {}, 0, 0},
        {"u after an announcement starts the update",
         {UpdateAvailableMsg{"20250101", binaries}},
         "u",
         Cmd::None,
         {"Starting auto-update..."},
         0,
         1},
        {"U does not update", {UpdateAvailableMsg{"20250101", binaries}}, "U", Cmd::None, {}, 0, 0},
        {"c before the record arrived does nothing", {}, "c", Cmd::None, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        Model m(testutil::TestConfig(), &host, ColorProfile::Ascii, [this] { return now_; });
        for (const Msg& msg : c.before) m.Update(msg);
        const bool pausedBefore = m.Info().IsPaused;
        EXPECT_EQ(m.Update(KeyMsg{c.key}), c.wantCmd);
        EXPECT_EQ(Messages(m), c.wantLines);
        EXPECT_EQ(host.resumes, c.wantResumes);
        ASSERT_EQ(host.updates.size(), c.wantUpdates);
        if (c.wantUpdates == 1) {
            EXPECT_EQ(host.updates[0], binaries);
        }
        EXPECT_TRUE(host.copied.empty());
        EXPECT_EQ(m.Info().IsPaused, pausedBefore) << "keys never change the pause state";
    }
}

TEST_F(ModelTest, UpdateKeyIsIgnoredWhileAnUpdateRuns) {
    Model m = MakeModel();
    m.Update(UpdateAvailableMsg{"20250101", {}});
    host_.updateRunning = true;
    m.Update(KeyMsg{"u"});
    EXPECT_TRUE(m.Logs().empty());
    EXPECT_TRUE(host_.updates.empty());
    host_.updateRunning = false;
    m.Update(KeyMsg{"u"});
    EXPECT_EQ(Messages(m), std::vector<std::string>{"Starting auto-update..."});
    ASSERT_EQ(host_.updates.size(), 1u);
    EXPECT_TRUE(host_.updates[0].empty()) << "an empty map still counts as received";
}

TEST_F(ModelTest, CopyPutsTheSecretAddressOnTheClipboardAndShowsThePublicOne) {
    protocol::TunnelConnection record;
    record.Subdomain = "shop";
    record.Region = "us";
    record.AuthType.value = "Basic";
    record.BasicAuthUsername = "ann";
    record.BasicAuthPassword = "s3cret";

    Model m = MakeModel();
    m.Update(ConnectionInfoUpdateMsg{record});
    const auto lastActivity = m.Info().LastActivity;
    now_ += 1min;
    m.Update(KeyMsg{"c"});
    ASSERT_EQ(host_.copied, std::vector<std::string>{"https://ann:s3cret@shop.us.tarnix.dev"});
    ASSERT_EQ(m.Logs().size(), 1u);
    EXPECT_EQ(m.Logs()[0].Level, LogSuccess);
    EXPECT_EQ(m.Logs()[0].Message, "Public URL copied to clipboard");
    EXPECT_EQ(m.Logs()[0].Details, "https://shop.us.tarnix.dev");
    EXPECT_EQ(m.Info().LastActivity, lastActivity);

    host_.clipboardWorks = false;
    m.Update(KeyMsg{"c"});
    EXPECT_EQ(host_.copied.size(), 2u);
    EXPECT_EQ(m.Logs().size(), 1u) << "a failed copy shows nothing";
}

TEST_F(ModelTest, RestartAfterUpdateEndsTheLoopAndAnOddMessageChangesNothing) {
    Model m = MakeModel();
    EXPECT_EQ(m.Update(RestartAfterUpdateMsg{}), Cmd::Quit);
    EXPECT_EQ(m.Update(WindowSizeMsg{120, 40}), Cmd::None);
    EXPECT_EQ(m.Update(RedrawMsg{}), Cmd::None);
    EXPECT_TRUE(m.Logs().empty());
}

TEST_F(ModelTest, LinesAddedFromAnotherThreadAreTrimmedToo) {
    Model m = MakeModel();
    std::thread other([&] {
        for (int i = 0; i < 30; ++i)
            m.AddActivityLine(LogEntry{now_, LogInfo, "u" + std::to_string(i), ""});
    });
    for (int i = 0; i < 30; ++i) {
        m.Update(HTTPResponseMsg{"id", "GET", "/", 200});
        (void)m.View();
    }
    other.join();
    EXPECT_EQ(m.Logs().size(), 20u);
}

}  // namespace
}  // namespace tarnix::console
