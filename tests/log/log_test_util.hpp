#pragma once
// Helpers shared by the log tests: a fixed time zone and clock, and reading log files back.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/format.hpp"

namespace tarnix::log::testing {

/// 2024-03-05 07:08:09.045 UTC.
inline Instant FixedInstant() { return Instant{1709622489, 45}; }

/// Sets the process's time zone for the life of the object and restores it afterwards.
class ScopedZone {
  public:
    explicit ScopedZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
        TimeCache::Invalidate();
    }
    ~ScopedZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        TimeCache::Invalidate();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

  private:
    std::optional<std::string> old_;
};

/// Makes the log's clock stand still at FixedInstant() for the life of the object.
class ScopedFixedClock {
  public:
    ScopedFixedClock() { SetClockForTesting(&FixedInstant); }
    ~ScopedFixedClock() { SetClockForTesting(nullptr); }
    ScopedFixedClock(const ScopedFixedClock&) = delete;
    ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// The whole decompressed content of a gzip file; fails the test when it is not valid gzip.
inline std::string ReadGzip(const std::filesystem::path& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << path;
    if (gz == nullptr) return {};
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "gzip read error in " << path;
    EXPECT_EQ(gzclose(gz), Z_OK);
    return out;
}

/// Splits text into lines, each keeping its newline; a final line without one is kept as is.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

inline unsigned Mode(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

}  // namespace tarnix::log::testing
