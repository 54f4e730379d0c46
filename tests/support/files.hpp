#pragma once
// Small header-only helpers of the end-to-end and file tests: reading files back, their modes
// and directory listings, waiting for a condition, and whether a console gave its terminal back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::testing {

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// The permission bits of the file (a failed test when it cannot be looked at).
inline mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// The names in the directory, sorted.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// Polls `done` until it holds or the time is up; its last answer.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

/// Whether the console gave the terminal back: after the last switch to the alternate screen
/// comes the switch back, with the cursor shown again.
inline bool TerminalRestored(const std::string& output) {
    const auto entered = output.rfind("\x1b[?1049h");
    if (entered == std::string::npos) return false;
    const std::string after = output.substr(entered);
    return after.find("\x1b[?1049l") != std::string::npos &&
           after.find("\x1b[?25h") != std::string::npos;
}

}  // namespace tarnix::testing
