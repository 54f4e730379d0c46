/*
 * Pins down the text forms the inspector reads and writes: the JSON of a feed record, its
 * timestamp, the incoming replay payload, the answer to a replay, and the comparison of secrets.
 * The tests call free functions directly, with no server or event loop. Encoded text is compared
 * whole where its exact bytes matter, and parsed back with Boost.JSON where keys or one value
 * matter. The timestamp test changes process-wide state, the TZ variable, which a guard object
 * restores after each case.
 */
#include "inspect/record.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace tarnix::inspect {
namespace {

using protocol::HeaderMap;

// A Boost.JSON object keeps insertion order, so the keys come back in the order they were written
// and comparing the vectors checks order as well as presence. Text that is not a JSON object
// throws, which gtest reports as a failure.
std::vector<std::string> Keys(const std::string& encoded) {
    std::vector<std::string> keys;
    const boost::json::value parsed = boost::json::parse(encoded);
    for (const auto& kv : parsed.as_object()) keys.emplace_back(kv.key());
    return keys;
}

// Which keys each kind of record carries, in order, and which it leaves out when empty.
TEST(InspectRecord, KeysPerType) {
    // The records below hold the address of a header map, so the maps are declared before the
    // table and outlive it.
    const HeaderMap headers = {{"X-A", std::vector<std::string>{"1", "2"}},
                               {"Accept", std::string("*/*")}};
    // An empty map behind a valid pointer; the 204 case leaves the pointer unset instead. Both
    // must drop the "headers" key.
    const HeaderMap none;
    struct Case {
        std::string name;
        InspectMessage message;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"full request",
         {.Type = "http_request",
          .ID = "r1",
          .Timestamp = "t",
          .Method = "POST",
          .Path = "/a?b=1",
          .Headers = &headers,
          .Body = "hi",
          .BodySize = 2},
         {"type", "id", "timestamp", "method", "path", "headers", "body", "bodySize"}},
        {"request with empty body and no headers has no body, bodySize or headers",
         {.Type = "http_request",
          .ID = "r1",
          .Timestamp = "t",
          .Method = "GET",
          .Path = "/",
          .Headers = &none},
         {"type", "id", "timestamp", "method", "path"}},
        {"response has status and no method or path",
         {.Type = "http_response",
          .ID = "r1",
          .Timestamp = "t",
          .Headers = &headers,
          .Body = "ok",
          .BodySize = 2,
          .Status = 200},
         {"type", "id", "timestamp", "headers", "body", "bodySize", "status"}},
        {"response with empty body keeps status",
         {.Type = "http_response", .ID = "r1", .Timestamp = "t", .Status = 204},
         {"type", "id", "timestamp", "status"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Keys(EncodeInspectMessage(c.message)), c.keys);
    }
}

TEST(InspectRecord, ValuesAndHeaderForms) {
    // The three forms a header value can take: one text, a list of texts, and a raw JSON value.
    // The last must come out as it went in, so 3 stays a number.
    const HeaderMap headers = {{"A", std::string("x")},
                               {"B", std::vector<std::string>{"1", "2"}},
                               {"C", boost::json::parse(R"(["j",3])")}};
    const std::string encoded = EncodeInspectMessage({.Type = "http_response",
                                                      .ID = "r9",
                                                      .Timestamp = "T",
                                                      .Headers = &headers,
                                                      .Body = "b\"\n",
                                                      .BodySize = 3,
                                                      .Status = 404});
    // Comparing the whole text fixes key order, escaping and the absence of spaces. The body is
    // three bytes (b, quote, newline), hence bodySize 3, although its escaped form takes five
    // characters.
    EXPECT_EQ(
        encoded,
        R"({"type":"http_response","id":"r9","timestamp":"T","headers":{"A":"x","B":["1","2"],)"
        R"("C":["j",3]},"body":"b\"\n","bodySize":3,"status":404})");
}

// A body cut inside a multi-byte character, and stray bytes, become U+FFFD per byte.
TEST(InspectRecord, InvalidUtf8BecomesReplacementCharacter) {
    // E2 82 AC is a complete character and passes unchanged. FF can't occur in UTF-8, and the
    // closing E2 82 lacks its third byte, so one replacement (EF BF BD) is expected for FF and two
    // for the tail.
    const std::string body = "ok \xe2\x82\xac \xff end \xe2\x82";
    const auto parsed = boost::json::parse(
        EncodeInspectMessage({.Type = "http_request", .ID = "i", .Timestamp = "t", .Body = body}));
    EXPECT_EQ(std::string(parsed.at("body").as_string()),
              "ok \xe2\x82\xac \xef\xbf\xbd end \xef\xbf\xbd\xef\xbf\xbd");
}

// Sets the time zone of the whole process for one scope. No other thread may read the environment
// meanwhile, because setenv is not synchronised with getenv.
class ScopedZone {
  public:
    explicit ScopedZone(const char* tz) {
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive the change.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // An unset TZ means the system's zone, an empty one does not, so a missing variable is put
    // back by unsetting it. tzset makes the C library take up the change.
    ~ScopedZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

// One instant in three zones: 07:08:09 UTC is 12:38:09 at +05:30 and 02:08:09 at -05:00. The
// fraction is nine digits of nanoseconds without trailing zeros: 45000000 gives .045, 500000000
// gives .5, and 0 drops the point too.
TEST(InspectRecord, TimestampIsRfc3339LocalWithTrimmedFraction) {
    struct Case {
        const char* zone;
        std::timespec t;
        std::string want;
    };
    // 2024-03-05 07:08:09 UTC
    const std::vector<Case> cases = {
        {"UTC", {1709622489, 0}, "2024-03-05T07:08:09Z"},
        {"UTC", {1709622489, 45000000}, "2024-03-05T07:08:09.045Z"},
        {"UTC", {1709622489, 123456789}, "2024-03-05T07:08:09.123456789Z"},
        {"UTC", {1709622489, 1}, "2024-03-05T07:08:09.000000001Z"},
        {"Asia/Kolkata", {1709622489, 500000000}, "2024-03-05T12:38:09.5+05:30"},
        {"America/New_York", {1709622489, 0}, "2024-03-05T02:08:09-05:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Must live until FormatTimestamp has returned; the end of the iteration then restores the
        // zone for the next case.
        ScopedZone zone(c.zone);
        EXPECT_EQ(FormatTimestamp(c.t), c.want);
    }
}

TEST(ReplayPayload, Decoding) {
    struct Case {
        std::string name;
        std::string body;
        bool ok;
        // The defaults let refused cases stop after `ok`: the loop moves on before it reads these
        // fields.
        std::string method{}, path{}, payloadBody{};
        std::size_t headers = 0;
    };
    const std::vector<Case> cases = {
        {"all fields", R"({"method":"PUT","path":"/x?y=1","headers":{"A":"1"},"body":"hi"})", true,
         "PUT", "/x?y=1", "hi", 1},
        {"keys in any letter case",
         R"({"METHOD":"GET","Path":"/p","HeAdErS":{"a":"b"},"BODY":"z"})", true, "GET", "/p", "z",
         1},
        {"unknown keys ignored, body missing", R"({"method":"GET","path":"/","extra":[1,2]})", true,
         "GET", "/", ""},
        {"null fields leave them empty", R"({"method":null,"headers":null})", true, "", "", ""},
        {"non-text header values are kept for the feed", R"({"headers":{"A":["1"],"B":2,"C":"c"}})",
         true, "", "", "", 3},
        {"what follows the first value is not read", R"({"method":"GET"} trailing)", true, "GET",
         "", ""},
        {"empty body", "", false},
        {"blank body", "  \n", false},
        {"malformed", R"({"method":)", false},
        {"not an object", R"([1])", false},
        {"method of the wrong type", R"({"method":1})", false},
        {"headers of the wrong type", R"({"headers":"A: 1"})", false},
        {"body of the wrong type", R"({"body":{"a":1}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = DecodeReplayPayload(c.body);
        // An ASSERT, because on a mismatch the lines below would read a value or an error that the
        // result does not hold.
        ASSERT_EQ(decoded.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(decoded.error().message().empty());
            continue;
        }
        EXPECT_EQ(decoded->Method, c.method);
        EXPECT_EQ(decoded->Path, c.path);
        EXPECT_EQ(decoded->Body, c.payloadBody);
        EXPECT_EQ(decoded->Headers.size(), c.headers);
    }
    // The count in the table does not show which form a value was kept in: text must land in the
    // string alternative, a list in another one.
    auto mixed = DecodeReplayPayload(R"({"headers":{"A":["1"],"C":"c"}})");
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(std::holds_alternative<std::string>(mixed->Headers.at("C")));
    EXPECT_FALSE(std::holds_alternative<std::string>(mixed->Headers.at("A")));
}

// The number appears twice because the message puts it before a status line that already begins
// with it: 404, then "404 Not Found". The closing newline is part of the answer.
TEST(ReplayPayload, AnswerKeysInOrder) {
    EXPECT_EQ(EncodeReplayAnswer(404, "404 Not Found"),
              "{\"message\":\"Request replayed successfully: 404 404 Not "
              "Found\",\"status\":404,\"success\":true}\n");
}

TEST(InspectSecret, ExactComparison) {
    EXPECT_TRUE(SecretEquals("s3cret", "s3cret"));
    EXPECT_TRUE(SecretEquals("", ""));
    // Wrong in one way each: empty, one character short, one too long, different case, different
    // first character.
    for (const char* wrong : {"", "s3cre", "s3cret!", "S3cret", "t3cret"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(SecretEquals(wrong, "s3cret"));
    }
    // The explicit length 7 makes the trailing NUL part of the text; a comparison that stops at
    // NUL would wrongly find the two equal.
    EXPECT_FALSE(SecretEquals(std::string_view("s3cret\0", 7), "s3cret"));
    EXPECT_FALSE(SecretEquals("x", ""));
}

}  // namespace
}  // namespace tarnix::inspect
