/*
 * Drives a size-limited log file against a temporary directory and compares what landed on disk,
 * byte for byte. Most tests share one pattern: write lines of known length, call WaitIdle so that
 * the background compressing and pruning is finished, then read the backups and the live file back
 * as one ordered list. That order comes from sorting the file names, so the checks on naming and
 * on a frozen clock also support the checks on content. The limits are tiny, 25 to 1000 bytes, so
 * that a few lines reach them.
 */
#include "log/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log_test_util.hpp"
#include "support/test_support.hpp"

namespace tarnix::log {
namespace {

namespace fs = std::filesystem;
using testing::FixedInstant;
using testing::Lines;
using testing::Mode;
using testing::ReadFile;
using testing::ReadGzip;
using testing::ScopedZone;

// The two functions are checked as inverses: a name built from an instant must parse back to that
// instant in milliseconds, with or without the .gz of a compressed backup.
TEST(LogBackupName, NamesAndParsesRotatedFiles) {
    ScopedZone zone("UTC");
    struct Case {
        const char* path;
        const char* expected;
    };
    // The time goes in front of the last extension only, so app.tar.log keeps its ".tar" before
    // it; a path without an extension gets the time at its end.
    const Case cases[] = {
        {"/var/x/logs/tarnix-client.log", "/var/x/logs/tarnix-client-2024-03-05T07-08-09.045.log"},
        {"/var/x/app", "/var/x/app-2024-03-05T07-08-09.045"},
        {"app.tar.log", "app.tar-2024-03-05T07-08-09.045.log"},
        {"/app.log", "/app-2024-03-05T07-08-09.045.log"},
    };
    const std::int64_t fixedMillis = FixedInstant().seconds * 1000 + FixedInstant().millis;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string name = BackupName(c.path, FixedInstant());
        EXPECT_EQ(name, c.expected);
        std::string file = fs::path(name).filename();
        EXPECT_EQ(ParseBackupName(c.path, file), fixedMillis);
        EXPECT_EQ(ParseBackupName(c.path, file + ".gz"), fixedMillis);
    }
    // Each name breaks one part of the pattern: no time at all, no milliseconds, colons in the
    // time, another prefix, another extension, and month 13.
    for (const char* other :
         {"tarnix-client.log", "tarnix-client-2024-03-05T07-08-09.log",
          "tarnix-client-2024-03-05T07:08:09.045.log", "other-2024-03-05T07-08-09.045.log",
          "tarnix-client-2024-03-05T07-08-09.045.txt",
          "tarnix-client-2024-13-05T07-08-09.045.log"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(ParseBackupName("/d/tarnix-client.log", other));
    }
}

class RotatingFileTest : public ::testing::Test {
  protected:
    fs::path LogPath() const { return dir_.path() / "app.log"; }

    // The defaults are generous enough that a test which names only a size keeps every backup it
    // makes. Compression is on throughout, which Contents relies on.
    RotatingFile::Options Opts(std::uint64_t maxBytes, int maxBackups = 100, int maxAgeDays = 0) {
        return RotatingFile::Options{.path = LogPath().string(),
                                     .maxBytes = maxBytes,
                                     .maxBackups = maxBackups,
                                     .maxAgeDays = maxAgeDays,
                                     .compress = true};
    }

    // Rotated files, oldest first.
    std::vector<fs::path> Backups() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir_.path())) {
            if (e.path() != LogPath()) out.push_back(e.path());
        }
        // Directory order is unspecified. The time in a name has a fixed width and runs from year
        // to millisecond, so sorting by name sorts by age.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Contents of every rotated file (decompressed) and then the live file, in order.
    std::vector<std::string> Contents() const {
        std::vector<std::string> out;
        for (auto& b : Backups()) out.push_back(ReadGzip(b));
        out.push_back(ReadFile(LogPath()));
        return out;
    }

    static std::string NumberedLine(int i, std::size_t len) {
        std::string line = fmt::format("line {:04}", i);
        line.resize(len - 1, '.');
        return line + "\n";
    }

    tarnix::testing::TempDir dir_;
};

TEST_F(RotatingFileTest, RotatesAtLineBoundariesAndCompressesBackups) {
    // 25-byte lines and a 100-byte maximum: a file may reach the maximum exactly (4 lines),
    // the fifth line starts a new file.
    std::vector<std::string> lines;
    {
        RotatingFile file(Opts(100));
        for (int i = 0; i < 10; ++i) {
            lines.push_back(NumberedLine(i, 25));
            ASSERT_TRUE(file.Write(lines.back())) << i;
        }
        file.WaitIdle();
    }
    const std::regex backupName(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)");
    auto backups = Backups();
    ASSERT_EQ(backups.size(), 2u);
    for (auto& b : backups) {
        EXPECT_TRUE(std::regex_match(b.filename().string(), backupName)) << b;
        EXPECT_EQ(Mode(b), 0600u) << b;
    }
    EXPECT_EQ(Mode(LogPath()), 0600u);
    auto contents = Contents();
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0], lines[0] + lines[1] + lines[2] + lines[3]);
    EXPECT_EQ(contents[1], lines[4] + lines[5] + lines[6] + lines[7]);
    EXPECT_EQ(contents[2], lines[8] + lines[9]);
}

// The nice value of this process's thread called `name`, or nothing when there is none.
std::optional<int> NiceOfThread(std::string_view name) {
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = ReadFile(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        // The 19th field of stat; the command (2nd) is in parentheses and may hold blanks.
        const std::string stat = ReadFile(task.path() / "stat");
        // Searching for the last parenthesis copes with a command that contains one itself. Adding
        // 2 skips it and the blank, so the next word is field 3.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // Each pass overwrites `field`, so after fields 3 to 19 it holds the nice value.
        for (int i = 3; i <= 19 && rest >> field; ++i) {
        }
        return std::stoi(field);
    }
    return std::nullopt;
}

// The fifth line passes 100 bytes and causes the one rotation that gives the mill thread work. The
// thread is looked up while `file` is still alive; a missing one yields nothing and so fails the
// comparison.
TEST_F(RotatingFileTest, BackupsAreMilledAtTheLowestPriority) {
    RotatingFile file(Opts(100));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(file.Write(NumberedLine(i, 25)));
    file.WaitIdle();
    ASSERT_EQ(Backups().size(), 1u);
    EXPECT_EQ(NiceOfThread("log-mill"), std::optional<int>(RotatingFile::kMillNice));
    // On Linux the nice value belongs to a thread, so lowering the worker's must not touch this
    // one. The check expects the test to be started at nice 0.
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0) << "the caller's own priority stays";
}

TEST_F(RotatingFileTest, BatchedLinesSplitExactlyAsSingleWrites) {
    // Lines of mixed length written as one batch must land in the same files as the same lines
    // written one by one.
    std::string data;
    std::vector<std::size_t> lens;
    std::vector<std::string> expectedFiles(1);
    std::size_t size = 0;
    for (int i = 0; i < 40; ++i) {
        std::string line = NumberedLine(i, 12 + static_cast<std::size_t>(i * 7 % 30));
        // The expected split is worked out independently: the first four lines take 12 + 19 + 26 +
        // 33 = 90 bytes, and the fifth, with 40, would make 130, so it opens the second file.
        if (size + line.size() > 100) {
            expectedFiles.emplace_back();
            size = 0;
        }
        expectedFiles.back() += line;
        size += line.size();
        data += line;
        lens.push_back(line.size());
    }
    {
        RotatingFile file(Opts(100));
        file.WriteLines(data, lens);
        file.WaitIdle();
    }
    EXPECT_EQ(Contents(), expectedFiles);
}

TEST_F(RotatingFileTest, OversizeLineIsRefusedAndReported) {
    RotatingFile file(Opts(100));
    auto refused = file.Write(std::string(150, 'x'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "write length 150 exceeds maximum file size 100");

    const std::string a = NumberedLine(1, 20), b = NumberedLine(2, 20);
    // One byte over the maximum and placed between two lines that fit, so the batch has to go on
    // after the refusal.
    const std::string big(101, 'y');
    const std::string data = a + big + b;
    const std::size_t lens[] = {a.size(), big.size(), b.size()};
    ::testing::internal::CaptureStderr();
    file.WriteLines(data, lens);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to write to log, write length 101 exceeds maximum file size 100\n");
    file.WaitIdle();
    EXPECT_EQ(ReadFile(LogPath()), a + b);
    EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
    // A clock that stands still: every rotation falls in one millisecond, so names freed by
    // pruning must not be handed out again.
    SetClockForTesting([] { return Instant{1'700'000'000, 5}; });
    // The destructor puts the clock back even when an ASSERT leaves the test early; later tests in
    // the same process would otherwise keep the frozen time.
    struct RestoreClock {
        ~RestoreClock() { SetClockForTesting(nullptr); }
    } restore;
    std::vector<std::string> lines;
    {
        RotatingFile file(Opts(50, /*maxBackups=*/2));
        for (int i = 0; i < 12; ++i) {
            lines.push_back(NumberedLine(i, 25));
            ASSERT_TRUE(file.Write(lines.back()));
            file.WaitIdle();  // each rotation's pruning sees the backups made so far
        }
    }
    auto contents = Contents();
    // Twelve lines at two per file make six files. The live one does not count towards maxBackups,
    // so the two backups before it stay and the first three are gone.
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0], lines[6] + lines[7]);
    EXPECT_EQ(contents[1], lines[8] + lines[9]);
    EXPECT_EQ(contents[2], lines[10] + lines[11]);
}

TEST_F(RotatingFileTest, DeletesExpiredBackupsAndTidiesLeftoversAtStart) {
    // Left by earlier runs: two expired backups, a recent uncompressed one, and unrelated files.
    const fs::path oldGz = dir_.path() / "app-2001-01-01T00-00-00.000.log.gz";
    const fs::path oldPlain = dir_.path() / "app-2001-01-02T00-00-00.000.log";
    const std::string recentName = fs::path(BackupName(LogPath().string(), Now())).filename();
    const fs::path recent = dir_.path() / recentName;
    const fs::path unrelated = dir_.path() / "other-2001-01-01T00-00-00.000.log";
    const fs::path notes = dir_.path() / "notes.txt";
    for (const auto& p : {oldGz, oldPlain, recent, unrelated, notes}) std::ofstream(p) << "old\n";

    {
        RotatingFile file(Opts(1000, /*maxBackups=*/7, /*maxAgeDays=*/7));
        // Six bytes rotate nothing, so the changes in the directory come from the tidying at
        // start. Three backups are under the limit of 7, which leaves age as the only reason to
        // delete.
        ASSERT_TRUE(file.Write("first\n"));
        file.WaitIdle();
    }
    EXPECT_FALSE(fs::exists(oldGz));
    EXPECT_FALSE(fs::exists(oldPlain));
    EXPECT_FALSE(fs::exists(recent));
    EXPECT_EQ(ReadGzip(fs::path(recent.string() + ".gz")), "old\n");
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_EQ(ReadFile(LogPath()), "first\n");
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileUntilItIsFull) {
    std::ofstream(LogPath()) << std::string(79, 'o') << "\n";
    {
        RotatingFile file(Opts(100));
        ASSERT_TRUE(file.Write(NumberedLine(1, 20)));  // 80 + 20: still fits
        ASSERT_TRUE(file.Write(NumberedLine(2, 20)));  // would pass 100: rotate
        file.WaitIdle();
    }
    auto contents = Contents();
    // The 80 bytes found at opening count towards the maximum, and they move into the backup
    // together with the line appended to them.
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(contents[0], std::string(79, 'o') + "\n" + NumberedLine(1, 20));
    EXPECT_EQ(contents[1], NumberedLine(2, 20));
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
    // A frozen clock makes every rotation fall in the same millisecond.
    testing::ScopedFixedClock frozen;
    std::vector<std::string> lines;
    {
        RotatingFile file(Opts(25));
        for (int i = 0; i < 6; ++i) {
            lines.push_back(NumberedLine(i, 25));
            ASSERT_TRUE(file.Write(lines.back()));
        }
        file.WaitIdle();
    }
    auto contents = Contents();
    ASSERT_EQ(contents.size(), 6u);
    // Comparing by position also shows that names made in the same millisecond sort in the order
    // they were made.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(contents[i], lines[i]) << i;
}

}  // namespace
}  // namespace tarnix::log
