#include "console/renderer.hpp"

#include <fmt/format.h>

#include "console/width.hpp"

namespace tarnix::console {

void Renderer::Resize(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    full_ = true;
}

std::string Renderer::Frame(std::string_view screen) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = screen.find('\n', start);
        std::string_view line = screen.substr(start, nl == std::string_view::npos ? nl : nl - start);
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
