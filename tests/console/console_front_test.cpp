// The terminal console as the rest of the program sees it: reports queued before Start and
// delivered in order, keys read from a real pseudo-terminal, the resume and update seams, the
// restart path, and the terminal given back as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "console/clipboard.hpp"
#include "console/console.hpp"
#include "console/messages.hpp"
#include "console_test_util.hpp"

namespace tarnix::console {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangGuard = 20s;

// Collects the activity lines that reach the event loop, and bytes read from an output.
class Recorder {
  public:
    void OnMsg(const Msg& msg) {
        if (const auto* log = std::get_if<LogUpdateMsg>(&msg.value)) {
            std::lock_guard lock(mu_);
            lines_.push_back(log->Entry.Message);
            cv_.notify_all();
        }
    }
    void OnOutput(const char* data, std::size_t n) {
        std::lock_guard lock(mu_);
        output_.append(data, n);
        cv_.notify_all();
    }
    bool WaitFor(
        const std::function<bool(const std::vector<std::string>&, const std::string&)>& done) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kHangGuard, [&] { return done(lines_, output_); });
    }
    bool WaitForLine(const std::string& line) {
        return WaitFor([&](const auto& lines, const auto&) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    bool WaitForOutput(const std::string& text) {
        return WaitFor([&](const auto&, const std::string& out) {
            return out.find(text) != std::string::npos;
        });
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::string Output() {
        std::lock_guard lock(mu_);
        return output_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string output_;
};

// Reads an output descriptor until it closes.
class Drain {
  public:
    Drain(int fd, Recorder& rec)
        : thread_([fd, &rec] {
              char buf[4096];
              while (true) {
                  const ssize_t n = ::read(fd, buf, sizeof buf);
                  if (n > 0) {
                      rec.OnOutput(buf, static_cast<std::size_t>(n));
                  } else if (n < 0 && errno == EINTR) {
                      continue;
                  } else {
                      return;
                  }
              }
          }) {}
    ~Drain() { thread_.join(); }

  private:
    std::thread thread_;
};

TEST(ConsoleQueueTest, ReportsFromManyThreadsBeforeAndDuringStartArriveOnceInOrder) {
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    Recorder rec;
    {
        TerminalConsole console(testutil::TestConfig(), TerminalOptions{devNull, devNull});
        console.SetMessageObserverForTesting([&](const Msg& m) { rec.OnMsg(m); });

        constexpr int kThreads = 4;
        constexpr int kPerThread = 400;
        std::atomic<int> posted{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    console.AddLog(LogInfo, std::to_string(t) + ":" + std::to_string(i), "");
                    posted.fetch_add(1);
                }
            });
        }
        // Start while the posters are part-way through.
        while (posted.load() < kThreads * kPerThread / 4) std::this_thread::yield();
        console.Start();
        for (auto& p : posters) p.join();
        ASSERT_TRUE(rec.WaitFor([&](const auto& lines, const auto&) {
            return lines.size() >= static_cast<std::size_t>(kThreads * kPerThread);
        })) << "got "
            << rec.Lines().size();
        console.Stop();

        const std::vector<std::string> lines = rec.Lines();
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
        std::vector<int> next(kThreads, 0);
        std::set<std::string> seen;
        for (const std::string& line : lines) {
            EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
            const int t = std::stoi(line.substr(0, line.find(':')));
            const int i = std::stoi(line.substr(line.find(':') + 1));
            EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
            next[t] = i + 1;
        }

        // Stop has begun: later reports are dropped, and a second Stop adds nothing.
        console.AddLog(LogError, "after stop", "");
        console.Stop();
    }
    const std::vector<std::string> lines = rec.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "after stop"), 0);
    ::close(devNull);
}

TEST(ConsoleQueueTest, WithoutATerminalTheLoopStillDrawsAndStopResetsTheCursorOnce) {
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Recorder rec;
    {
        Drain drain(out[0], rec);
        {
            TerminalConsole console(testutil::TestConfig(), TerminalOptions{devNull, out[1]});
            console.UpdateTunnelStatus("Connected");
            console.Start();
            EXPECT_TRUE(rec.WaitForOutput("Connected")) << rec.Output();
            EXPECT_TRUE(rec.WaitForOutput("No activity yet..."));
            console.Stop();
            console.Stop();
        }
        ::close(out[1]);
    }
    const std::string output = rec.Output();
    const std::string reset = "\x1b[?25h\x1b[0m\n";
    ASSERT_GE(output.size(), reset.size());
    EXPECT_EQ(output.substr(output.size() - reset.size()), reset);
    EXPECT_EQ(output.find(reset), output.size() - reset.size()) << "written once";
    EXPECT_NE(output.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(output.find("\x1b[?1049l"), std::string::npos);
    // Standard output is no terminal: no colours.
    EXPECT_EQ(output.find("\x1b[38;"), std::string::npos);
    ::close(devNull);
}

class FakeService : public ResumeTarget {
  public:
    void ResumeConnections() override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

// A console on a pseudo-terminal: keys are typed into the master side, the screen is read
// from it.
class PtyConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        winsize ws{};
        ws.ws_col = 100;
        ws.ws_row = 50;
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
        drain_ = std::make_unique<Drain>(master_, rec_);
        console_ = std::make_unique<TerminalConsole>(testutil::TestConfig(),
                                                     TerminalOptions{slave_, slave_});
        console_->SetMessageObserverForTesting([this](const Msg& m) { rec_.OnMsg(m); });
    }
    void TearDown() override {
        console_.reset();
        ::close(slave_);  // the drain sees the end
        drain_.reset();
        ::close(master_);
    }

    void Type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    bool InRawMode() {
        termios now{};
        return ::tcgetattr(slave_, &now) == 0 && (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
    }
    bool WaitForRawMode() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!InRawMode()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    void ExpectModeAsBefore() {
        termios after{};
        ASSERT_EQ(::tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
        EXPECT_EQ(after.c_cflag, before_.c_cflag);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc), 0);
    }

    int master_ = -1;
    int slave_ = -1;
    termios before_{};
    Recorder rec_;
    std::unique_ptr<Drain> drain_;
    std::unique_ptr<TerminalConsole> console_;
};

TEST_F(PtyConsoleTest, ResumeKeyWithoutAServiceReportsOneError) {
    console_->UpdateTunnelStatus("Paused");
    console_->Start();
    ASSERT_TRUE(WaitForRawMode());
    ASSERT_TRUE(rec_.WaitForOutput("TUNNEL PAUSED"));
    Type("r");
    ASSERT_TRUE(rec_.WaitForLine("Resume failed: client service not set"));
    ASSERT_TRUE(rec_.WaitForOutput("Resume failed: client service not set"));
    EXPECT_NE(rec_.Output().find("'r' key pressed, isPaused=true"), std::string::npos);
    console_->Stop();
    const auto lines = rec_.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Resume failed: client service not set"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Calling ResumeConnections()..."), 0);
    ExpectModeAsBefore();
}

TEST_F(PtyConsoleTest, ResumeKeyCallsTheServiceAndTheTerminalComesBackAsItWas) {
    FakeService service;
    console_->SetClientService(&service);
    console_->Start();
    ASSERT_TRUE(WaitForRawMode());
    Type("r");  // not paused: only the key line, no resume
    ASSERT_TRUE(rec_.WaitForOutput("'r' key pressed, isPaused=false"));
    console_->UpdateTunnelStatus("Paused");
    ASSERT_TRUE(rec_.WaitForOutput("TUNNEL PAUSED"));
    Type("r");
    ASSERT_TRUE(rec_.WaitForLine("Calling ResumeConnections()..."));
    ASSERT_TRUE(rec_.WaitFor([&](const auto&, const auto&) { return service.calls.load() == 1; }));
    console_->Stop();
    EXPECT_EQ(service.calls.load(), 1);
    ExpectModeAsBefore();

    ASSERT_TRUE(rec_.WaitForOutput("\x1b[?25h\x1b[0m"));
    const std::string out = rec_.Output();
    const auto entered = out.find("\x1b[?1049h");
    const auto hidden = out.find("\x1b[?25l");
    const auto left = out.rfind("\x1b[?1049l");
    const auto shown = out.rfind("\x1b[?25h\x1b[0m");
    ASSERT_NE(entered, std::string::npos);
    ASSERT_NE(hidden, std::string::npos);
    ASSERT_NE(left, std::string::npos);
    ASSERT_NE(shown, std::string::npos);
    EXPECT_LT(entered, left);
    EXPECT_LT(hidden, shown);
    EXPECT_LT(left, shown) << "the cursor is shown again after the screen was left";
}

TEST_F(PtyConsoleTest, CopyKeyWritesTheSecretAddressToTheTerminalClipboard) {
    protocol::TunnelConnection record;
    record.Subdomain = "shop";
    record.Region = "us";
    record.AuthType.value = "Basic";
    record.BasicAuthUsername = "ann";
    record.BasicAuthPassword = "s3cret";
    console_->UpdateConnectionInfo(record);
    record.Subdomain = "changed-after-the-report";  // the console keeps its own copy
    console_->Start();
    ASSERT_TRUE(WaitForRawMode());
    ASSERT_TRUE(rec_.WaitForOutput("https://shop.us.tarnix.dev"));
    Type("c");
    EXPECT_TRUE(rec_.WaitForOutput(Osc52("https://ann:s3cret@shop.us.tarnix.dev")));
    EXPECT_TRUE(rec_.WaitForOutput("Public URL copied to clipboard"));
    console_->Stop();
    EXPECT_EQ(rec_.Output().find("changed-after-the-report"), std::string::npos);
}

TEST_F(PtyConsoleTest, UpdateKeyRunsTheUpdateSeamAndAFailedRestartIsReported) {
    std::atomic<int> restarts{0};
    std::map<std::string, std::string> gotBinaries;
    std::mutex mu;
    console_->SetUpdateFunction([&](std::map<std::string, std::string> binaries, UpdateHost& host) {
        {
            std::lock_guard lock(mu);
            gotBinaries = binaries;
        }
        host.AddActivityLine(LogInfo, "Applying update...", "");
        host.RestartAfterUpdate();
    });
    console_->SetRestartFunction([&] {
        restarts.fetch_add(1);
        return Error("exec format error");
    });
    console_->NotifyUpdateAvailable("20250101120000", {{"linux-amd64", "builds/tarnix"}});
    console_->Start();
    ASSERT_TRUE(WaitForRawMode());
    ASSERT_TRUE(rec_.WaitForOutput("Update available!"));
    Type("u");
    // The loop ends by itself, the console stops, gives the terminal back and tries to restart.
    ASSERT_TRUE(rec_.WaitForOutput("Failed to restart: exec format error"));
    EXPECT_EQ(restarts.load(), 1);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(gotBinaries,
                  (std::map<std::string, std::string>{{"linux-amd64", "builds/tarnix"}}));
    }
    const std::string out = rec_.Output();
    EXPECT_NE(out.find("Starting auto-update..."), std::string::npos);
    EXPECT_NE(out.find("Applying update..."), std::string::npos);
    EXPECT_LT(out.rfind("\x1b[?25h\x1b[0m"), out.find("Failed to restart: exec format error"));
    ExpectModeAsBefore();
    console_->Stop();  // the entry point's Stop after the console's own adds nothing
    EXPECT_EQ(restarts.load(), 1);
}

TEST_F(PtyConsoleTest, WithoutARestartFunctionTheRestartFailsVisibly) {
    console_->SetUpdateFunction(
        [](std::map<std::string, std::string>, UpdateHost& host) { host.RestartAfterUpdate(); });
    console_->NotifyUpdateAvailable("b2", {});
    console_->Start();
    ASSERT_TRUE(WaitForRawMode());
    ASSERT_TRUE(rec_.WaitForOutput("Update available!"));
    Type("u");
    ASSERT_TRUE(rec_.WaitForOutput("Failed to restart: restart is not available"));
    ExpectModeAsBefore();
}

}  // namespace
}  // namespace tarnix::console
