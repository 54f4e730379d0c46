// The event loop: one message at a time in the order sent, a burst drawn once, nothing taken
// after the loop has ended.
#include "console/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "console/model.hpp"
#include "console_test_util.hpp"

namespace tarnix::console {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        devNull_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(devNull_, 0);
    }
    void TearDown() override { ::close(devNull_); }

    int devNull_ = -1;
    Model model_{testutil::TestConfig(), nullptr, ColorProfile::Ascii};
};

TEST_F(ProgramTest, ABurstOfReportsIsDrawnOnce) {
    // A long frame interval: only the coalescing can keep the count down.
    Program program(model_, Program::Options{devNull_, devNull_, 10s});
    std::vector<std::string> seen;
    program.SetObserver([&](const Msg& m) {
        if (const auto* log = std::get_if<LogUpdateMsg>(&m.value))
            seen.push_back(log->Entry.Message);
    });
    for (int i = 0; i < 1000; ++i) {
        program.Send(LogUpdateMsg{LogEntry{{}, LogInfo, std::to_string(i), ""}});
    }
    program.Quit();
    ASSERT_EQ(program.Run(), std::nullopt);
    // The first screen, then the burst once, as the loop ends.
    EXPECT_EQ(program.FramesDrawn(), 2u);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i));
    EXPECT_EQ(model_.Logs().back().Message, "999");
}

TEST_F(ProgramTest, QuitFromTheModelEndsTheLoopAndLaterMessagesAreRefused) {
    Program program(model_, Program::Options{devNull_, devNull_, 16ms});
    std::thread loop([&] { EXPECT_EQ(program.Run(), std::nullopt); });
    ASSERT_TRUE(program.Send(StatusUpdateMsg{"Connected"}));
    ASSERT_TRUE(program.Send(KeyMsg{"q"}));
    loop.join();
    EXPECT_EQ(model_.Info().Status, "Connected");
    EXPECT_FALSE(program.Send(StatusUpdateMsg{"Disconnected"}));
    EXPECT_EQ(model_.Info().Status, "Connected");
}

// A busy tunnel reports far more often than the screen may change: frames keep to the frame
// interval and the byte budget, and the model still sees every report.
TEST_F(ProgramTest, AFloodOfReportsKeepsToTheFrameIntervalAndTheByteBudget) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::size_t written = 0;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            written += static_cast<std::size_t>(n);
    });
    constexpr auto kInterval = 50ms;
    constexpr std::size_t kBudget = 5000;
    Program program(model_, Program::Options{devNull_, out[1], kInterval, kBudget});
    std::thread loop([&] { EXPECT_EQ(program.Run(), std::nullopt); });
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < 1500ms) {
        program.Send(LogUpdateMsg{LogEntry{{}, LogInfo, "request " + std::to_string(sent), ""}});
        if (++sent % 20 == 0) std::this_thread::sleep_for(1ms);
    }
    program.Quit();
    loop.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(out[1]);
    reader.join();
    ::close(out[0]);

    // The first screen and the last are drawn whatever the pacing says.
    EXPECT_LE(program.FramesDrawn(), static_cast<std::size_t>(seconds / 0.05) + 2);
    const std::size_t screen = model_.View().size() + 200;
    EXPECT_LE(written, static_cast<std::size_t>(seconds * kBudget) + 2 * screen)
        << program.FramesDrawn() << " frames in " << seconds << " s";
    const auto logs = model_.Logs();
    ASSERT_EQ(logs.size(), Model::kMaxLogs);
    EXPECT_EQ(logs.back().Message, "request " + std::to_string(sent - 1));
    EXPECT_EQ(logs.front().Message, "request " + std::to_string(sent - 20));
}

}  // namespace
}  // namespace tarnix::console
