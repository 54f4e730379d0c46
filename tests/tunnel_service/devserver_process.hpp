#pragma once
// Runs the built tarnix-devserver as a child process with its standard output on a pipe, for the
// tests that drive it over the network. Its standard error passes through to the test's.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnix::testing {

class DevServerProcess {
  public:
    /// Starts the devserver with "-port 0" and `args`, and waits (at most 20 s) for its first
    /// line "listening on 127.0.0.1:<port>". Throws when it does not come.
    explicit DevServerProcess(const std::vector<std::string>& args);
    /// Ends the child if it still runs (SIGTERM, then SIGKILL) and reaps it.
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    /// Everything the child has written to standard output so far.
    std::string Output() const;
    /// Waits until the output holds `text` (at most `timeout`); false on timeout.
    bool WaitForOutput(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Sends `signal` and waits (at most `timeout`) for the child to end. Returns its exit
    /// status, 128 + the signal when a signal ended it, or -1 when it did not end in time (it is
    /// then killed).
    int Signal(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void ReadOutput(int fd);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::string output_;
    bool eof_ = false;
};

}  // namespace tarnix::testing
