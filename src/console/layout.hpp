#pragma once
// Styled lines made of spans, their width, word wrapping and padding, and their rendering to
// text with escape sequences. Pure functions; any thread.

#include <string>
#include <vector>

#include "console/style.hpp"

namespace tarnix::console {

/// A run of text in one style; when `link` is set the text is also a hyperlink to it.
struct Span {
    std::string text;
    Style style;
    std::string link;
};
using Line = std::vector<Span>;

/// Columns that the line takes.
int LineWidth(const Line& line);

/// Breaks the line into lines of at most `width` columns: at the last blank that fits, blanks at
/// a break dropped; a word longer than the width is cut where the width ends. A line that fits
/// comes back as it was.
std::vector<Line> WrapLine(const Line& line, int width);

/// The line as text: each span in its style, links as terminal hyperlinks.
std::string RenderLine(const Line& line, ColorProfile profile);

}  // namespace tarnix::console
