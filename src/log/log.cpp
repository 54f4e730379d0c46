// Interim logger: one JSON line per call on standard output, under a lock.
// The full logger (formats, rotating file, batching) replaces this file.
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tarnix::log {
namespace {
std::mutex g_mu;
std::atomic<int> g_threshold{static_cast<int>(Level::Info)};
}  // namespace

void InitializeWithConfig(const LogConfig&) {}
void Initialize(std::string_view, std::string_view, std::string_view) {}
bool Enabled(Level level) { return static_cast<int>(level) <= g_threshold.load(); }
void Flush() {}

namespace detail {
fmt::memory_buffer& ThreadBuffer() {
    thread_local fmt::memory_buffer buf;
    return buf;
}
void Write(Level, std::string_view message, const std::string*) {
    std::lock_guard lock(g_mu);
    std::string line = fmt::format("{{\"msg\":\"{}\"}}\n", message);
    (void)!::write(1, line.data(), line.size());
}
void Exit(int status) { std::_Exit(status); }
}  // namespace detail
}  // namespace tarnix::log
