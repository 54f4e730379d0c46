#include "base/json_escape.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tarnix::base {
namespace {

// Escapes through both forms, the one for strings and the one for other buffers, which must agree.
std::string Escaped(std::string_view s, JsonControls controls) {
    std::string out;
    AppendJsonEscaped(out, s, controls);
    fmt::memory_buffer buffer;
    AppendJsonEscaped(buffer, s, controls);
    EXPECT_EQ(out, fmt::to_string(buffer));
    return out;
}

TEST(JsonEscape, EscapesWhatAStringCannotHoldInEitherStyle) {
    struct Case {
        const char* name;
        std::string in;
        std::string shortForm;  // JsonControls::Short
        std::string hexForm;    // JsonControls::Hex
    };
    const Case cases[] = {
        {"plain text", "GET /a?b=c", "GET /a?b=c", "GET /a?b=c"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        {"newline, return, tab", "\n\r\t", "\\n\\r\\t", "\\n\\r\\t"},
        {"backspace and form feed differ by style", "\b\f", "\\b\\f", "\\u0008\\u000c"},
        {"other controls", std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f",
         "\\u0000\\u0001\\u001f"},
        {"DEL stays", "\x7f", "\x7f", "\x7f"},
        {"HTML characters", "<a&b>", "\\u003ca\\u0026b\\u003e", "\\u003ca\\u0026b\\u003e"},
        {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029", "\\u2028\\u2029"},
        {"well-formed UTF-8 stays", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80",
         "\xC3\xA9\xF0\x9F\x98\x80"},
        {"each bad byte becomes one replacement", "a\xFF\xE2\x82", "a\\ufffd\\ufffd\\ufffd",
         "a\\ufffd\\ufffd\\ufffd"},
        {"a flagged byte after a 16-byte safe block", std::string(16, 'x') + "\"",
         std::string(16, 'x') + "\\\"", std::string(16, 'x') + "\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Escaped(c.in, JsonControls::Short), c.shortForm);
        EXPECT_EQ(Escaped(c.in, JsonControls::Hex), c.hexForm);
        EXPECT_EQ(JsonTakesAsIs(c.in), c.in == c.shortForm);
        // Appending keeps what the buffer held.
        std::string out = "{\"k\":\"";
        AppendJsonEscaped(out, c.in, JsonControls::Short);
        EXPECT_EQ(out, "{\"k\":\"" + c.shortForm);
    }

    // Long texts are escaped in blocks: a character that straddles a block's end must not come
    // out as replacements, wherever it falls.
    for (std::size_t at = 4090; at <= 4097; ++at) {
        for (std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8"}) {
            SCOPED_TRACE(::testing::Message()
                         << "character at " << at << ", " << ch.size() << " bytes");
            const std::string text = std::string(at, 'a') + ch + std::string(5000, 'b');
            const std::string out = Escaped(text, JsonControls::Hex);
            const std::string expected = std::string(at, 'a') +
                                         (ch == "\xE2\x80\xA8" ? std::string("\\u2028") : ch) +
                                         std::string(5000, 'b');
            EXPECT_EQ(out, expected);
        }
    }
    // A run of continuation bytes across a block's end: each is one replacement.
    const std::string bad = std::string(4094, 'a') + std::string(6, '\x80');
    std::string expected = std::string(4094, 'a');
    for (int i = 0; i < 6; ++i) expected += "\\ufffd";
    EXPECT_EQ(Escaped(bad, JsonControls::Short), expected);
}

}  // namespace
}  // namespace tarnix::base
