/*
 * Sorts the service's error texts by phrase matching: a text that contains a listed phrase becomes
 * an AuthRefused error, anything else Unknown.
 */
#include "service/auth_errors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/ascii.hpp"

namespace tarnix::service {
namespace {

constexpr std::array<std::string_view, 13> kPhrases = {
    "Authorization header is missing",
    "Run 'tarnix --auth' to authenticate",
    "Access denied for this tunnel",
    "invalid or expired token",
    "access denied - you don't own this tunnel",
    "authentication required",
    "invalid bearer token",
    "unsupported authentication method",
    "403 forbidden",
    "401 unauthorized",
    "websocket: bad handshake",
    "unauthorized",
    "forbidden",
};

}  // namespace

bool isAuthenticationError(std::string_view text) {
    for (auto phrase : kPhrases) {
        // A phrase may sit anywhere: "Error 401 Unauthorized" matches "401 unauthorized", while an
        // empty text matches nothing, since no phrase here is empty.
        if (base::AsciiContainsFold(text, phrase)) return true;
    }
    return false;
}

Error TunnelError(std::string_view text) {
    return Error(std::string(text),
                 isAuthenticationError(text) ? Errc::AuthRefused : Errc::Unknown);
}

}  // namespace tarnix::service
