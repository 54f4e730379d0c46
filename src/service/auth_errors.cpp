#include "service/auth_errors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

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

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool isAuthenticationError(std::string_view text) {
    const std::string lowered = Lower(text);
    for (auto phrase : kPhrases) {
        if (lowered.find(Lower(phrase)) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tarnix::service
