#pragma once
// A long-running child process for end-to-end tests: started with its own environment, its
// standard output and error captured to a file, ended by its PID.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnix::testing {

class Process {
  public:
    struct Options {
        std::map<std::string, std::string> env;  // added to the inherited environment
        std::vector<std::string> unsetEnv;
        std::filesystem::path outputFile;  // standard output and error; /dev/null when empty
        bool terminal = false;             // run on a terminal of its own (columns x 24)
                                           // whose output is copied to outputFile
        unsigned short columns = 80;
        bool pipe = false;           // standard output and error into a pipe whose
                                     // reader copies them to outputFile
        bool obeyFileModes = false;  // when run as root, without the capabilities
                                     // that override file permission bits
    };

    Process(std::vector<std::string> argv, Options options);
    ~Process();  // kills the child (SIGKILL) when it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    /// Sends a signal to the child.
    void Signal(int signo) const;
    /// Waits for the child to end; its exit status (128+signal when killed), or empty on time-out.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    bool Running();
    /// The captured output so far.
    std::string Output() const;
    /// Waits until the captured output contains `text`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
    /// Types on the child's terminal (only with Options::terminal).
    void Type(std::string_view keys) const;

  private:
    pid_t pid_ = -1;
    int terminal_ = -1;   // the terminal's controlling side
    int pipe_ = -1;       // the read end of the output pipe
    std::thread copier_;  // terminal or pipe output -> output file
    std::optional<int> status_;
    std::filesystem::path outputFile_;
};

}  // namespace tarnix::testing
