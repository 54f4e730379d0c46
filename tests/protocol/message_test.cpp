// JSON control messages, the tunnel record and the addresses derived from it.

#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "base/utf8.hpp"
#include "config/build_info.hpp"
#include "config/config.hpp"
#include "protocol/encoding.hpp"

namespace tarnix::protocol {
namespace {

namespace json = boost::json;

// Sets every member that the field order case in Writing expects, each with a non-empty, non-zero
// value, because the writer leaves out empty ones. RoundTripKeepsEveryField starts from it too, so
// a new member of Message needs a value here, or both tests pass without noticing it.
Message Full() {
    Message m;
    m.Type = "http_response";
    m.ID = "r1";
    m.ConnectionID = "c1";
    m.ClientID = "cl";
    m.Subdomain = "demo";
    m.Region = "eu";
    m.ClientIP = "1.2.3.4";
    m.LocalPort = 3000;
    m.Method = "GET";
    m.RequestPath = "/a?b=1";
    // The std::string is spelled out so that the value takes the text alternative of the header
    // variant and doesn't depend on how a character pointer converts.
    m.Headers = {{"X-A", std::string("1")}};
    m.Body = Text{"hi"};
    m.BodyHash = "ab";
    m.BodySize = 2;
    m.StatusCode = 200;
    m.Error = "e";
    return m;
}

// Compares the exact output, so member order, escaping and the closing line feed are all part of
// what the writer must keep.
TEST(MessageJson, Writing) {
    struct Case {
        const char* name;
        Message message;
        std::string json;
    };
    Message ping;
    ping.Type = "ping";
    // Members set explicitly to their empty value must look the same as members never set. Type is
    // the exception and is written even when empty.
    Message emptyMembers;
    emptyMembers.Type = "tunnel_request";
    emptyMembers.Subdomain = "demo";
    emptyMembers.Headers = {};
    emptyMembers.LocalPort = 0;
    // A JSON null counts as no body here, while the empty Text further down is a body and is
    // written as "".
    emptyMembers.Body = json::value(nullptr);
    Message bytes;
    bytes.Type = "http_response";
    // The length is given because the first byte is zero, and a plain literal would end there. The
    // bytes 00 ff fe give AP/+ and the remaining 01 gives AQ==.
    bytes.Body = Bytes{std::string("\x00\xff\xfe\x01", 4)};
    Message sameAsText = bytes;
    sameAsText.Body = Text{std::string("\x00\xff\xfe\x01", 4)};
    Message emptyText;
    emptyText.Type = "x";
    emptyText.Body = Text{""};
    Message html;
    html.Type = "x";
    html.Body = Text{"<a href=\"/q?a=1&b=2\">\\</a>"};
    Message escapes;
    escapes.Type = "a\nb\r\t\x01\x1f\x7f";
    escapes.Error = "\xe2\x80\xa8\xe2\x80\xa9 \xff\xc3( \xed\xa0\x80 \xc3\xa9\xf0\x9f\x93\xa6";
    Message headers;
    headers.Type = "x";
    // The names are inserted out of order on purpose: the output sorts by byte, so < (0x3c)
    // precedes B (0x42) and a (0x61) comes last. An empty string or empty list is still written as
    // a header value, unlike an empty map.
    headers.Headers = {
        {"a", std::string("1")},
        {"B", std::vector<std::string>{"x", "y"}},
        {"C", json::parse(R"([1,"z",true,null])")},
        {"D", json::value(5)},
        {"E", std::vector<std::string>{}},
        {"<&>", std::string("")},
    };
    Message jsonBody;
    jsonBody.Type = "x";
    // Keys are sorted at both levels, so a, m, z outside and b, y inside, while array elements
    // keep their places. The 21-digit number exceeds 64 bits and must still come out in plain
    // digits, whereas 1e21 turns into 1e+21.
    jsonBody.Body = json::parse(
        R"({"z":1.5,"a":[1e-7,1e21,-0.25,100000000000000000000,12],"m":{"y":"<","b":false}})");

    const Case cases[] = {
        {"only type set writes the single member type", ping, "{\"type\":\"ping\"}\n"},
        {"type is written even when empty", Message{}, "{\"type\":\"\"}\n"},
        {"empty map, zero and null body are left out", emptyMembers,
         "{\"type\":\"tunnel_request\",\"subdomain\":\"demo\"}\n"},
        {"all members in field order", Full(),
         "{\"type\":\"http_response\",\"id\":\"r1\",\"connectionId\":\"c1\",\"clientId\":\"cl\","
         "\"subdomain\":\"demo\",\"region\":\"eu\",\"clientIp\":\"1.2.3.4\",\"localPort\":3000,"
         "\"method\":\"GET\",\"requestPath\":\"/"
         "a?b=1\",\"headers\":{\"X-A\":\"1\"},\"body\":\"hi\","
         "\"bodyHash\":\"ab\",\"bodySize\":2,\"statusCode\":200,\"error\":\"e\"}\n"},
        {"byte body as padded base64", bytes,
         "{\"type\":\"http_response\",\"body\":\"AP/+AQ==\"}\n"},
        {"the same content as text is written as text", sameAsText,
         "{\"type\":\"http_response\",\"body\":\"\\u0000\\ufffd\\ufffd\\u0001\"}\n"},
        {"an empty text body is still a body", emptyText, "{\"type\":\"x\",\"body\":\"\"}\n"},
        {"html characters, quote and backslash escaped", html,
         "{\"type\":\"x\",\"body\":\"\\u003ca "
         "href=\\\"/q?a=1\\u0026b=2\\\"\\u003e\\\\\\u003c/a\\u003e\"}\n"},
        {"control characters, line separators and invalid UTF-8", escapes,
         "{\"type\":\"a\\nb\\r\\t\\u0001\\u001f\x7f\",\"error\":\"\\u2028\\u2029 \\ufffd\\ufffd( "
         "\\ufffd\\ufffd\\ufffd \xc3\xa9\xf0\x9f\x93\xa6\"}\n"},
        {"header value forms, names in ascending byte order", headers,
         "{\"type\":\"x\",\"headers\":{\"\\u003c\\u0026\\u003e\":\"\",\"B\":[\"x\",\"y\"],"
         "\"C\":[1,\"z\",true,null],\"D\":5,\"E\":[],\"a\":\"1\"}}\n"},
        {"a JSON body keeps its value, object keys sorted", jsonBody,
         "{\"type\":\"x\",\"body\":{\"a\":[1e-7,1e+21,-0.25,100000000000000000000,12],"
         "\"m\":{\"b\":false,\"y\":\"\\u003c\"},\"z\":1.5}}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MarshalMessage(c.message), c.json);
    }
}

// Pins that the writer adds behind existing content and neither clears nor overwrites the buffer,
// so several messages can be gathered in one string.
TEST(MessageJson, AppendKeepsWhatIsAlreadyInTheBuffer) {
    std::string out = "prefix";
    Message m;
    m.Type = "ping";
    AppendMessageJson(m, out);
    EXPECT_EQ(out, "prefix{\"type\":\"ping\"}\n");
}

// Covers what the reader tolerates and what makes it reject the whole message. A value of the
// wrong kind in a known member is an error, not a skipped member.
TEST(MessageJson, Reading) {
    struct Case {
        const char* name;
        std::string json;
        std::function<void(const Message&)> check;  // empty: reading must fail
    };
    // The long s, U+017F, is the byte pair c5 bf, so ASCII-only case folding would miss that name.
    // The number 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    const Case cases[] = {
        {"member names match without regard to case",
         R"({"Type":"pong","REGION":"eu","statuscode":7})",
         [](const Message& m) {
             EXPECT_EQ(m.Type, "pong");
             EXPECT_EQ(m.Region, "eu");
             EXPECT_EQ(m.StatusCode, 7);
         }},
        {"long s folds to s",
         "{\"\xc5\xbf"
         "ubdomain\":\"demo\"}",
         [](const Message& m) { EXPECT_EQ(m.Subdomain, "demo"); }},
        {"a string localPort fails the whole message", R"({"type":"pong","localPort":"8080"})",
         nullptr},
        {"a fraction for an integer fails", R"({"type":"x","statusCode":200.5})", nullptr},
        {"an exponent for an integer fails", R"({"type":"x","bodySize":1e3})", nullptr},
        {"an integer beyond 64 bits fails", R"({"type":"x","bodySize":9223372036854775808})",
         nullptr},
        {"a boolean for a text fails", R"({"type":"x","id":true})", nullptr},
        {"an array for headers fails", R"({"type":"x","headers":["a"]})", nullptr},
        {"a top-level array fails", R"([{"type":"x"}])", nullptr},
        {"a top-level string fails", R"("ping")", nullptr},
        {"a null document is an empty message", "null",
         [](const Message& m) { EXPECT_EQ(MarshalMessage(m), MarshalMessage(Message{})); }},
        {"a member after a nested unknown member is still read",
         R"({"x":{"type":"no","a":[{"b":[1]}]},"Body":[{"k":"<"},2],"type":"yes"})",
         [](const Message& m) {
             // The skipped member x holds a type of its own. The reader must track nesting, or
             // "no" would end up in Type, or the members after x would be lost.
             EXPECT_EQ(m.Type, "yes");
             EXPECT_EQ(std::get<json::value>(m.Body), json::parse(R"([{"k":"<"},2])"));
         }},
        {"escaped and long texts are joined whole",
         "{\"error\":\"" + std::string(5000, 'a') + "\\n\\u00e9" + std::string(5000, 'b') + "\"}",
         [](const Message& m) {
             EXPECT_EQ(m.Error, std::string(5000, 'a') + "\n\xc3\xa9" + std::string(5000, 'b'));
         }},
        {"a repeated headers member adds to the map",
         R"({"headers":{"A":"1"},"HEADERS":{"B":{"x":1},"A":"2"}})",
         [](const Message& m) {
             // HEADERS matches the same member as headers, and its entries are merged into the
             // map: A is replaced by the later "2" and B is added, which leaves two entries.
             ASSERT_EQ(m.Headers.size(), 2u);
             EXPECT_EQ(std::get<std::string>(m.Headers.at("A")), "2");
             EXPECT_EQ(std::get<json::value>(m.Headers.at("B")), json::parse(R"({"x":1})"));
         }},
        {"broken JSON fails", R"({"type":"x")", nullptr},
        {"null leaves the fields empty",
         R"({"type":"x","localPort":null,"headers":null,"body":null,"id":null})",
         [](const Message& m) {
             // Null is accepted for a number, a map, a body and a text alike and leaves the
             // default. The body stays std::monostate instead of holding a JSON null.
             EXPECT_EQ(m.LocalPort, 0);
             EXPECT_TRUE(m.Headers.empty());
             EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Body));
             EXPECT_EQ(m.ID, "");
         }},
        {"unknown members are ignored", R"({"type":"x","extra":{"a":[1]},"localPort":-3})",
         [](const Message& m) {
             EXPECT_EQ(m.Type, "x");
             EXPECT_EQ(m.LocalPort, -3);
         }},
        {"header value forms", R"({"headers":{"A":"1","B":["x",2],"C":[],"D":7,"E":["y"]}})",
         [](const Message& m) {
             // Only a JSON string becomes the text alternative. Even a list made up of strings, as
             // in E, is kept as a json::value and not as the vector that a sender may have used.
             ASSERT_EQ(m.Headers.size(), 5u);
             EXPECT_EQ(std::get<std::string>(m.Headers.at("A")), "1");
             EXPECT_EQ(std::get<json::value>(m.Headers.at("B")), json::parse(R"(["x",2])"));
             EXPECT_EQ(std::get<json::value>(m.Headers.at("C")), json::array());
             EXPECT_EQ(std::get<json::value>(m.Headers.at("D")), json::value(7));
             EXPECT_EQ(std::get<json::value>(m.Headers.at("E")), json::parse(R"(["y"])"));
         }},
        {"a string body is text, taken as it stands", R"({"body":"aGk=\u003c"})",
         [](const Message& m) { EXPECT_EQ(std::get<Text>(m.Body).value, "aGk=<"); }},
        {"any other body is kept as its JSON value", R"({"body":{"n":1}})",
         [](const Message& m) {
             EXPECT_EQ(std::get<json::value>(m.Body), json::parse(R"({"n":1})"));
         }},
        {"invalid UTF-8 in a text becomes U+FFFD", "{\"id\":\"a\xff\"}",
         [](const Message& m) { EXPECT_EQ(m.ID, "a\xef\xbf\xbd"); }},
        {"trailing line feed is accepted", "{\"type\":\"ping\"}\n",
         [](const Message& m) { EXPECT_EQ(m.Type, "ping"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = UnmarshalMessage(c.json);
        // A nullptr entry in the table gives an empty std::function. The loop must move on here,
        // since calling an empty one throws and a failed result has no message to look at.
        if (!c.check) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        // A fatal assertion guards the dereference below. It ends the whole test, so the cases
        // after a failing one don't run.
        ASSERT_TRUE(r.has_value()) << r.error().message();
        c.check(*r);
    }
}

TEST(MessageJson, RoundTripKeepsEveryField) {
    Message m = Full();
    // Replaces the single header with a list and a text that needs escaping, so both forms go
    // through writer and reader.
    m.Headers = {{"B", std::vector<std::string>{"1", "2"}}, {"A", std::string("<x>")}};
    auto back = UnmarshalMessage(MarshalMessage(m));
    ASSERT_TRUE(back.has_value());
    // The comparison is on the written text, because the header list B comes back as a JSON array
    // in a different alternative although it writes the same.
    EXPECT_EQ(MarshalMessage(*back), MarshalMessage(m));

    // A byte body comes back as the text of its base64 form; the reader never decodes it.
    Message b;
    b.Type = "http_response";
    // 0xab repeated is not valid UTF-8, so written as text it would be lost to replacement
    // characters. 1000 bytes are 333 groups of three and one left over, which makes 1336
    // characters ending in two padding signs.
    b.Body = Bytes{std::string(1000, '\xab')};
    auto bb = UnmarshalMessage(MarshalMessage(b));
    ASSERT_TRUE(bb.has_value());
    auto decoded = Base64Decode(std::get<Text>(bb->Body).value);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, std::get<Bytes>(b.Body).value);
}

TEST(Base64, StandardPaddedForm) {
    // The inputs cover each remainder of the length modulo three. The bytes fb ff bf split into
    // the six-bit values 62, 63, 62, 63, which pins + and / as the last two characters.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [raw, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64Encode(raw), text);
        auto back = Base64Decode(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, raw);
    }
    // In order: a length that is not a multiple of four, a single letter whose six bits can't fill
    // a byte, a character outside the alphabet, and padding before the end.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Base64Decode(bad).has_value());
    }
}

// The wide loops handle six input bytes or four quads at a time, the vector ones 12 or 24 bytes
// and four or eight quads; at every level the processor offers, every length around their edges
// and a bad character in any quad must come out as the bit-by-bit definition says.
class Base64Levels : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // The level outlives the test object, so the old one is saved before anything changes it
        // and put back in TearDown, which GoogleTest runs even after a skip.
        saved_ = tarnix::protocol::detail::Base64VectorLevel();
        tarnix::protocol::detail::SetBase64VectorLevel(GetParam());
        // Reading the level back tells whether the request was taken. Without the skip, the test
        // would pass while exercising another level.
        if (tarnix::protocol::detail::Base64VectorLevel() != GetParam()) {
            GTEST_SKIP() << "this processor lacks vector level " << GetParam();
        }
    }
    void TearDown() override { tarnix::protocol::detail::SetBase64VectorLevel(saved_); }

  private:
    int saved_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Base64, Base64Levels, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& level) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return std::string(level.param == 0   ? "Scalar"
                                                : level.param == 1 ? "Ssse3"
                                                                   : "Avx2");
                         });

TEST_P(Base64Levels, EveryLengthMatchesTheBitByBitDefinition) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Slow model of the encoder: it takes six bits at a time, highest first, fills missing bits
    // with zero and pads to a multiple of four. For "f", 0x66, the groups are 011001 and 100000,
    // so 25 and 32, which gives Zg==.
    auto reference = [&](std::string_view raw) {
        std::string out;
        for (std::size_t bit = 0; bit < raw.size() * 8; bit += 6) {
            unsigned v = 0;
            for (std::size_t b = bit; b < bit + 6; ++b) {
                // The bound is tested first, so the last group never reads past the end of raw.
                const bool set = b < raw.size() * 8 &&
                                 (static_cast<unsigned char>(raw[b / 8]) >> (7 - b % 8) & 1u);
                v = v << 1 | (set ? 1u : 0u);
            }
            out.push_back(alphabet[v]);
        }
        while (out.size() % 4 != 0) out.push_back('=');
        return out;
    };
    // Grows by one byte at the end of each round, so the first round tests empty input and the
    // last one 260 bytes.
    std::string raw;
    unsigned seed = 12345;
    // Characters just outside each range of the alphabet, padding, others that share a high or
    // low half with letters, digits, + or /, and bytes from 0x80.
    constexpr std::string_view kOutside = "@[`{:*,-.=!?_~ \x7f\x80\xab\xc1\xff";
    // Keeps counting across all lengths, so each bad character meets different positions instead
    // of restarting with the first one every round.
    std::size_t nextBad = 0;
    for (std::size_t len = 0; len <= 260; ++len) {
        SCOPED_TRACE(len);
        const std::string expected = reference(raw);
        // The prefix shows that encoder and decoder append, and later that a failed decode leaves
        // earlier content alone.
        std::string appended = "head:";
        AppendBase64(raw, appended);
        EXPECT_EQ(appended, "head:" + expected);
        std::string decoded = "head:";
        ASSERT_TRUE(AppendBase64Decoded(expected, decoded));
        EXPECT_EQ(decoded, "head:" + raw);
        // A character outside the alphabet in any position but the padding fails the whole
        // text, names its position, and leaves the output as it was.
        const std::size_t pad = raw.size() % 3 == 0 ? 0 : 3 - raw.size() % 3;
        // A step of five visits every place within a quad: positions 0, 5, 10 and 15 are places 0,
        // 1, 2 and 3. The bound keeps off the padding, so one input byte, with two padding signs,
        // tests position 0 only.
        for (std::size_t at = 0; at + pad < expected.size(); at += 5) {
            std::string bad = expected;
            bad[at] = kOutside[nextBad++ % kOutside.size()];
            if (bad[at] == '=' && at + 4 >= expected.size())
                bad[at] = '!';  // that would be padding
            std::string out = "head:";
            EXPECT_FALSE(AppendBase64Decoded(bad, out));
            EXPECT_EQ(out, "head:");
            auto result = Base64Decode(bad);
            ASSERT_FALSE(result.has_value());
            // The position is that of the character itself, not the start of its quad or block: a
            // bad character at 5 must be reported as 5, not 4.
            EXPECT_EQ(result.error().message(),
                      "illegal base64 data at input byte " + std::to_string(at));
        }
        // Unsigned arithmetic wraps by definition, so the fixed seed yields the same bytes on
        // every run. The byte is taken from bit 16 upwards because the low bits of such a
        // generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        raw.push_back(static_cast<char>(seed >> 16));
    }
}

TEST(Utf8, StrictValidation) {
    // The second entry holds characters of two, three and four bytes and ends with U+10FFFF, the
    // highest code point; f4 90 80 80 is the next value and must fail. The last entry is a
    // continuation byte with no lead byte.
    const std::pair<std::string, bool> cases[] = {
        {"plain ascii text that is long", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa6\xf4\x8f\xbf\xbf", true},
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"abcdefgh\xe2\x82", false},  // cut short after the fast path
        {"\x80", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base::IsValidUtf8(text), valid);
    }
}

// Credentials are filled in whatever the type, so the address cases show that the type alone
// decides whether they appear. The colon in the password must reach the address unchanged.
TunnelConnection Record(std::string auth) {
    TunnelConnection t;
    t.Subdomain = "demo";
    t.Region = "eu";
    t.AuthType.value = std::move(auth);
    t.BasicAuthUsername = "user";
    t.BasicAuthPassword = "pa:ss";
    return t;
}

TEST(TunnelAddresses, InBothModes) {
    // Expected addresses are built from the configured domain, so the test still holds when the
    // build sets another one.
    const std::string base(config::kServiceBaseDomain);
    const config::ServiceLocation production;
    const config::ServiceLocation local{.Local = true};
    const config::ServiceLocation elsewhere{.Local = true, .Address = "127.0.0.1:41234"};
    struct Case {
        const char* name;
        config::ServiceLocation service;
        TunnelConnection record;
        std::string connect, publicUrl, secret;
    };
    // Production addresses join subdomain, region and domain and use wss and https. Local ones use
    // ws and http with the service address and ignore both names. Only the exact spelling "Basic"
    // puts credentials into the secret address.
    const Case cases[] = {
        {"production Basic", production, Record("Basic"),
         "wss://demo.eu." + base + "/-.-/ws/connect", "https://demo.eu." + base,
         "https://user:pa:ss@demo.eu." + base},
        {"production basic in lower case is not Basic", production, Record("basic"),
         "wss://demo.eu." + base + "/-.-/ws/connect", "https://demo.eu." + base,
         "https://demo.eu." + base},
        {"production ApiKey", production, Record("ApiKey"),
         "wss://demo.eu." + base + "/-.-/ws/connect", "https://demo.eu." + base,
         "https://demo.eu." + base},
        {"production empty values stay empty", production, TunnelConnection{},
         "wss://.." + base + "/-.-/ws/connect", "https://.." + base, "https://.." + base},
        {"production ignores the local address",
         {.Local = false, .Address = "127.0.0.1:41234"},
         Record("None"),
         "wss://demo.eu." + base + "/-.-/ws/connect",
         "https://demo.eu." + base,
         "https://demo.eu." + base},
        {"local Basic", local, Record("Basic"), "ws://localhost:8080/-.-/ws/connect",
         "http://localhost:8080", "http://user:pa:ss@localhost:8080"},
        {"local None", local, Record("None"), "ws://localhost:8080/-.-/ws/connect",
         "http://localhost:8080", "http://localhost:8080"},
        {"local at another address", elsewhere, Record("Basic"),
         "ws://127.0.0.1:41234/-.-/ws/connect", "http://127.0.0.1:41234",
         "http://user:pa:ss@127.0.0.1:41234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.GetConnectUrl(c.service), c.connect);
        EXPECT_EQ(c.record.GetPublicUrl(c.service), c.publicUrl);
        EXPECT_EQ(c.record.GetSecretPublicUrl(c.service), c.secret);
    }
}

TEST(AuthTypeTest, DisplayString) {
    // The match is exact, so a different case or an empty value falls through to "Unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"None", "None"},     {"Basic", "Basic Auth"}, {"ApiKey", "API Key"},
        {"basic", "Unknown"}, {"", "Unknown"},         {"APIKEY", "Unknown"},
    };
    for (const auto& [value, display] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(AuthType{value}.DisplayString(), display);
    }
}

TEST(TunnelRecordJson, WritesAllMembersButEmptyCredentials) {
    TunnelConnection t = Record("Basic");
    t.Enabled = true;
    t.InspectPort = 4000;
    t.InspectSecret = "s<";
    // Unlike a control message, this result ends without a line feed.
    EXPECT_EQ(MarshalApiResult(ApiResult{true, t}),
              "{\"success\":true,\"data\":{\"subdomain\":\"demo\",\"region\":\"eu\",\"authType\":"
              "\"Basic\",\"basicAuthUsername\":\"user\",\"basicAuthPassword\":\"pa:ss\","
              "\"enabled\":true,\"paused\":false,\"inspectPort\":4000,\"inspectEnabled\":false,"
              "\"inspectSecret\":\"s\\u003c\"}}");
    // A default result shows the rule for empty values: user name and password disappear, while
    // false, 0 and the other empty texts are still written.
    EXPECT_EQ(MarshalApiResult(ApiResult{}),
              "{\"success\":false,\"data\":{\"subdomain\":\"\",\"region\":\"\",\"authType\":\"\","
              "\"enabled\":false,\"paused\":false,\"inspectPort\":0,\"inspectEnabled\":false,"
              "\"inspectSecret\":\"\"}}");

    auto back = UnmarshalApiResult(MarshalApiResult(ApiResult{true, t}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(MarshalApiResult(*back), MarshalApiResult(ApiResult{true, t}));
}

TEST(TunnelRecordJson, Reading) {
    // Names match without regard to case in the outer object and inside Data, and unknown members
    // are skipped at both levels.
    auto r = UnmarshalApiResult(
        R"({"SUCCESS":true,"extra":1,"Data":{"subDomain":"demo","AUTHTYPE":"ApiKey","inspectport":4100,)"
        R"("InspectEnabled":true,"unknown":[1],"inspectSecret":"k"}})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(r->Data.Subdomain, "demo");
    EXPECT_EQ(r->Data.AuthType.value, "ApiKey");
    EXPECT_EQ(r->Data.InspectPort, 4100);
    EXPECT_TRUE(r->Data.InspectEnabled);
    EXPECT_EQ(r->Data.InspectSecret, "k");

    // Nothing is converted: a text is no boolean or port, 1 is no boolean, and an array is no
    // record. One bad member in data fails the whole result.
    for (const char* bad :
         {R"({"success":"true"})", R"({"success":true,"data":[]})", R"({"data":{"enabled":1}})",
          R"({"data":{"inspectPort":"4000"}})", "nope"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UnmarshalApiResult(bad).has_value());
    }
}

}  // namespace
}  // namespace tarnix::protocol
