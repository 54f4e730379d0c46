/*
 * Starts a child on a terminal of its own, on a pipe, or directly on the output file, and keeps
 * its PID for signals and reaping. In the first two modes a copier thread moves what the child
 * writes into the output file, so Output and WaitForOutput just read that file in every mode. Wait
 * is the one place that reaps the child; it stores the result in status_, which Running and later
 * calls to Wait look at first. The destructor depends on that order too: it ends the child, then
 * joins the copier, then closes the descriptors.
 */
#include "process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnix::testing {
namespace {

// In a forked child before execve: a root child keeps its capabilities across execve unless
// they leave the bounding set.
void DropFileModeOverrides() {
    // Shrinking the bounding set needs CAP_SETPCAP, which an ordinary user normally lacks, so a
    // child that is not root skips the calls.
    if (geteuid() != 0) return;
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
        // 126 marks a failed setup step, apart from the 127 used when execve fails. _exit leaves
        // the parent's exit handlers and copied stdio buffers alone.
        _exit(126);
    }
}

}  // namespace

Process::Process(std::vector<std::string> argv, Options options) : outputFile_(options.outputFile) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        // Inherited entries that options.env overrides are left out, so each name appears once. A
        // name in both env and unsetEnv still ends up set, because env is appended afterwards.
        bool drop = options.env.count(name) > 0;
        for (auto& u : options.unsetEnv) drop = drop || u == name;
        if (!drop) envStrings.push_back(entry);
    }
    for (auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into envStrings, which must not change from here until execve.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argvp;
    for (auto& s : argv) argvp.push_back(s.data());
    argvp.push_back(nullptr);

    const std::string out = outputFile_.empty() ? "/dev/null" : outputFile_.string();
    // Copies what the child writes on `fd` to the output file until the child's side closes.
    const auto startCopier = [this, out](int fd) {
        copier_ = std::thread([fd, out] {
            // If the file cannot be opened, the loop still drains fd, so the child does not block
            // on a full pipe or terminal.
            int file = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            char buf[4096];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;  // EIO (terminal) or end of file (pipe) once the child is gone
                if (file >= 0 && write(file, buf, static_cast<size_t>(n)) != n) break;
            }
            if (file >= 0) close(file);
        });
    };
    if (options.terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = options.columns;
        int child = -1;
        if (openpty(&terminal_, &child, nullptr, nullptr, &size) != 0) {
            throw std::runtime_error("openpty failed");
        }
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            close(terminal_);
            // login_tty starts a new session, makes this side its controlling terminal and puts it
            // on descriptors 0, 1 and 2.
            if (login_tty(child) != 0) _exit(126);
            if (options.obeyFileModes) DropFileModeOverrides();
            execve(argvp[0], argvp.data(), envp.data());
            _exit(127);
        }
        // The parent must give up its copy of the child's side, or the copier's read would not end
        // when the child exits.
        close(child);
        startCopier(terminal_);
        return;
    }
    int pipeFds[2] = {-1, -1};
    // Both pipe ends vanish from the child at execve; the copies dup2 puts on 1 and 2 do not
    // inherit the close-on-exec flag.
    if (options.pipe && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int fd = options.pipe ? pipeFds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || fd < 0) _exit(127);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // A session of its own keeps signals typed at the tester's terminal, such as Ctrl-C, from
        // reaching the child.
        setsid();
        if (options.obeyFileModes) DropFileModeOverrides();
        execve(argvp[0], argvp.data(), envp.data());
        _exit(127);
    }
    if (options.pipe) {
        close(pipeFds[1]);
        pipe_ = pipeFds[0];
        startCopier(pipe_);
    }
}

Process::~Process() {
    if (Running()) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    // The copier still reads terminal_ or pipe_, so it has to finish before they are closed.
    if (copier_.joinable()) copier_.join();
    if (terminal_ >= 0) close(terminal_);
    if (pipe_ >= 0) close(pipe_);
}

void Process::Type(std::string_view keys) const {
    while (terminal_ >= 0 && !keys.empty()) {
        ssize_t n = write(terminal_, keys.data(), keys.size());
        if (n <= 0) return;
        keys.remove_prefix(static_cast<size_t>(n));
    }
}

void Process::Signal(int signo) const {
    if (pid_ > 0) kill(pid_, signo);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child killed by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0) return std::nullopt;
        // The deadline is checked after waitpid, so a limit of 0 still polls once; Running relies
        // on this.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::Running() {
    if (status_ || pid_ <= 0) return false;
    // This may reap the child as a side effect, leaving its status for a later Wait.
    return !Wait(std::chrono::milliseconds(0)).has_value();
}

std::string Process::Output() const {
    if (outputFile_.empty()) return {};
    std::ifstream in(outputFile_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text that came during the final sleep, and gives a limit of 0 one
    // check.
    return Output().find(text) != std::string::npos;
}

}  // namespace tarnix::testing
