/*
 * Checks that header names are matched against a list without regard to letter case, and that a
 * match replaces the value with a fixed mark.
 */
#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnix::base {
namespace {

TEST(Redact, MasksTheNamedHeadersInAnyLetterCase) {
    struct Case {
        std::string_view name;
        bool credential;
    };
    // Cookie2 and X-Authorization contain a listed name yet stay readable, so the match must be on
    // the whole name.
    const Case cases[] = {
        {"Authorization", true},    {"authorization", true}, {"PROXY-AUTHORIZATION", true},
        {"cookie", true},           {"Set-Cookie", true},    {"Cookie2", false},
        {"X-Authorization", false}, {"Content-Type", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSecretName(c.name, kCredentialHeaders), c.credential);
        EXPECT_EQ(Redacted("v", IsSecretName(c.name, kCredentialHeaders)),
                  c.credential ? "[REDACTED]" : "v");
    }
    EXPECT_TRUE(IsSecretName("set-cookie", {"Set-Cookie", "Authorization"}));
    EXPECT_FALSE(IsSecretName("Cookie", {"Set-Cookie", "Authorization"}));
}

}  // namespace
}  // namespace tarnix::base
