#pragma once
// Display width of text on a terminal: escape sequences take no columns, combining marks and
// variation selectors none, East Asian wide and emoji-presentation characters two, everything
// else one. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix::console {

/// Columns that one character takes: 0, 1 or 2.
int RuneWidth(char32_t cp);

/// Length in bytes of the escape sequence that starts at `pos` (CSI, OSC ended by BEL or ST, or
/// a two-byte escape), or 0 when no escape starts there.
std::size_t EscapeLength(std::string_view text, std::size_t pos);

/// Appends the text with its control characters (C0, DEL and C1) and the bytes that are not
/// UTF-8 written as \xNN, and a backslash before every character of `alsoEscape`: text from
/// outside can then neither move the cursor nor start an escape sequence on the terminal.
void AppendVisible(std::string& out, std::string_view text, std::string_view alsoEscape = {});

/// Columns that the text takes, escape sequences left out.
int StringWidth(std::string_view text);

/// The text cut to at most `width` columns. Escape sequences are all kept (so resets and link
/// ends after the cut still apply); a wide character that would straddle the limit is dropped.
std::string TruncateToWidth(std::string_view text, int width);

}  // namespace tarnix::console
