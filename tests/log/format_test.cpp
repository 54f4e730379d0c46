/*
 * Checks log lines byte for byte, as JSON and as coloured text, along with the pieces they are
 * made of: escaping, quoting, time stamps, the choice of clock and level words. Most tests are
 * tables; the rows for whole lines go through Format, which uses a new buffer and a new TimeCache
 * for each line. The time cache tests instead keep one cache over several calls of AppendJson and
 * AppendText, since they look for stale state. Stamps depend on the process's time zone, so a
 * ScopedZone has to be in place before a line is formatted.
 */
#include "log/format.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/json_escape.hpp"
#include "log_test_util.hpp"

namespace tarnix::log {
namespace {

using testing::FixedInstant;
using testing::ScopedZone;

// The length of a JSON stamp depends on the zone: with "Z" it takes 24 characters, with "+05:30"
// 29. The buffer therefore grows by the maximum and is cut back to the end that PutJson returns.
// The write position is taken from data() after the resize, because growing may move the storage.
void AppendJson(TimeCache& clock, fmt::memory_buffer& out, Instant t) {
    const std::size_t base = out.size();
    out.resize(base + TimeCache::kJsonStampMax);
    char* end = clock.PutJson(out.data() + base, t);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

// A text stamp has a fixed size, so unlike in AppendJson nothing is cut off afterwards.
void AppendText(TimeCache& clock, fmt::memory_buffer& out, Instant t) {
    const std::size_t base = out.size();
    out.resize(base + TimeCache::kTextStampSize);
    clock.PutText(out.data() + base, t);
}

// The new TimeCache keeps rows independent: no second or zone from an earlier row can hide a
// mistake in this one.
std::string Format(LineFormat format, Level level, Instant t, std::string_view message,
                   const std::vector<Field>& fields) {
    fmt::memory_buffer out;
    TimeCache clock;
    FormatLine(out, clock, format, level, t, message, fields);
    return fmt::to_string(out);
}

// Fields only view their texts, so these have to outlive the vector; string literals do.
const std::vector<Field> kService = {{"service", "tarnix-client"}};

TEST(LogFormat, JsonLines) {
    struct Case {
        const char* name;
        const char* zone;
        Level level;
        std::string message;
        std::vector<Field> fields;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"utc zone is Z, keys sorted", "UTC", Level::Info, "hello", kService,
         R"({"level":"info","msg":"hello","service":"tarnix-client","time":"2024-03-05T07:08:09.045Z"})"
         "\n"},
        {"error field sorts first",
         "UTC",
         Level::Error,
         "failed",
         {{"error", "boom"}, kService[0]},
         R"({"error":"boom","level":"error","msg":"failed","service":"tarnix-client","time":"2024-03-05T07:08:09.045Z"})"
         "\n"},
        {"positive zone with minutes", "IST-5:30", Level::Warning, "w", kService,
         R"({"level":"warning","msg":"w","service":"tarnix-client","time":"2024-03-05T12:38:09.045+05:30"})"
         "\n"},
        {"negative zone", "<-03>3", Level::Debug, "d", kService,
         R"({"level":"debug","msg":"d","service":"tarnix-client","time":"2024-03-05T04:08:09.045-03:00"})"
         "\n"},
        {"html characters, quotes, controls escaped",
         "UTC",
         Level::Info,
         "a <b> & \"c\" \\ \n\t\r\x01",
         {{"error", "x<y"}},
         R"({"error":"x\u003cy","level":"info","msg":"a \u003cb\u003e \u0026 \"c\" \\ \n\t\r\u0001","time":"2024-03-05T07:08:09.045Z"})"
         "\n"},
        {"trailing newline kept, no fields",
         "UTC",
         Level::Fatal,
         "bye\n",
         {},
         R"({"level":"fatal","msg":"bye\n","time":"2024-03-05T07:08:09.045Z"})"
         "\n"},
        {"panic level",
         "UTC",
         Level::Panic,
         "p",
         {},
         R"({"level":"panic","msg":"p","time":"2024-03-05T07:08:09.045Z"})"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before Format runs, because the stamp is worked out in the zone that is current at
        // that moment.
        ScopedZone zone(c.zone);
        EXPECT_EQ(Format(LineFormat::Json, c.level, FixedInstant(), c.message, c.fields),
                  c.expected);
    }
}

TEST(LogFormat, JsonStringEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"utf-8 kept", "caf\xc3\xa9 \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xf0\x9f\x93\xa6"},
        {"invalid utf-8 replaced",
         "a\xff"
         "b\xc3",
         "a\\ufffdb\\ufffd"},
        {"overlong sequence replaced", "\xc0\xaf", "\\ufffd\\ufffd"},
        {"line separators escaped", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"delete kept, other controls as \\u00XX", std::string("\x7f\x1f\0", 3),
         "\x7f\\u001f\\u0000"},
        {"backspace and form feed", "\b\f", "\\b\\f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fmt::memory_buffer out;
        // Appends the escaped text alone; the surrounding quotes are not part of the result.
        base::AppendJsonEscaped(out, c.in, base::JsonControls::Short);
        EXPECT_EQ(fmt::to_string(out), c.expected);
    }
}

// A logger renders its fixed fields once and writes the rest around them: the line must be the
// one FormatLine writes, and fields that sort elsewhere must not take that path.
TEST(LogFormat, PreparedLinesMatchTheGeneralOnes) {
    ScopedZone zone("UTC");
    // The second name needs escaping in JSON and quoting in text, which the prepared parts must
    // already contain; the empty one must still yield a complete field.
    const std::vector<std::string> services = {"tarnix-client", "a \"quoted\" <name>", ""};
    const std::vector<std::string> messages = {
        "",
        "plain",
        "\xf0\x9f\x93\xa6 Body size: 79 bytes",
        "a <b> & \"c\" \\ \n\x01 \xff tail of more than sixteen bytes",
        "ends in a newline\n",
        std::string(60, 'x')};
    for (const std::string& service : services) {
        const std::vector<Field> fields = {{"service", service}};
        const std::optional<std::string> tail = JsonTailAfterMessage(fields);
        // Fatal, because the loop below dereferences tail.
        ASSERT_TRUE(tail.has_value());
        const TextLineParts parts = TextLinePartsFor(fields);
        for (const std::string& message : messages) {
            // Neither tail nor parts was given a level, so one prepared set has to serve them all,
            // including the text colour that changes with the level.
            for (Level level : {Level::Error, Level::Warning, Level::Info, Level::Debug}) {
                SCOPED_TRACE(service + " / " + message);
                fmt::memory_buffer out;
                TimeCache clock;
                FormatJsonLine(out, clock, level, FixedInstant(), message, *tail);
                EXPECT_EQ(fmt::to_string(out),
                          Format(LineFormat::Json, level, FixedInstant(), message, fields));
                // Only the buffer is emptied. The clock goes on to the text line, so a stamp
                // cached for JSON must also be right there.
                out.clear();
                FormatTextLine(out, clock, parts, level, FixedInstant(), message);
                EXPECT_EQ(fmt::to_string(out),
                          Format(LineFormat::Text, level, FixedInstant(), message, fields));
            }
        }
    }
    // JSON keys are sorted, and "service" falls between "msg" and "time", so it can be rendered
    // ahead as part of the tail. "error" belongs before "level" and "zone" after "time"; for these
    // the function returns no value and the general path has to be used.
    EXPECT_FALSE(
        JsonTailAfterMessage(std::vector<Field>{{"error", "e"}, {"service", "s"}}).has_value());
    EXPECT_FALSE(JsonTailAfterMessage(std::vector<Field>{{"zone", "z"}}).has_value());
}

// The escaper scans sixteen bytes at a time: every character that needs escaping must be found
// at every position of a block and across block boundaries, and a safe byte must never be.
TEST(LogFormat, JsonEscapesFoundAtEveryPosition) {
    struct Special {
        std::string in;
        std::string out;
    };
    // The row for c3 a9 is the counterexample: a valid character of two bytes that comes out
    // unchanged.
    const std::vector<Special> specials = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"<", "\\u003c"},
        {">", "\\u003e"},
        {"&", "\\u0026"},
        {"\n", "\\n"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xff", "\\ufffd"},
        {"\xe2\x80\xa8", "\\u2028"},
    };
    // Holds the printable ASCII characters that need no escape, plus delete; the quote, the
    // backslash, "<", ">" and "&" are left out. The string is 65 bytes long, one more than four
    // blocks of sixteen, so each repetition shifts every character by one position within its
    // block.
    const std::string safe = "abcdefghijklmnopqrstuvwxyz0123456789 !#$%'()*+,-./:;=?@[]^_`{|}~\x7f";
    for (const Special& sp : specials) {
        // Offsets 0 to 40 cover every position in the first two blocks and reach into the third.
        for (std::size_t at = 0; at <= 40; ++at) {
            SCOPED_TRACE(::testing::Message() << "escape of " << sp.out << " at " << at);
            const std::string before = safe.substr(0, at);
            // The start moves with the offset so that different bytes follow the special one. It
            // is at most 6, and 6 + 21 = 27 stays within the 65 bytes, so the tail always has its
            // full length.
            const std::string after = safe.substr(at % 7, 21);
            fmt::memory_buffer out;
            base::AppendJsonEscaped(out, before + sp.in + after, base::JsonControls::Short);
            EXPECT_EQ(fmt::to_string(out), before + sp.out + after);
            // The quick check must say yes exactly when escaping changes nothing, which among
            // these rows holds only for c3 a9.
            EXPECT_EQ(base::JsonTakesAsIs(before + sp.in + after), sp.in == sp.out);
        }
    }
    fmt::memory_buffer out;
    base::AppendJsonEscaped(out, safe + safe, base::JsonControls::Short);
    // Guards against the opposite mistake, a safe byte being taken for one that needs escaping.
    EXPECT_EQ(fmt::to_string(out), safe + safe);
    EXPECT_TRUE(base::JsonTakesAsIs(safe + safe + safe));

    // Characters of several bytes beside what must be escaped, within one 16-byte block and
    // across blocks, as the log's own lines have them (a mark, then text).
    const std::pair<std::string, bool> mixed[] = {
        {"\xf0\x9f\x93\x8b   Accept: */*", true},
        {"\xe2\x8f\xb1\xef\xb8\x8f  Executing request to local server...", true},
        {"\xc3\xa9t\xc3\xa9 \"quoted\"", false},
        {"\xf0\x9f\x93\x8b a\xc3\xa9"
         "b\xc3\xa9"
         "c\xc3\xa9"
         "d\xc3\xa9"
         "e\xc3\xa9"
         "f<",
         false},
        {"0123456789abcd\xc3\xa9\n", false},
        {"0123456789abcde\xc3\xa9xyz", true},
        {"0123456789abcde\xc3", false},
        {"ab\"cdefghijklmnop\xc3\xa9", false},
        {"\xf0\x9f\x93 truncated mark", false},
        {"\xf0\x9f\x93\x8b\xe2\x80\xa9 after a mark", false},
    };
    // In the row "0123456789abcde" followed by c3 a9, the fifteen plain bytes put c3 at index 15,
    // the last of the first block, and a9 at index 16, the first of the next. The character is
    // valid and must pass; the row that ends right after c3 must not.
    for (const auto& [text, asIs] : mixed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base::JsonTakesAsIs(text), asIs);
        fmt::memory_buffer escaped;
        base::AppendJsonEscaped(escaped, text, base::JsonControls::Short);
        // Ties the quick check to the escaper: a text reported as fit to copy must come out
        // identical, and any other must come out changed.
        EXPECT_EQ(fmt::to_string(escaped) == text, asIs);
    }
}

// The count is the number of spaces to add, not the final width.
std::string Pad(std::string s, std::size_t chars) { return s + std::string(chars, ' '); }

TEST(LogFormat, TextLines) {
    ScopedZone zone("UTC");
    struct Case {
        const char* name;
        Level level;
        std::string message;
        std::vector<Field> fields;
        std::string expected;
    };
    // Text stamps carry no fraction, so the 45 milliseconds of FixedInstant() do not show.
    const std::string stamp = "[2024-03-05 07:08:09] ";
    const std::string blanks(300, ' ');  // fields only view their texts
    // The level word is filled up to seven characters, the length of WARNING, and the message to
    // 44: "hello" has 5 and gets 39 spaces. The width counts characters, so a four-byte mark
    // followed by " box" is 5 as well, while each invalid byte counts as one. A message of 50 is
    // neither padded nor cut. One space always follows the message, and each field brings a space
    // of its own in front, which makes two before the first field.
    const std::vector<Case> cases = {
        {"info, bare field", Level::Info, "hello", kService,
         "\x1b[36mINFO   \x1b[0m" + stamp + Pad("hello", 39) + " " +
             " \x1b[36mservice\x1b[0m=tarnix-client\n"},
        {"warning, quoted error field before service",
         Level::Warning,
         "lost",
         {{"error", "dial tcp: \"x\""}, kService[0]},
         "\x1b[33mWARNING\x1b[0m" + stamp + Pad("lost", 40) + " " +
             " \x1b[33merror\x1b[0m=\"dial tcp: \\\"x\\\"\" "
             "\x1b[33mservice\x1b[0m=tarnix-client\n"},
        {"debug colour", Level::Debug, "d", kService,
         "\x1b[37mDEBUG  \x1b[0m" + stamp + Pad("d", 43) + " " +
             " \x1b[37mservice\x1b[0m=tarnix-client\n"},
        {"error colour",
         Level::Error,
         "e",
         {},
         "\x1b[31mERROR  \x1b[0m" + stamp + Pad("e", 43) + " \n"},
        {"fatal colour",
         Level::Fatal,
         "f",
         {},
         "\x1b[31mFATAL  \x1b[0m" + stamp + Pad("f", 43) + " \n"},
        {"panic colour",
         Level::Panic,
         "p",
         {},
         "\x1b[31mPANIC  \x1b[0m" + stamp + Pad("p", 43) + " \n"},
        {"one trailing newline dropped",
         Level::Info,
         "two\n\n",
         {},
         "\x1b[36mINFO   \x1b[0m" + stamp + Pad("two\n", 40) + " \n"},
        {"padding counts characters, not bytes",
         Level::Info,
         "\xf0\x9f\x93\xa6 box",
         {},
         "\x1b[36mINFO   \x1b[0m" + stamp + Pad("\xf0\x9f\x93\xa6 box", 39) + " \n"},
        {"padding counts past a block of plain bytes",
         Level::Info,
         "0123456789abcdefghij\xf0\x9f\x93\xa6 end",
         {},
         "\x1b[36mINFO   \x1b[0m" + stamp + Pad("0123456789abcdefghij\xf0\x9f\x93\xa6 end", 19) +
             " \n"},
        {"each invalid byte counts as one character",
         Level::Info,
         "ab\xff\x80"
         "cd",
         {},
         "\x1b[36mINFO   \x1b[0m" + stamp +
             Pad("ab\xff\x80"
                 "cd",
                 38) +
             " \n"},
        {"long quoted value then a bare one",
         Level::Error,
         "m",
         {{"error", blanks}, kService[0]},
         "\x1b[31mERROR  \x1b[0m" + stamp + Pad("m", 43) + "  \x1b[31merror\x1b[0m=\"" +
             std::string(300, ' ') + "\" \x1b[31mservice\x1b[0m=tarnix-client\n"},
        {"long message not padded",
         Level::Info,
         std::string(50, 'm'),
         {},
         "\x1b[36mINFO   \x1b[0m" + stamp + std::string(50, 'm') + " \n"},
        {"empty value written bare",
         Level::Info,
         "m",
         {{"error", ""}},
         "\x1b[36mINFO   \x1b[0m" + stamp + Pad("m", 43) + "  \x1b[36merror\x1b[0m=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Format(LineFormat::Text, c.level, FixedInstant(), c.message, c.fields),
                  c.expected);
    }
}

TEST(LogFormat, TextValueQuoting) {
    struct Case {
        std::string in;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"tarnix-client", "tarnix-client"},
        {"a/b@c^d+e_f.g-h09", "a/b@c^d+e_f.g-h09"},
        {"two words", "\"two words\""},
        {"k=v", "\"k=v\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"bad\xff", "\"bad\\xff\""},
        {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
        {"priv\xf3\xb0\x80\x80", "\"priv\\U000f0000\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        fmt::memory_buffer out;
        // AppendQuoted is not asked to decide whether quotes are needed; the caller has to ask
        // NeedsQuoting first and copy the value unchanged otherwise.
        if (NeedsQuoting(c.in)) {
            AppendQuoted(out, c.in);
        } else {
            out.append(c.in.data(), c.in.data() + c.in.size());
        }
        EXPECT_EQ(fmt::to_string(out), c.expected);
    }
}

TEST(LogFormat, TimeCacheFollowsTheClockAcrossSecondsAndDays) {
    // One cache reused for consecutive lines must not keep a stale second or date.
    ScopedZone zone("UTC");
    fmt::memory_buffer out;
    TimeCache clock;
    // This is the last second of 2024 in UTC, so the next one changes every part of the date and
    // time at once and a stale part would show.
    AppendJson(clock, out, Instant{1735689599, 999});
    out.push_back('|');
    AppendJson(clock, out, Instant{1735689600, 0});
    out.push_back('|');
    AppendText(clock, out, Instant{1735689600, 7});
    out.push_back('|');
    // The same second as before with other milliseconds: the fraction has to come from the
    // instant, not from the cache, and 7 is written as 007.
    AppendJson(clock, out, Instant{1735689600, 7});
    EXPECT_EQ(fmt::to_string(out),
              "2024-12-31T23:59:59.999Z|2025-01-01T00:00:00.000Z|2025-01-01 00:00:00|"
              "2025-01-01T00:00:00.007Z");
}

TEST(LogFormat, TimeCacheFollowsAZoneChange) {
    fmt::memory_buffer out;
    TimeCache clock;
    {
        ScopedZone zone("UTC");
        AppendJson(clock, out, FixedInstant());
    }
    out.push_back('|');
    {
        ScopedZone zone("IST-5:30");
        // The instant is the same as in the first call, so a cache that compared only the second
        // would repeat the UTC stamp. Both the local time and the offset have to change.
        AppendJson(clock, out, FixedInstant());
    }
    EXPECT_EQ(fmt::to_string(out), "2024-03-05T07:08:09.045Z|2024-03-05T12:38:09.045+05:30");
}

TEST(LogFormat, CoarseSecondHoldsOnlyWhenTheLagCannotCrossIntoTheNextSecond) {
    struct Case {
        const char* name;
        std::int64_t nanos, lag;
        bool holds;
    };
    // The second holds while nanos + lag stays below 1000000000. 991999999 + 8000000 is 999999999
    // and still holds; one nanosecond more reaches the next second exactly and does not. Without a
    // lag even the last nanosecond holds.
    const Case cases[] = {
        {"start of a second", 0, 8000000, true},
        {"middle", 500000000, 8000000, true},
        {"just more than the lag left", 991999999, 8000000, true},
        {"exactly the lag left: the true time may be the next second", 992000000, 8000000, false},
        {"last nanosecond", 999999999, 8000000, false},
        {"no lag", 999999999, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoarseSecondHolds(c.nanos, c.lag), c.holds);
    }
}

// Against the precise clock read just before and just after, across at least one change of
// second: a coarse reading trusted near the end of a second would give the second before.
TEST(LogFormat, SecondClockAgreesWithThePreciseClockAcrossSecondBoundaries) {
    auto precise = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<std::int64_t>(ts.tv_sec);
    };
    const std::int64_t first = precise();
    std::int64_t before = first;
    // Runs until the precise clock is two seconds past the first reading. That reading dropped its
    // fraction, so the loop lasts between one and two seconds and passes two changes of second.
    while (before < first + 2) {
        before = precise();
        const std::int64_t got = NowToTheSecond().seconds;
        const std::int64_t after = precise();
        // Both bounds are usually the same second, which leaves a single right answer. When the
        // second changes between the two readings, either value is accepted. The assertion is
        // fatal, so a wrong clock is reported once and not on every turn of the loop.
        ASSERT_LE(before, got);
        ASSERT_LE(got, after);
    }
}

TEST(LogFormat, ThresholdWords) {
    struct Case {
        const char* word;
        Level expected;
    };
    // Case does not matter, and "warn" is accepted beside "warning". The whole word has to match:
    // "warnings" is not taken as a warning but falls back to Info, like the empty word and other
    // unknown ones.
    const Case cases[] = {
        {"panic", Level::Panic},
        {"FATAL", Level::Fatal},
        {"Error", Level::Error},
        {"warn", Level::Warning},
        {"Warn", Level::Warning},
        {"WARNING", Level::Warning},
        {"info", Level::Info},
        {"DeBuG", Level::Debug},
        {"", Level::Info},
        {"trace", Level::Info},
        {"verbose", Level::Info},
        {"warnings", Level::Info},
        {"a very long unknown level word", Level::Info},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ParseLevel(c.word), c.expected);
    }
}

}  // namespace
}  // namespace tarnix::log
