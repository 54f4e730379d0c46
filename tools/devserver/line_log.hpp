#pragma once
// The devserver's output: whole lines on standard output, gathered while the event loop is busy
// and written with one system call when it gets to the flush. Loop thread only.

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tarnix::devserver {

class LineLog {
public:
    explicit LineLog(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    ~LineLog() { Flush(); }
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    /// Adds one line (the line feed is added here).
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

    boost::asio::any_io_executor executor_;
    std::string buffer_;
    bool scheduled_ = false;
};

}  // namespace tarnix::devserver
