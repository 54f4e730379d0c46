#pragma once
// Turns successive screens into the bytes that update the terminal: only lines that changed
// are rewritten, each addressed by its row. Lines are cut to the window width and, when the
// screen is taller than the window, its last rows are shown. Not thread-safe: the event loop
// owns it.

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
    std::vector<std::string> lines_;
    int width_ = 0;
    int height_ = 0;
    bool full_ = true;
};

}  // namespace tarnix::console
