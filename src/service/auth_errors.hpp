#pragma once
// Which texts of the service mean that it refused the user's credentials. The service reports a
// refusal on a live link only in words (a "tunnel_error" message); this is where those words
// become an error with a code, which the decisions then branch on.

#include <string_view>

#include "base/error.hpp"

namespace tarnix::service {

/// True when the text contains, without regard to letter case, one of the known refusal
/// phrases (a refused WebSocket upgrade included). Any thread.
bool isAuthenticationError(std::string_view text);

/// The error a "tunnel_error" message of the service reports: its text, with the code
/// AuthRefused when isAuthenticationError says so. Any thread.
Error TunnelError(std::string_view text);

}  // namespace tarnix::service
