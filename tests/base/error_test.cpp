/*
 * Checks how Error carries its text and code and how Wrap layers one error on another: the context
 * goes before the cause's text with a colon and a blank between, the code is inherited unless one
 * is passed, and the cause stays reachable.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(Error, WrapJoinsTheTextsAndKeepsTheCodeUnlessGivenOne) {
    const Error cause("connection refused", Errc::Closed);
    struct Case {
        const char* name;
        Error error;
        std::string text;
        Errc code;
    };
    const Case cases[] = {
        {"plain", Error("boom"), "boom", Errc::Unknown},
        {"with a code", Error("no link", Errc::NotConnected), "no link", Errc::NotConnected},
        {"wrap keeps the cause's code", Error::Wrap("dial", cause), "dial: connection refused",
         Errc::Closed},
        {"wrap with a code of its own", Error::Wrap("dial", cause, Errc::AuthRefused),
         "dial: connection refused", Errc::AuthRefused},
        {"wraps nest", Error::Wrap("outer", Error::Wrap("inner", cause)),
         "outer: inner: connection refused", Errc::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.code(), c.code);
    }
    // The cause keeps its own text, without the dial prefix that the wrapping error adds.
    const Error wrapped = Error::Wrap("dial", cause);
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->message(), "connection refused");
}

}  // namespace
}  // namespace tarnix
