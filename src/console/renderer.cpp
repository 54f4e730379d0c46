#include "console/renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "console/width.hpp"

namespace tarnix::console {

void Renderer::Resize(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    full_ = true;
}

void Renderer::moveRows(const std::vector<std::string>& next, std::string& out) {
    // The longest run of rows that the new screen shows `shift` rows higher than the last one
    // did (a list that scrolled): with the shortest such shift when two are as long.
    const std::size_t rows = std::min(next.size(), lines_.size());
    std::size_t bestTop = 0;
    std::size_t bestLength = 0;
    std::size_t bestShift = 0;
    for (std::size_t shift = 1; shift < rows; ++shift) {
        std::size_t length = 0;
        for (std::size_t i = 0; i + shift < rows; ++i) {
            const bool moved = next[i] != lines_[i] && next[i] == lines_[i + shift];
            length = moved ? length + 1 : 0;
            if (length > bestLength) {
                bestLength = length;
                bestTop = i + 1 - length;
                bestShift = shift;
            }
        }
    }
    // Two rows or more: moving them costs about as much as writing one.
    if (bestLength < kMinRowsMoved) return;
    // Deleting rows at the top of the run pulls everything below up; inserting as many blank
    // rows after the run pushes what lies below it back where it was. Only the rows that
    // scrolled in are left to write.
    const std::size_t top = bestTop;
    const std::size_t end = bestTop + bestLength;  // first row after the run
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[{}M\x1b[{};1H\x1b[{}L", top + 1,
                   bestShift, end + 1, bestShift);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(top),
                 lines_.begin() + static_cast<std::ptrdiff_t>(top + bestShift));
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(end), bestShift, std::string());
}

std::string Renderer::Frame(std::string_view screen) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = screen.find('\n', start);
        std::string_view line =
            screen.substr(start, nl == std::string_view::npos ? nl : nl - start);
        lines.push_back(width_ > 0 && StringWidth(line) > width_ ? TruncateToWidth(line, width_)
                                                                 : std::string(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (height_ > 0 && lines.size() > static_cast<std::size_t>(height_)) {
        lines.erase(lines.begin(), lines.end() - height_);
    }

    std::string out;
    if (full_) out += "\x1b[H\x1b[2J";
    if (!full_) moveRows(lines, out);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!full_ && i < lines_.size() && lines_[i] == lines[i]) continue;
        // Erase first, then write: erasing after a line that fills the last column would take
        // its last character with it.
        out += fmt::format("\x1b[{};1H\x1b[2K", i + 1);
        out += lines[i];
    }
    if (!full_ && lines.size() < lines_.size()) {
        out += fmt::format("\x1b[{};1H\x1b[J", lines.size() + 1);
    }
    full_ = false;
    lines_ = std::move(lines);
    return out;
}

}  // namespace tarnix::console
