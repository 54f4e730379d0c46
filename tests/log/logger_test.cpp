/*
 * Drives the process-wide logger end to end and compares the exact bytes that reach the log file,
 * standard output or standard error. A test installs a configuration, logs through the free
 * functions, then calls Flush before it reads anything back, because a separate writer thread does
 * the writing. A frozen clock and a fixed zone make whole lines predictable, and the batch test
 * swaps in a ticking clock to see which lines share a reading. The last test runs several threads
 * against a tiny size limit and rebuilds the sequence from the rotated files.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/rotating_file.hpp"
#include "log_test_util.hpp"
#include "support/test_support.hpp"

namespace tarnix::log {
namespace {
// An operand whose formatting fails halfway.
struct FailsToFormat {};
}  // namespace
}  // namespace tarnix::log

// The specialization has to be declared in a namespace that encloses fmt, which is why the
// tarnix::log block closes above and opens again below.
template <>
struct fmt::formatter<tarnix::log::FailsToFormat> {
    // Returning begin() consumes no format specification, so this operand works with a plain {}
    // and nothing after a colon.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    // The return type is spelled out because the body never returns a value, and a bare auto would
    // be deduced as void.
    template <class Ctx>
    auto format(const tarnix::log::FailsToFormat&, Ctx& ctx) const -> decltype(ctx.out()) {
        auto out = ctx.out();
        // These characters are in the output before the throw, so a logger that fails to roll back
        // would show "partial" in the file.
        for (char c : std::string_view("partial")) *out++ = c;
        throw std::runtime_error("cannot format");
    }
};

namespace tarnix::log {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::Mode;
using testing::ReadFile;
using testing::ReadGzip;

// Each test sets up its own process-wide logger, in UTC with the clock standing still.
class LoggerTest : public ::testing::Test {
  protected:
    // No logger is installed here, so a test must call one of the Initialize functions before it
    // logs, or its lines go to whatever logger was there before.
    LoggerTest() : zone_("UTC") {}

    // Format stays "text" in both modes, yet the tests expect JSON when development is false and
    // coloured text when it is true: the flag decides, not the word. Size, backup and age limits
    // keep their LogConfig defaults unless a test sets them.
    LogConfig FileConfig(bool development, std::string level) const {
        LogConfig c;
        c.Level = std::move(level);
        c.Format = "text";
        c.Development = development;
        c.ServiceName = "tarnix-client";
        c.FilePath = LogPath().string();
        c.FileOnly = true;
        return c;
    }
    // Nothing in the fixture creates the two directories above the file, so the logger has to make
    // them itself.
    fs::path LogPath() const { return dir_.path() / ".tarnix" / "logs" / "tarnix-client.log"; }

    // Runs `body` with standard output captured; returns what the log wrote there.
    template <class F>
    static std::string CapturingStdout(F body) {
        ::testing::internal::CaptureStdout();
        // The logger is usually set up inside the body, after capturing has begun, so start-up
        // messages are caught too. The Flush that follows is needed because lines still waiting
        // for the writer thread would be missing from the captured text.
        body();
        Flush();
        return ::testing::internal::GetCapturedStdout();
    }

    // Members are destroyed in reverse order: the real clock returns first, then the old time
    // zone, and the directory object goes last.
    tarnix::testing::TempDir dir_;
    testing::ScopedZone zone_;
    testing::ScopedFixedClock clock_;
};

// The milliseconds come from FixedInstant's 45, padded to 045. There is no comma or brace here
// because time is the last key of a JSON line; callers add the "}\n".
const std::string kJsonTime = R"("time":"2024-03-05T07:08:09.045Z")";

TEST_F(LoggerTest, NormalRunWritesJsonAtInfoToTheFileAlone) {
    std::string out = CapturingStdout([&] {
        InitializeWithConfig(FileConfig(false, "info"));
        Debugf("dropped {}", 1);
        Infof("Connection {}: connected to {}", 1, "wss://a.b/<x>&y");
        Infof(FMT_COMPILE("📦 Body size: {} bytes"), 79);
        Infof(FMT_COMPILE("🎯 Local RequestPath: {}"), "http://localhost:3000/a?b=<c>&d \xff");
        Warn("port", 3000, "busy");
        WithError(Error("dial tcp: refused")).Errorf("❌ Failed to forward {}", "/x");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(
        ReadFile(LogPath()),
        R"({"level":"info","msg":"Connection 1: connected to wss://a.b/\u003cx\u003e\u0026y","service":"tarnix-client",)" +
            kJsonTime + "}\n" +
            R"({"level":"info","msg":"📦 Body size: 79 bytes","service":"tarnix-client",)" +
            kJsonTime + "}\n" +
            R"({"level":"info","msg":"🎯 Local RequestPath: http://localhost:3000/a?b=\u003cc\u003e\u0026d \ufffd","service":"tarnix-client",)" +
            kJsonTime + "}\n" +
            R"({"level":"warning","msg":"port 3000 busy","service":"tarnix-client",)" + kJsonTime +
            "}\n" +
            R"({"error":"dial tcp: refused","level":"error","msg":"❌ Failed to forward /x","service":"tarnix-client",)" +
            kJsonTime + "}\n");
    EXPECT_EQ(Mode(LogPath()), 0600u);
    EXPECT_EQ(Mode(LogPath().parent_path()), 0755u);
    EXPECT_EQ(Mode(LogPath().parent_path().parent_path()), 0755u);
}

TEST_F(LoggerTest, LocalRunWritesColouredTextAtDebugToTheFileAlone) {
    std::string out = CapturingStdout([&] {
        InitializeWithConfig(FileConfig(true, "debug"));
        Debugf("📦 Forwarding {} {}", "GET", "/");
        WithError("EOF").Warnf("Connection {}: read failed\n", 2);
    });
    EXPECT_EQ(out, "");
    const std::string stamp = "[2024-03-05 07:08:09] ";
    std::string first = "📦 Forwarding GET /";
    std::string second = "Connection 2: read failed";
    // The level is padded to 7 characters and the message to 44, counted as characters. The first
    // message has 18 (the emoji is one character but four bytes), giving 26 spaces; the second is
    // pure ASCII, so size() serves, and 44 - 25 gives 19. The newline passed to Warnf is dropped.
    EXPECT_EQ(ReadFile(LogPath()),
              "\x1b[37mDEBUG  \x1b[0m" + stamp + first + std::string(44 - 18, ' ') + " " +
                  " \x1b[37mservice\x1b[0m=tarnix-client\n" + "\x1b[33mWARNING\x1b[0m" + stamp +
                  second + std::string(44 - second.size(), ' ') + " " +
                  " \x1b[33merror\x1b[0m=EOF \x1b[33mservice\x1b[0m=tarnix-client\n");
}

TEST_F(LoggerTest, OutputChoices) {
    struct Case {
        const char* name;
        bool withFile;
        bool fileOnly;
        std::string service;
        bool expectStdout;
        bool expectFile;
        std::string expectedService;
    };
    // The first row sets FileOnly without a path, and standard output must still be used, or the
    // lines would go nowhere. The last row pins the service name that replaces an empty one.
    const Case cases[] = {
        {"no path: standard output only", false, true, "svc", true, false, "svc"},
        {"file and standard output", true, false, "svc", true, true, "svc"},
        {"file only", true, true, "svc", false, true, "svc"},
        {"empty service name", false, false, "", true, false, "pelmar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory. Without this, the last row would find .tarnix left by the
        // row before it, and the file comparisons would see older lines.
        fs::remove_all(dir_.path() / ".tarnix");
        LogConfig config = FileConfig(false, "");
        config.ServiceName = c.service;
        config.FileOnly = c.fileOnly;
        if (!c.withFile) config.FilePath.clear();
        std::string out = CapturingStdout([&] {
            InitializeWithConfig(config);
            Info("hello");
        });
        const std::string line = R"({"level":"info","msg":"hello","service":")" +
                                 c.expectedService + R"(",)" + kJsonTime + "}\n";
        EXPECT_EQ(out, c.expectStdout ? line : "");
        EXPECT_EQ(fs::exists(dir_.path() / ".tarnix"), c.expectFile);
        if (c.expectFile) {
            EXPECT_EQ(ReadFile(LogPath()), line);
        }
    }
}

TEST_F(LoggerTest, ThresholdFollowsTheLevelWord) {
    struct Case {
        const char* word;
        Level threshold;
    };
    // Words match regardless of case. An unknown word such as "trace" and an empty one both give
    // Info.
    const Case cases[] = {{"WARNING", Level::Warning}, {"Warn", Level::Warning},
                          {"error", Level::Error},     {"trace", Level::Info},
                          {"", Level::Info},           {"DEBUG", Level::Debug},
                          {"panic", Level::Panic}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Initialize(c.word, "text", "svc");
        EXPECT_EQ(GetLogger().GetLevel(), c.threshold);
        for (Level l : {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info,
                        Level::Debug}) {
            // A larger Level value means a less severe line, so a level is enabled when it does
            // not exceed the threshold: with Warning, Error passes and Info does not.
            EXPECT_EQ(Enabled(l), static_cast<int>(l) <= static_cast<int>(c.threshold));
        }
    }
    std::string out = CapturingStdout([] {
        Initialize("warn", "text", "svc");
        Infof("dropped");
        Warnf("kept");
        Errorf("kept too");
        // Changing the threshold of the logger in use takes effect at once, both ways.
        GetLogger().SetLevel(Level::Debug);
        Debugf("kept after lowering");
        GetLogger().SetLevel(Level::Error);
        Warnf("dropped after raising");
    });
    // The three are "kept", "kept too" and "kept after lowering".
    EXPECT_EQ(Lines(out).size(), 3u) << out;
    EXPECT_NE(out.find("kept after lowering"), std::string::npos) << out;
}

TEST_F(LoggerTest, UncreatableDirectoryFallsBackToStdoutWithOneWarning) {
    // The temporary stream closes at the end of this statement, so the file exists before the
    // logger starts. A regular file in the path makes mkdir fail even for root, which a directory
    // without write permission would not.
    std::ofstream(dir_.path() / "blocker") << "a file where a directory should be";
    LogConfig config = FileConfig(false, "info");
    config.FilePath = (dir_.path() / "blocker" / "logs" / "x.log").string();
    std::string out = CapturingStdout([&] {
        InitializeWithConfig(config);
        Infof("after");
    });
    const std::string dir = (dir_.path() / "blocker" / "logs").string();
    const std::string blocker = (dir_.path() / "blocker").string();
    // The warning names the wanted directory and also the component where creation stopped. It
    // carries no service field, while the line logged afterwards does. Standard output is used
    // although the configuration asks for the file alone.
    EXPECT_EQ(
        out, R"({"level":"warning","msg":"Failed to create log directory )" + dir + ": mkdir " +
                 blocker + R"(: not a directory. Falling back to stdout.",)" + kJsonTime + "}\n" +
                 R"({"level":"info","msg":"after","service":"tarnix-client",)" + kJsonTime + "}\n");
}

TEST_F(LoggerTest, FileLimitsDefaultWhenZero) {
    struct Case {
        int sizeMB, backups, ageDays;
        std::uint64_t wantBytes;
        int wantBackups, wantAgeDays;
    };
    // Sizes are given in units of 2^20 bytes: 0 falls back to 10, or 10485760 bytes, and 3 becomes
    // 3145728.
    const Case cases[] = {{0, 0, 0, 10u << 20, 7, 7}, {3, 2, 30, 3u << 20, 2, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeMB);
        LogConfig config = FileConfig(false, "info");
        config.MaxSizeMB = c.sizeMB;
        config.MaxBackups = c.backups;
        config.MaxAgeDays = c.ageDays;
        InitializeWithConfig(config);
        const RotatingFile* file = GetLogger().File();
        // A fatal assertion, since the checks below dereference the pointer.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->options().path, LogPath().string());
        EXPECT_EQ(file->options().maxBytes, c.wantBytes);
        EXPECT_EQ(file->options().maxBackups, c.wantBackups);
        EXPECT_EQ(file->options().maxAgeDays, c.wantAgeDays);
        EXPECT_TRUE(file->options().compress);
    }
}

TEST_F(LoggerTest, OversizeLineIsLostAndReportedOnStandardError) {
    LogConfig config = FileConfig(false, "info");
    config.MaxSizeMB = 1;
    InitializeWithConfig(config);
    // The message alone is 1048576 bytes, exactly the limit, so the JSON around it pushes the line
    // over.
    const std::string big(1024 * 1024, 'b');
    ::testing::internal::CaptureStderr();
    Infof("{}", big);
    Infof("small");
    Flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The letter b needs no escaping, so the line is 51 + 1048576 + 33 + 2 = 1048662 bytes long.
    const std::size_t lineLen =
        std::string(R"({"level":"info","msg":"","service":"tarnix-client",)").size() + big.size() +
        kJsonTime.size() + std::string("}\n").size();
    EXPECT_EQ(
        err,
        fmt::format("Failed to write to log, write length {} exceeds maximum file size 1048576\n",
                    lineLen));
    // The rejected line leaves no fragment in the file, and the logger carries on with the next
    // one.
    EXPECT_EQ(ReadFile(LogPath()),
              R"({"level":"info","msg":"small","service":"tarnix-client",)" + kJsonTime + "}\n");
}

TEST_F(LoggerTest, LinesReachTheFileWithoutAnExplicitFlush) {
    InitializeWithConfig(FileConfig(false, "info"));
    Infof("on its own");
    // The writer thread flushes on its own within its interval; the deadline is only a hang guard.
    const std::string expected =
        R"({"level":"info","msg":"on its own","service":"tarnix-client",)" + kJsonTime + "}\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop also ends at the deadline, so the comparison is repeated below to report the actual
    // content when the line never came.
    while (ReadFile(LogPath()) != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadFile(LogPath()), expected);
}

// A clock that moves on by one millisecond at every reading.
std::atomic<int> g_readings{0};
// The clock is set as a plain function, so the count lives in a global, and it is atomic because
// several threads may read the time. Readings run 100, 101 and so on, which sets them apart from
// the fixed clock's 45.
Instant TickingClock() { return Instant{1709622489, 100 + g_readings++}; }

// The message must already be escaped as JSON, as in the "second" line of the batch test. Doubled
// braces are literal ones, and {:03} turns 45 into 045.
std::string JsonLine(std::string_view level, std::string_view msg, int millis,
                     std::string_view error = {}) {
    const std::string errorField = error.empty() ? "" : fmt::format(R"("error":"{}",)", error);
    return fmt::format(
        R"({{{}"level":"{}","msg":"{}","service":"tarnix-client","time":"2024-03-05T07:08:09.{:03}Z"}})"
        "\n",
        errorField, level, msg, millis);
}

// Lines of a batch wait until its outermost level closes and then go out together, in their
// order, all with the time of the batch's first line, whichever way each was formatted.
TEST_F(LoggerTest, BatchedLinesGoOutTogetherWithTheBatchTime) {
    InitializeWithConfig(FileConfig(false, "info"));
    g_readings = 0;
    // Installed after initialization, so the readings made by that call do not advance the count.
    // The fixture's clock_ restores the real clock at the end.
    SetClockForTesting(&TickingClock);
    {
        LineBatch batch;
        Infof(FMT_COMPILE("first {}"), 1);
        // This thread has no batch open, so its line takes reading 101 and is not held back.
        // Joining here makes sure it is logged before the batch closes.
        std::thread([] { Infof("from another thread"); }).join();
        WithError("EOF").Warnf("second <{}>", 2);
        {
            // Closing this inner level must not release anything; "third" still carries the outer
            // batch's 100.
            LineBatch inner;
            Info("third");
        }
        std::thread([] { Flush(); }).join();  // a flush elsewhere leaves the batch alone
        EXPECT_EQ(ReadFile(LogPath()), JsonLine("info", "from another thread", 101));
    }
    Infof("after");
    Flush();
    const std::vector<std::string> lines = Lines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 5u);
    // The other thread's line comes first although it was logged second, because the batched lines
    // were handed on only when the outer level closed.
    EXPECT_EQ(lines[0] + lines[1] + lines[2] + lines[3],
              JsonLine("info", "from another thread", 101) + JsonLine("info", "first 1", 100) +
                  JsonLine("warning", R"(second \u003c2\u003e)", 100, "EOF") +
                  JsonLine("info", "third", 100));
    // After the batch each line reads the clock again (the log's own threads may read it too).
    EXPECT_TRUE(lines[4].starts_with(R"({"level":"info","msg":"after")")) << lines[4];
    // 100 was the batch's time, so finding it here would mean the batch's reading had outlived the
    // batch.
    EXPECT_EQ(lines[4].find("09.100Z"), std::string::npos) << lines[4];
}

// A flush on the batch's own thread (as before a fatal end) hands its lines on at once; the
// batch goes on collecting after it.
TEST_F(LoggerTest, FlushHandsOnTheOpenBatchOfItsThread) {
    InitializeWithConfig(FileConfig(false, "info"));
    LineBatch batch;
    Infof("held");
    std::thread([] { Flush(); }).join();
    EXPECT_EQ(ReadFile(LogPath()), "");
    Flush();
    const std::string held = JsonLine("info", "held", 45);
    EXPECT_EQ(ReadFile(LogPath()), held);
    Infof("later");
    // Closed by hand because the file is read while the object is still in scope.
    batch.Close();
    Flush();
    EXPECT_EQ(ReadFile(LogPath()), held + JsonLine("info", "later", 45));
}

// A line whose formatting throws inside a batch leaves nothing of itself in the batch.
TEST_F(LoggerTest, ALineThatFailsToFormatLeavesTheBatchWhole) {
    InitializeWithConfig(FileConfig(false, "info"));
    {
        LineBatch batch;
        Infof("before");
        // Both "half " and "partial" are produced before the exception, which reaches the caller
        // of Infof. Neither may appear between the two good lines.
        EXPECT_THROW(Infof(FMT_COMPILE("half {}"), FailsToFormat{}), std::runtime_error);
        Infof("after");
    }
    Flush();
    EXPECT_EQ(ReadFile(LogPath()), JsonLine("info", "before", 45) + JsonLine("info", "after", 45));
}

// Text lines are built around their message in place, in a batch or not: the message loses one
// trailing newline, is padded by characters (not bytes), and a line whose formatting throws
// leaves nothing of itself.
TEST_F(LoggerTest, TextLinesBuiltInPlaceArePaddedByCharacters) {
    InitializeWithConfig(FileConfig(true, "debug"));
    const std::string stamp = "[2024-03-05 07:08:09] ";
    const std::string tail = " \x1b[36mservice\x1b[0m=tarnix-client\n";
    // chars is passed separately because size() would count bytes. A message of 44 characters or
    // more gets no padding, but the separating space stays.
    auto line = [&](const std::string& message, std::size_t chars) {
        return "\x1b[36mINFO   \x1b[0m" + stamp + message +
               std::string(chars < 44 ? 44 - chars : 0, ' ') + " " + tail;
    };
    const std::string longer(50, 'x');
    {
        LineBatch batch;
        Infof(FMT_COMPILE("📦 Body size: {} bytes\n"), 79);
        EXPECT_THROW(Infof(FMT_COMPILE("half {}"), FailsToFormat{}), std::runtime_error);
        Infof("{}", longer);
    }
    Infof("é\n\n");
    Flush();
    // 21 characters get 23 spaces and 50 get none. The last message keeps one of its two newlines,
    // and that newline counts as a character, so "é\n" is padded by 42.
    EXPECT_EQ(ReadFile(LogPath()),
              line("📦 Body size: 79 bytes", 21) + line(longer, 50) + line("é\n", 2));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleaveAcrossRotations) {
    LogConfig config = FileConfig(false, "info");
    // Lines average about 250 bytes, so 9000 of them fill more than 130 files of 16 KiB. A small
    // backup limit would delete some and break the count below.
    config.MaxBackups = 1000;
    // MaxSizeMB is a whole number of megabytes, too coarse for frequent rotation, so the limit is
    // passed in bytes.
    detail::InitializeWithMaxBytes(config, 16 * 1024);
    constexpr int kThreads = 6;
    constexpr int kLines = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Infof("worker {} line {} {}", t, i,
                      std::string(static_cast<std::size_t>(i % 50), '<'));
            }
        });
    }
    for (auto& th : threads) th.join();
    Flush();
    // Flush comes first so that the lines are written and their rotations done; this then waits
    // for the backups to be compressed. Without it the .gz check could meet an unfinished backup.
    GetLogger().WaitForBackgroundWork();

    std::vector<fs::path> backups;
    for (auto& e : fs::directory_iterator(LogPath().parent_path())) {
        if (e.path() != LogPath()) backups.push_back(e.path());
    }
    // The sequence check reads files in this order, so backup names must sort from oldest to
    // newest. The live file is appended last as the newest.
    std::sort(backups.begin(), backups.end());
    ASSERT_GT(backups.size(), 10u);
    std::vector<std::string> files;
    for (auto& b : backups) {
        ASSERT_EQ(b.extension(), ".gz") << b;
        files.push_back(ReadGzip(b));
    }
    files.push_back(ReadFile(LogPath()));

    // The worker number is a single digit, which holds for up to ten threads. A torn or merged
    // line fails to match.
    const std::regex shape(
        R"re(\{"level":"info","msg":"worker (\d) line (\d+) ((?:\\u003c)*)","service":"tarnix-client","time":"2024-03-05T07:08:09\.045Z"\}\n)re");
    std::map<int, int> next;
    for (const std::string& content : files) {
        EXPECT_LE(content.size(), 16u * 1024);
        for (const std::string& line : Lines(content)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            int t = std::stoi(m[1]), i = std::stoi(m[2]);
            // Workers may mix freely, but a worker's own numbers must rise by one from 0, where
            // the map starts a new key. A gap, a repeat or a swap stops the test here.
            ASSERT_EQ(i, next[t]) << "worker " << t << " lines out of order or lost";
            ASSERT_EQ(m[3].length(), 6 * (i % 50));
            next[t] = i + 1;
        }
    }
    // Lines lost at the very end leave no gap for the check above, so the final count is compared
    // too.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

}  // namespace
}  // namespace tarnix::log
