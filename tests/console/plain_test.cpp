// The plain console: its line format, and the console itself over a real pipe: what each report
// writes, the order of reports made before Start, and an output that takes nothing.
#include "console/plain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "console_test_util.hpp"
#include "support/test_support.hpp"

namespace tarnix::console {
namespace {

using namespace std::chrono_literals;

// Formats one line through AppendPlainLine into an empty string. The default time is a fixed local
// 09:05:03 plus 7 ms, so the clock part of the stamp is known in advance while the date and zone
// still depend on the machine.
std::string Line(LogLevel level, std::string_view message, std::initializer_list<PlainField> fields,
                 std::chrono::system_clock::time_point at = testutil::LocalTime(9, 5, 3) + 7ms) {
    std::string out;
    AppendPlainLine(out, at, level, message, fields);
    return out;
}

// What follows the time stamp.
std::string Tail(const std::string& line) { return line.substr(line.find(' ') + 1); }

TEST(PlainLineTest, TimeStampIsLocalWithMillisecondsAndZone) {
    const std::string line = Line(LogInfo, "m", {});
    // Only the clock part can be compared digit for digit; the date and zone offset change with
    // the day and the machine's time zone, so they are matched by shape.
    EXPECT_TRUE(testing::StartsWithShape(line, "9999-99-99T09:05:03.007+99:99 INFO    m\n"))
        << line;
    // The shape covers only the start of the line, so the length rules out anything after it: 29
    // for the stamp, 1 blank, 8 for the padded level, 1 for the message and 1 for the line break
    // make 40.
    EXPECT_EQ(line.size(), 40u) << line;
}

TEST(PlainLineTest, LevelsFieldsQuotingAndEscapes) {
    struct Case {
        const char* name;
        LogLevel level;
        std::string message;
        std::string key;
        std::string value;
        std::string want;  // after the time stamp
    };
    // Level names are padded to seven columns plus a blank, so messages line up. A blank, a quote
    // or an equals sign in a value brings quotes, while control characters are written as \x and
    // two hex digits and bring none on their own. The message is escaped but never quoted. The C1
    // case is split into two literals because a hex escape would otherwise swallow the digit 2
    // that follows it.
    const Case cases[] = {
        {"plain value", LogSuccess, "Tunnel ready", "url", "http://localhost:8080",
         "SUCCESS Tunnel ready url=http://localhost:8080\n"},
        {"blank quotes", LogWarning, "Connection 1: Paused", "details", "Waiting for resume signal",
         "WARN    Connection 1: Paused details=\"Waiting for resume signal\"\n"},
        {"quote and backslash escaped inside quotes", LogError, "e", "details", R"(say "hi" \o/)",
         R"(ERROR   e details="say \"hi\" \\o/")"
         "\n"},
        {"equals sign quotes", LogInfo, "m", "details", "a=b", "INFO    m details=\"a=b\"\n"},
        {"empty value quotes", LogInfo, "m", "url", "", "INFO    m url=\"\"\n"},
        {"unknown level", static_cast<LogLevel>(9), "m", "k", "v", "-       m k=v\n"},
        {"escape sequence and line break in the message", LogInfo, "GET /\x1b[2Jx\ny", "k", "v",
         "INFO    GET /\\x1b[2Jx\\x0ay k=v\n"},
        {"control characters in a value", LogInfo, "m", "details", "a\tb\x7f",
         "INFO    m details=a\\x09b\\x7f\n"},
        {"C1 control and a byte that is not UTF-8", LogInfo,
         "\xc2\x9b"
         "2J \xff",
         "k", "v", "INFO    \\xc2\\x9b2J \\xff k=v\n"},
        {"UTF-8 text stays", LogSuccess, "⬆️ GET /café", "details", "200 | ✓",
         "SUCCESS ⬆️ GET /café details=\"200 | ✓\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tail(Line(c.level, c.message, {{c.key, c.value}})), c.want);
    }
    // Several fields keep the order they were given in, one blank between them.
    EXPECT_EQ(Tail(Line(LogInfo, "two", {{"a", "1"}, {"b", "2"}})), "INFO    two a=1 b=2\n");
}

// A pipe whose read end the test drains.
class PlainConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    void TearDown() override {
        // A test that closes an end itself sets its entry to -1, so the same number is not closed
        // a second time here.
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Reads what is there now, waiting at most `limit` for the first bytes.
    std::string ReadSome(std::chrono::milliseconds limit) {
        std::string out;
        pollfd p{fds_[0], POLLIN, 0};
        // Only the first poll waits for the limit. After the first read the timeout drops to zero,
        // so the loop takes what is already in the pipe and returns as soon as it is empty.
        int timeout = static_cast<int>(limit.count());
        char buf[65536];
        while (::poll(&p, 1, timeout) > 0) {
            const ssize_t n = ::read(fds_[0], buf, sizeof buf);
            // A closed write end also wakes poll; read then gives 0, and without this check the
            // loop would spin.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            timeout = 0;
        }
        return out;
    }

    // Index 0 is the read end that ReadSome drains, index 1 the write end handed to the console.
    int fds_[2] = {-1, -1};
};

TEST_F(PlainConsoleTest, OneLinePerEventInOrderAndNothingAfterStop) {
    PlainConsole console(fds_[1]);
    protocol::TunnelConnection record;
    record.Subdomain = "demo";
    record.Region = "eu";
    record.AuthType.value = "Basic";
    record.BasicAuthUsername = "user";
    record.BasicAuthPassword = "secret-pass";
    console.AddLog(LogInfo, "before start", "");
    console.UpdateConnectionInfo(record);
    EXPECT_EQ(ReadSome(50ms), "") << "nothing is written before Start";

    console.Start();
    // The same status twice must give one line, and Active is reported as "Tunnel ready" with the
    // address built from the record stored before Start. The timer, the client info and the
    // request have no line in the wanted list; the response has one, with 3210 us written as 3.210
    // ms.
    console.UpdateTunnelStatus("Connecting");
    console.UpdateTunnelStatus("Connecting");
    console.UpdateTunnelStatus("Active");
    console.UpdateTimerRemaining(59min);
    console.UpdateClientInfo("192.0.2.1", "eu");
    console.UpdateHTTPRequest("r1", "GET", "/a");
    console.UpdateHTTPResponse("r1", "GET", "/a", 404, 3210us);
    console.UpdateInspectURL("http://localhost:3000/console/inspect?subdomain=demo");
    console.NotifyUpdateAvailable("1700000000", {{"linux-amd64", "tarnix"}});
    console.AddLog(LogError, "Connection 1: Tunnel error", "no such tunnel");
    console.Stop();
    console.AddLog(LogInfo, "after stop", "");
    // A second Stop has to return without writing anything more.
    console.Stop();

    const std::string out = ReadSome(1s);
    std::vector<std::string> tails;
    for (const std::string& line : testutil::SplitLines(out)) {
        // Empty pieces from the split are skipped, as they carry no time stamp for Tail to cut
        // off.
        if (!line.empty()) tails.push_back(Tail(line));
    }
    const std::vector<std::string> want = {
        "INFO    before start",
        "INFO    Tunnel status status=Connecting",
        "SUCCESS Tunnel ready url=https://demo.eu.tarnix.dev",
        "WARN    GET /a status=404 duration_ms=3.210 id=r1",
        "INFO    Inspect URL url=\"http://localhost:3000/console/inspect?subdomain=demo\"",
        "INFO    Update available latest=1700000000",
        "ERROR   Connection 1: Tunnel error details=\"no such tunnel\"",
    };
    EXPECT_EQ(tails, want) << out;
    // The record's password reached the console before Start, so it must not turn up in any line,
    // the address included.
    EXPECT_EQ(out.find("secret-pass"), std::string::npos);
}

// The tunnel's thread must never wait for a reader that does not read: past the bound, lines
// are counted and dropped, and the count is written once the output takes lines again.
TEST_F(PlainConsoleTest, AnOutputThatTakesNothingNeverHoldsTheReporterUp) {
    PlainConsole console(fds_[1]);
    console.Start();
    const std::string details(200, 'x');
    const auto started = std::chrono::steady_clock::now();
    // The details alone come to 8 MB, far beyond what a pipe holds, and nobody is reading yet.
    for (int i = 0; i < 40000; ++i) console.AddLog(LogInfo, "filler", details);  // ~9.6 MB
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    std::string out;
    // The reader ends after two seconds of silence or when the write end closes. It alone touches
    // the string until the join below, so the checks on the text come after that.
    std::thread reader([&] {
        for (std::string got; !(got = ReadSome(2s)).empty();) out += got;
    });
    std::this_thread::sleep_for(300ms);  // the writer catches up with what it holds
    console.AddLog(LogInfo, "after the jam", "");
    // Stop comes before the close, so the console is finished with the descriptor by the time the
    // number is given up.
    console.Stop();
    ::close(fds_[1]);
    fds_[1] = -1;
    reader.join();
    const std::string notice = "WARN    Output fell behind dropped=";
    const std::size_t at = out.find(notice);
    ASSERT_NE(at, std::string::npos) << out.substr(out.size() - 300);
    const std::size_t dropped = std::stoul(out.substr(at + notice.size()));
    // Counts every line, the notice and the last one included, hence the 2 taken off below. With
    // 100 lines dropped, 39900 fillers are written, which gives 39902 line breaks, and 39902 - 2 +
    // 100 = 40000. A second notice would break the sum.
    const std::size_t written = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    // Every filler line is either written or counted; then the notice and the last line.
    EXPECT_EQ(written - 2 + dropped, 40000u);
    EXPECT_TRUE(out.ends_with(" INFO    after the jam\n"));
}

}  // namespace
}  // namespace tarnix::console
