/*
 * Runs a table of error texts through isAuthenticationError and through a TunnelError built from
 * the same text, so the yes/no answer and the stored code are held to one expectation per row.
 */
#include "service/auth_errors.hpp"

#include <gtest/gtest.h>

namespace tarnix::service {
namespace {

TEST(AuthErrors, PhrasesMatchWithoutRegardToCase) {
    struct Case {
        const char* text;
        bool refused;
    };
    // Refusal phrases may stand inside a longer text, as in the row ending in (401); the last
    // three rows keep ordinary link failures and an empty text out.
    const Case cases[] = {
        {"websocket: bad handshake", true},
        {"dial: WebSocket: Bad Handshake (401)", true},
        {"Unauthorized", true},
        {"403 Forbidden by policy", true},
        {"Invalid Bearer Token supplied", true},
        {"Run 'tarnix --auth' to authenticate", true},
        {"ACCESS DENIED - YOU DON'T OWN THIS TUNNEL", true},
        {"authorization header is missing", true},
        {"connection refused", false},
        {"websocket: close 1006 (abnormal closure): unexpected EOF", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isAuthenticationError(c.text), c.refused);
        // The service's words become a code once, where its message arrives.
        const Error reported = TunnelError(c.text);
        EXPECT_EQ(reported.message(), c.text);
        EXPECT_EQ(reported.code(), c.refused ? Errc::AuthRefused : Errc::Unknown);
    }
}

}  // namespace
}  // namespace tarnix::service
