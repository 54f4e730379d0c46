/*
 * Measures, wraps and renders styled lines. WrapLine flattens the spans into cells, each
 * remembering the index of its span, looks for breaks on that flat list, and rebuilds spans from
 * cell ranges so that style and link survive a break. RenderLine then turns a finished line into
 * text with escape sequences.
 */
#include "console/layout.hpp"

#include <cstddef>

#include "base/utf8.hpp"
#include "console/width.hpp"

namespace tarnix::console {
namespace {

// One character as drawn, with the zero-width characters that follow it.
struct Cell {
    std::string bytes;
    int width = 0;
    std::size_t span = 0;
    bool blank = false;
};

std::vector<Cell> ToCells(const Line& line) {
    std::vector<Cell> cells;
    for (std::size_t s = 0; s < line.size(); ++s) {
        const std::string& text = line[s].text;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t start = pos;
            const char32_t cp = base::NextUtf8(text, pos);
            const int w = RuneWidth(cp);
            // A zero-width character joins the cell before it, so a break cannot part them. It
            // does so only within one span, because a cell has a single style.
            if (w == 0 && !cells.empty() && cells.back().span == s) {
                cells.back().bytes.append(text, start, pos - start);
                continue;
            }
            cells.push_back(Cell{text.substr(start, pos - start), w, s, cp == U' '});
        }
    }
    return cells;
}

Line FromCells(const Line& source, const std::vector<Cell>& cells, std::size_t begin,
               std::size_t end) {
    Line out;
    for (std::size_t i = begin; i < end; ++i) {
        const Cell& c = cells[i];
        if (out.empty() || i == begin || cells[i - 1].span != c.span) {
            const Span& from = source[c.span];
            out.push_back(Span{std::string(), from.style, from.link});
        }
        out.back().text += c.bytes;
    }
    return out;
}

}  // namespace

int LineWidth(const Line& line) {
    int width = 0;
    for (const Span& span : line) width += StringWidth(span.text);
    return width;
}

std::vector<Line> WrapLine(const Line& line, int width) {
    // A width of zero or less also returns the line unwrapped.
    if (LineWidth(line) <= width || width <= 0) return {line};
    const std::vector<Cell> cells = ToCells(line);
    std::vector<Line> out;

    std::size_t begin = 0;  // first cell of the line being filled
    int used = 0;
    std::size_t i = 0;
    const auto emit = [&](std::size_t end) {
        std::size_t last = end;
        while (last > begin && cells[last - 1].blank) --last;
        out.push_back(FromCells(line, cells, begin, last));
    };
    while (i < cells.size()) {
        const Cell& c = cells[i];
        // The first cell is taken even when it is wider than the line, so every pass makes
        // progress.
        if (used + c.width <= width || i == begin) {
            used += c.width;
            ++i;
            continue;
        }
        if (c.blank) {
            // The blank falls on the break: end the line here and drop the blanks.
            emit(i);
        } else {
            // Back up to the last blank of this line, unless the word fills the whole line.
            std::size_t brk = i;
            while (brk > begin && !cells[brk - 1].blank) --brk;
            // With "ab cde" at width 4, the d does not fit; brk moves back to the c, "ab" is
            // emitted without its blank, and filling resumes with "cde".
            if (brk > begin) {
                emit(brk);
                i = brk;
            } else {
                emit(i);
            }
        }
        while (i < cells.size() && cells[i].blank) ++i;
        begin = i;
        used = 0;
    }
    if (begin < cells.size()) emit(cells.size());
    return out;
}

std::string RenderLine(const Line& line, ColorProfile profile) {
    std::string out;
    for (const Span& span : line) {
        if (span.link.empty()) {
            out += Render(span.style, span.text, profile);
            continue;
        }
        // The first sequence opens the hyperlink with its target; the same sequence with an empty
        // target closes it.
        std::string linked = "\x1b]8;;" + span.link + "\x1b\\" + span.text + "\x1b]8;;\x1b\\";
        out += Render(span.style, linked, profile);
    }
    return out;
}

}  // namespace tarnix::console
