#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::base {
namespace {

// Only A-Z and a-z fold: the neighbours of the letter ranges ('@' '[' '`' '{') and bytes beyond
// ASCII stay as they are, which a fold by "+ 32" or "| 0x20" or the locale's tolower gets wrong.
TEST(Ascii, FoldsOnlyAsciiLetters) {
    struct Case {
        const char* name;
        std::string a, b;
        bool equalFold;
        std::string aLowered;
    };
    const Case cases[] = {
        {"same letters in other case", "Content-Type", "content-TYPE", true, "content-type"},
        {"empty", "", "", true, ""},
        {"lengths differ", "Host", "Hos", false, "host"},
        {"@ is not `", "@", "`", false, "@"},
        {"[ is not {", "[", "{", false, "["},
        {"Latin-1 letters do not fold", "\xC4", "\xE4", false, "\xC4"},
        {"UTF-8 letters do not fold", "\xC3\x84", "\xC3\xA4", false, "\xC3\x84"},
        {"digits and signs", "A1-_Z", "a1-_z", true, "a1-_z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.equalFold);
        EXPECT_EQ(AsciiEqualFold(c.b, c.a), c.equalFold);
        EXPECT_EQ(AsciiLowered(c.a), c.aLowered);
    }
    EXPECT_EQ(AsciiUpper('a'), 'A');
    EXPECT_EQ(AsciiUpper('`'), '`');
    EXPECT_EQ(AsciiUpper('{'), '{');
    EXPECT_TRUE(AsciiContainsFold("websocket: Bad Handshake", "bad handshake"));
    EXPECT_TRUE(AsciiContainsFold("anything", ""));
    EXPECT_FALSE(AsciiContainsFold("", "x"));
    EXPECT_FALSE(AsciiContainsFold("forbid", "forbidden"));
    EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
    EXPECT_EQ(LowerFirst("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(LowerFirst(""), "");
}

}  // namespace
}  // namespace tarnix::base
