#include "config/flags.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnix::config {
namespace {

TEST(ParseInt64, Grammar) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
        NumberError error;
    };
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"0", true, 0, {}},
        {"42", true, 42, {}},
        {"-42", true, -42, {}},
        {"+7", true, 7, {}},
        {"0x1F", true, 31, {}},
        {"0X1f", true, 31, {}},
        {"010", true, 8, {}},  // leading zero is octal
        {"0o17", true, 15, {}},
        {"0b101", true, 5, {}},
        {"-0x10", true, -16, {}},
        {"1_000", true, 1000, {}},
        {"0x_1F", true, 31, {}},
        {"9223372036854775807", true, kMax, {}},
        {"-9223372036854775808", true, kMin, {}},
        {"9223372036854775808", false, 0, NumberError::Range},
        {"-9223372036854775809", false, 0, NumberError::Range},
        {"18446744073709551616", false, 0, NumberError::Range},  // past 64 unsigned bits
        {"", false, 0, NumberError::Syntax},
        {"-", false, 0, NumberError::Syntax},
        {"08", false, 0, NumberError::Syntax},
        {"0x", false, 0, NumberError::Syntax},
        {"0b", false, 0, NumberError::Syntax},
        {"0b2", false, 0, NumberError::Syntax},
        {"1e3", false, 0, NumberError::Syntax},
        {" 1", false, 0, NumberError::Syntax},
        {"1 ", false, 0, NumberError::Syntax},
        {"--1", false, 0, NumberError::Syntax},
        {"1_", false, 0, NumberError::Syntax},
        {"_1", false, 0, NumberError::Syntax},
        {"1__0", false, 0, NumberError::Syntax},
        {"abc", false, 0, NumberError::Syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t value = 0;
        NumberError error{};
        ASSERT_EQ(ParseInt64(c.text, value, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(ParseBool, AcceptsTheUsualSpellingsOnly) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        bool v = false;
        EXPECT_TRUE(ParseBool(t, v)) << t;
        EXPECT_TRUE(v) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        bool v = true;
        EXPECT_TRUE(ParseBool(f, v)) << f;
        EXPECT_FALSE(v) << f;
    }
    for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
        bool v = false;
        EXPECT_FALSE(ParseBool(bad, v)) << bad;
    }
}

TEST(Quote, EscapesWhatCannotBeShownAsIs) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"abc", R"("abc")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\n\r", R"("\t\n\r")"},
        {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
        {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},  // valid UTF-8 stays
        {"\xff", R"("\xff")"},                 // invalid byte
        {"\xc2\xa0", R"("\u00a0")"},           // no-break space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Quote(c.in), c.out);
    }
}

struct Bound {
    bool flagB = false;
    std::int64_t num = 0;
    std::string str;
    FlagSet set;
    Bound() {
        set.BoolVar(&flagB, "b", false, "a boolean");
        set.Int64Var(&num, "num", 5, "a number");
        set.StringVar(&str, "str", "", "a text");
    }
};

TEST(FlagSet, ParsesFlagsUntilTheFirstNonFlag) {
    using O = FlagSet::Outcome;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        O outcome;
        std::string error;
        bool b;
        std::int64_t num;
        std::string str;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {"no arguments", {}, O::Ok, "", false, 5, "", {}},
        {"value as next argument", {"-num", "7"}, O::Ok, "", false, 7, "", {}},
        {"value after equals", {"-num=7", "x"}, O::Ok, "", false, 7, "", {"x"}},
        {"two hyphens", {"--num", "7", "--str=a=b"}, O::Ok, "", false, 7, "a=b", {}},
        {"later flag wins", {"-num", "1", "-num", "2"}, O::Ok, "", false, 2, "", {}},
        {"negative value is taken", {"-num", "-3"}, O::Ok, "", false, -3, "", {}},
        {"string takes a hyphen value", {"-str", "-b"}, O::Ok, "", false, 5, "-b", {}},
        {"boolean alone", {"-b"}, O::Ok, "", true, 5, "", {}},
        {"boolean never consumes the next argument",
         {"-b", "false"},
         O::Ok,
         "",
         true,
         5,
         "",
         {"false"}},
        {"boolean with value", {"-b=false", "-b=T"}, O::Ok, "", true, 5, "", {}},
        {"boolean set false", {"--b=0"}, O::Ok, "", false, 5, "", {}},
        {"stops at a non-flag", {"x", "-b"}, O::Ok, "", false, 5, "", {"x", "-b"}},
        {"lone hyphen is a non-flag", {"-", "-b"}, O::Ok, "", false, 5, "", {"-", "-b"}},
        {"double hyphen ends flags",
         {"-b", "--", "-num", "1"},
         O::Ok,
         "",
         true,
         5,
         "",
         {"-num", "1"}},
        {"empty argument is a non-flag", {"", "-b"}, O::Ok, "", false, 5, "", {"", "-b"}},
        {"help", {"-h"}, O::Help, "", false, 5, "", {}},
        {"help long", {"--help"}, O::Help, "", false, 5, "", {}},
        {"help with value", {"-help=1"}, O::Help, "", false, 5, "", {}},
        {"undefined",
         {"-nope"},
         O::Error,
         "flag provided but not defined: -nope",
         false,
         5,
         "",
         {}},
        {"undefined after equals split",
         {"--x=1"},
         O::Error,
         "flag provided but not defined: -x",
         false,
         5,
         "",
         {}},
        {"bad number",
         {"-num", "abc"},
         O::Error,
         "invalid value \"abc\" for flag -num: parse error",
         false,
         5,
         "",
         {}},
        {"empty number",
         {"-num="},
         O::Error,
         "invalid value \"\" for flag -num: parse error",
         false,
         5,
         "",
         {}},
        {"exponent is no integer",
         {"-num=1e400", "x"},
         O::Error,
         "invalid value \"1e400\" for flag -num: parse error",
         false,
         5,
         "",
         {}},
        {"huge number",
         {"-num", "99999999999999999999"},
         O::Error,
         "invalid value \"99999999999999999999\" for flag -num: value out of range",
         false,
         5,
         "",
         {}},
        {"bad boolean",
         {"-b=yes"},
         O::Error,
         "invalid value \"yes\" for flag -b: parse error",
         false,
         5,
         "",
         {}},
        {"value shown quoted",
         {"-num", "1\t\"2"},
         O::Error,
         "invalid value \"1\\t\\\"2\" for flag -num: parse error",
         false,
         5,
         "",
         {}},
        {"missing value", {"-num"}, O::Error, "flag needs an argument: -num", false, 5, "", {}},
        {"three hyphens", {"---b"}, O::Error, "bad flag syntax: ---b", false, 5, "", {}},
        {"equals first", {"-=x"}, O::Error, "bad flag syntax: -=x", false, 5, "", {}},
        {"two hyphens and equals", {"--=x"}, O::Error, "bad flag syntax: --=x", false, 5, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bound f;
        auto r = f.set.Parse(c.args);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
        if (c.outcome == O::Ok) {
            EXPECT_EQ(f.flagB, c.b);
            EXPECT_EQ(f.num, c.num);
            EXPECT_EQ(f.str, c.str);
            EXPECT_EQ(r.args, c.rest);
        }
    }
}

TEST(FlagSet, UsageListsFlagsAlphabeticallyWithNonZeroDefaults) {
    bool on = false, off = true;
    std::int64_t zero = 1, two = 0;
    std::string empty = "x", text;
    FlagSet set;
    set.StringVar(&text, "zeta", "hi", "Text");
    set.Int64Var(&two, "beta", 2, "Two");
    set.BoolVar(&on, "alpha", false, "Off");
    set.BoolVar(&off, "gamma", true, "On");
    set.Int64Var(&zero, "delta", 0, "Zero");
    set.StringVar(&empty, "eps", "", "Empty");
    EXPECT_EQ(set.Usage("./prog"),
              "Usage of ./prog:\n"
              "  -alpha\n    \tOff\n"
              "  -beta int\n    \tTwo (default 2)\n"
              "  -delta int\n    \tZero\n"
              "  -eps string\n    \tEmpty\n"
              "  -gamma\n    \tOn (default true)\n"
              "  -zeta string\n    \tText (default \"hi\")\n");
    // Registration stores the defaults.
    EXPECT_FALSE(on);
    EXPECT_TRUE(off);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(two, 2);
    EXPECT_EQ(empty, "");
    EXPECT_EQ(text, "hi");
}

}  // namespace
}  // namespace tarnix::config
