#pragma once
// Which error texts mean that the service refused the user's credentials.

#include <string_view>

namespace tarnix::service {

/// True when the text contains, without regard to letter case, one of the known refusal
/// phrases (a refused WebSocket upgrade included). Any thread.
bool isAuthenticationError(std::string_view text);

}  // namespace tarnix::service
