#pragma once
// Helpers shared by the console tests: fixed clocks, splitting screens into lines, a recording
// model host.

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "console/model.hpp"

namespace tarnix::console::testutil {

/// Today's date at the given local time of day.
inline std::chrono::system_clock::time_point LocalTime(int hour, int minute, int second) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos) return lines;
        start = nl + 1;
    }
}

inline config::Config TestConfig() {
    config::Config c;
    c.Subdomain = "myproject";
    c.LocalPort = 3000;
    c.Connections = 4;
    return c;
}

/// Records what the model asks of its host.
class RecordingHost : public ModelHost {
  public:
    void StartResume() override {
        std::lock_guard lock(mu);
        ++resumes;
    }
    bool UpdateRunning() override { return updateRunning; }
    void StartUpdate(std::map<std::string, std::string> binaries) override {
        std::lock_guard lock(mu);
        updates.push_back(std::move(binaries));
    }
    bool CopyToClipboard(const std::string& text) override {
        std::lock_guard lock(mu);
        copied.push_back(text);
        return clipboardWorks;
    }

    std::mutex mu;
    int resumes = 0;
    bool updateRunning = false;
    bool clipboardWorks = true;
    std::vector<std::map<std::string, std::string>> updates;
    std::vector<std::string> copied;
};

}  // namespace tarnix::console::testutil
