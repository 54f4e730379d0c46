#pragma once
// Writing text to the system clipboard: through the terminal (OSC 52, which terminals and
// multiplexers pass to the clipboard) and through wl-copy or xclip where one is installed and
// its display is set.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "console/style.hpp"

namespace tarnix::console {

/// Standard base64 with padding.
std::string Base64(std::string_view data);

/// The OSC 52 sequence that puts `text` on the clipboard: "\033]52;c;<base64>\a".
std::string Osc52(std::string_view text);

/// Runs the program (argv[0] a path) without a shell, writes `text` to its standard input and
/// waits at most `timeout` for it to end. True when it ended with status 0. Its output goes to
/// /dev/null.
bool RunWithInput(const std::vector<std::string>& argv, std::string_view text,
                  std::chrono::milliseconds timeout);

/// Where `name` lies on PATH (as given in `path`), or empty.
std::string FindOnPath(std::string_view name, std::string_view path);

/// Puts `text` on the clipboard. The OSC 52 write counts as success when `outputIsTerminal`;
/// a helper program that ends well counts too. Blocks for as long as the helper runs (at most
/// about two seconds). Reads PATH, WAYLAND_DISPLAY and DISPLAY through `env`.
bool CopyToClipboard(const std::string& text, int outputFd, bool outputIsTerminal,
                     const EnvLookup& env);

}  // namespace tarnix::console
