#pragma once
// Turns successive screens into the bytes that update the terminal: only lines that changed
// are rewritten, each addressed by its row, and rows that moved up together (a list that
// scrolled) are moved on the terminal by deleting and inserting rows instead of being written
// again. Lines are cut to the window width and, when the screen is taller than the window, its
// last rows are shown. Not thread-safe: the event loop owns it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::console {

class Renderer {
  public:
    /// 0 for an unknown width or height: nothing is cut.
    void Resize(int width, int height);
    /// The next frame rewrites every line.
    void Invalidate() { full_ = true; }
    /// The bytes that change the last frame into `screen` (lines separated by '\n'); empty
    /// when nothing changed.
    std::string Frame(std::string_view screen);

  private:
    static constexpr std::size_t kMinRowsMoved = 2;

    // Moves the rows of the last frame that `next` shows higher up, on the terminal (into `out`)
    // and in `lines_`.
    void moveRows(const std::vector<std::string>& next, std::string& out);

    std::vector<std::string> lines_;
    int width_ = 0;
    int height_ = 0;
    bool full_ = true;
};

}  // namespace tarnix::console
