// The console on a real terminal: the driver program runs in a tmux pane of 100x50; keys are
// typed with send-keys and the screen is read with capture-pane. The tmux server has a socket
// of its own, so only this test's session is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/width.hpp"
#include "support/test_support.hpp"

namespace tarnix::console {
namespace {

using namespace std::chrono_literals;
using tarnix::testing::BuiltBinary;
using tarnix::testing::TempDir;

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

class TmuxConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override { socket_ = "tarnix-console-test-" + std::to_string(::getpid()); }

    // Runs the driver in a new pane: mode before, the driver, its status, mode after; the pane
    // then stays for inspection.
    void StartDriver(const std::string& way) {
        const std::string dir = dir_.path().string();
        const std::string script =
            "stty -g > " + Quote(dir + "/before") + "; " +
            Quote(BuiltBinary("console_driver").string()) + " " + Quote(dir) + " " + way +
            "; echo $? > " + Quote(dir + "/rc.tmp") + "; stty -g > " + Quote(dir + "/after") +
            "; mv " + Quote(dir + "/rc.tmp") + " " + Quote(dir + "/rc") + "; sleep 60";
        const auto r = Tmux({"new-session", "-d", "-x", "100", "-y", "50", "-s", kSession,
                             "sh -c " + Quote(script)});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        started_ = true;
    }
    void StopDriver() {
        if (started_) Tmux({"kill-session", "-t", kSession});
        started_ = false;
    }
    std::string PaneFlag(const std::string& format) {
        std::string out = Tmux({"display-message", "-p", "-t", kSession, format}).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    void TearDown() override { StopDriver(); }

    tarnix::testing::RunResult Tmux(std::vector<std::string> args) {
        std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv[0] = "/usr/bin/tmux";
        tarnix::testing::RunOptions opts;
        opts.env["TERM"] = "xterm-256color";
        return tarnix::testing::Run(argv, opts);
    }

    std::string Capture() { return Tmux({"capture-pane", "-p", "-t", kSession}).out; }

    // Polls the pane until `done` holds; false after the hang guard.
    template <class Pred>
    bool WaitFor(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool WaitForScreen(const std::string& text) {
        return WaitFor([&] { return Capture().find(text) != std::string::npos; });
    }

    static constexpr const char* kSession = "console";
    TempDir dir_;
    std::string socket_;
    bool started_ = false;
};

TEST_F(TmuxConsoleTest, DrawsTheBoxResumesOnRAndQuitsOnQWithTheTerminalRestored) {
    StartDriver("quit");
    // The first frame may still show the state before the driver's updates: redraws are paced.
    ASSERT_TRUE(WaitForScreen("driver ready")) << Capture();
    EXPECT_EQ(PaneFlag("#{alternate_on} #{cursor_flag}"), "1 0") << "alternate screen, no cursor";
    const std::string screen = Capture();
    EXPECT_NE(screen.find(" 🚇 tarnix Tunnel"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Public URL:          https://myproject.eu.tarnix.dev"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("driver ready"), std::string::npos) << screen;
    int framed = 0;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("╭", 0) == 0 || line.rfind("╰", 0) == 0 ||
            line.rfind("│  Local Port:", 0) == 0 || line.rfind("│  Status:", 0) == 0) {
            ++framed;
            EXPECT_EQ(StringWidth(line), 80) << line;
            EXPECT_TRUE(line.ends_with("╮") || line.ends_with("╯") || line.ends_with("│")) << line;
        }
    }
    EXPECT_EQ(framed, 4) << screen;

    // Keys with a modifier or in upper case are other keys: nothing happens.
    Tmux({"send-keys", "-t", kSession, "Q", "C-r", "M-q"});
    ASSERT_TRUE(WaitForScreen("TUNNEL PAUSED"));
    Tmux({"send-keys", "-t", kSession, "r"});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() / "resumed"); }))
        << Capture();
    EXPECT_TRUE(WaitForScreen("Calling ResumeConnections()...")) << Capture();
    EXPECT_NE(Capture().find("'r' key pressed, isPaused=true"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rc")) << "Q, ctrl+r and alt+q do not quit";

    Tmux({"send-keys", "-t", kSession, "q"});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() / "rc"); })) << Capture();
    EXPECT_EQ(ReadFile(dir_.path() / "rc"), "0\n");
    EXPECT_EQ(ReadFile(dir_.path() / "result"), "signal=2 mode=restored\n");
    const std::string before = ReadFile(dir_.path() / "before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(ReadFile(dir_.path() / "after"), before);
    // Back on the main screen with a cursor: the box is gone.
    EXPECT_TRUE(WaitFor([&] { return Capture().find("Last Activity:") == std::string::npos; }))
        << Capture();
    EXPECT_EQ(PaneFlag("#{alternate_on} #{cursor_flag}"), "0 1");
}

TEST_F(TmuxConsoleTest, ANewWindowSizeRedrawsTheScreenCutToTheWindow) {
    StartDriver("quit");
    ASSERT_TRUE(WaitForScreen("Last Activity:")) << Capture();
    ASSERT_EQ(Tmux({"resize-window", "-t", kSession, "-x", "60", "-y", "40"}).exitStatus, 0);
    // Lines wider than the window are cut rather than wrapped onto the next row.
    ASSERT_TRUE(WaitFor([&] {
        const std::string screen = Capture();
        return screen.find("\nPress 'r' to resume the session. Press 'c' to copy URL | 'q'\n") !=
                   std::string::npos &&
               screen.find("│  Local Port:          localhost:3000\n") != std::string::npos;
    })) << Capture();
    Tmux({"send-keys", "-t", kSession, "q"});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() / "rc"); })) << Capture();
    EXPECT_EQ(ReadFile(dir_.path() / "rc"), "0\n");
}

// However the process ends while the screen is up, the terminal is given back: its mode, the
// main screen and the cursor.
TEST_F(TmuxConsoleTest, TheTerminalIsGivenBackOnEveryWayOut) {
    struct Case {
        const char* way;
        std::string wantStatus;
    };
    const Case cases[] = {
        {"abort", "134\n"},  // killed by SIGABRT
        {"exit", "3\n"},
        {"fatal", "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        std::filesystem::remove(dir_.path() / "rc");
        StartDriver(c.way);
        ASSERT_TRUE(WaitForScreen("Last Activity:")) << Capture();
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() / "rc"); }))
            << Capture();
        EXPECT_EQ(ReadFile(dir_.path() / "rc"), c.wantStatus);
        EXPECT_EQ(ReadFile(dir_.path() / "after"), ReadFile(dir_.path() / "before"));
        EXPECT_EQ(PaneFlag("#{alternate_on} #{cursor_flag}"), "0 1");
        StopDriver();
    }
}

}  // namespace
}  // namespace tarnix::console
