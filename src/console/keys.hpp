#pragma once
// Key names for the bytes a terminal in raw mode sends. Printable characters are named by
// themselves ("q", "Q", "é"); control characters "ctrl+<letter>" with a few named ones
// ("enter", "tab", "backspace", "esc"); a key pressed with Alt is "alt+<name>"; cursor and
// editing keys by name ("up", "delete", "pgdown", ...). Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tarnix::console {

/// The keys in one read from the terminal, in order. Escape sequences that name no key here are
/// left out.
std::vector<std::string> DecodeKeys(std::string_view bytes);

}  // namespace tarnix::console
