#pragma once
// The devserver's output: whole lines on standard output, gathered for a few milliseconds and
// written with one system call, so that a busy server spends no call per request on them. Loop
// thread only; destroy it before its io_context.

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <string_view>

namespace tarnix::devserver {

class LineLog {
  public:
    explicit LineLog(const boost::asio::any_io_executor& executor) : timer_(executor) {}
    ~LineLog() { Flush(); }
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    /// Adds one line (the line feed is added here); it is written within kDelay.
    template <class... Args>
    void Linef(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        buffer_.push_back('\n');
        ScheduleFlush();
    }

    /// Writes everything gathered now. Safe to repeat.
    void Flush();

  private:
    void ScheduleFlush();

    static constexpr std::chrono::milliseconds kDelay{20};
    static constexpr std::size_t kMaxGathered = 64 * 1024;

    boost::asio::steady_timer timer_;
    std::string buffer_;
    bool scheduled_ = false;
};

}  // namespace tarnix::devserver
