#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::base {
namespace {

// Each case: the bytes, whether they are well-formed, and the characters NextUtf8 reads (U+FFFD
// for each byte that starts no well-formed sequence, which then moves one byte on).
TEST(Utf8, DecodesStrictlyAndReplacesBadBytesOneByOne) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::vector<char32_t> chars;
    };
    const Case cases[] = {
        {"ASCII", "aZ~", true, {'a', 'Z', '~'}},
        {"two, three and four bytes",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         true,
         {0xE9, 0x20AC, 0x1F600}},
        {"smallest and largest of each length",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xF4\x8F\xBF\xBF",
         true,
         {0x80, 0x7FF, 0x800, 0x10FFFF}},
        {"overlong two bytes", "\xC0\x80", false, {0xFFFD, 0xFFFD}},
        {"overlong three bytes", "\xE0\x80\x80", false, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"surrogate", "\xED\xA0\x80", false, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"lead byte F5", "\xF5\x80", false, {0xFFFD, 0xFFFD}},
        {"truncated at the end", "a\xE2\x82", false, {'a', 0xFFFD, 0xFFFD}},
        {"lead followed by ASCII", "\xE2(b", false, {0xFFFD, '(', 'b'}},
        {"stray continuation", "\x80x", false, {0xFFFD, 'x'}},
        {"NUL is a character", std::string("a\0b", 3), true, {'a', 0, 'b'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
        std::vector<char32_t> read;
        std::string replaced;
        for (std::size_t pos = 0; pos < c.bytes.size();) {
            const std::size_t before = pos;
            read.push_back(NextUtf8(c.bytes, pos));
            ASSERT_GT(pos, before);
            char32_t cp = 0;
            const std::size_t n = DecodeUtf8(std::string_view(c.bytes).substr(before), cp);
            EXPECT_EQ(n == 0 ? before + 1 : before + n, pos);
            replaced += n == 0 ? std::string("\xEF\xBF\xBD") : c.bytes.substr(before, n);
        }
        EXPECT_EQ(read, c.chars);
        EXPECT_EQ(ToValidUtf8(c.bytes), replaced);
    }
    // The fast path skips eight ASCII bytes at a time: a bad byte just past such a run counts.
    EXPECT_FALSE(IsValidUtf8(std::string(8, 'a') + "\xFF"));
    EXPECT_FALSE(IsValidUtf8(std::string(16, 'a') + "\xC3"));
}

}  // namespace
}  // namespace tarnix::base
