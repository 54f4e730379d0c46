/*
 * Starts the service as a child process and follows its standard output. A reader thread appends
 * what arrives to output_ under mu_ and notifies changed_; the constructor, WaitForOutput and
 * Signal all wait on that condition. End of file on the pipe doubles as the sign that the child
 * has ended.
 */
#include "devserver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/test_support.hpp"

namespace tarnix::testing {

DevServerProcess::DevServerProcess(const std::vector<std::string>& args) {
    int fds[2];
    // dup2 in the child clears the close-on-exec flag on the copy, so standard output survives
    // execv while both original pipe ends close by themselves.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> argv{BuiltBinary("tarnix-devserver").string(), "-port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvp;
    // The pointers refer into the strings of argv, which must not change until execv has run.
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execv(argvp[0], argvp.data());
        _exit(127);
    }
    // With the parent's write end open, the reader would never see end of file.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { ReadOutput(fd); });

    constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
    std::unique_lock lock(mu_);
    // End of file also ends the wait, so a child that dies early fails at once instead of after 20
    // s.
    const bool ready = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
        return eof_ || output_.find('\n') != std::string::npos;
    });
    const std::string first = output_.substr(0, output_.find('\n'));
    lock.unlock();
    if (!ready || !first.starts_with(kPrefix)) {
        Signal(SIGKILL);
        throw std::runtime_error("devserver did not start; its first line: " + first);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(kPrefix.size())));
}

DevServerProcess::~DevServerProcess() {
    if (pid_ > 0) Signal(SIGTERM);
    if (reader_.joinable()) reader_.join();
}

void DevServerProcess::ReadOutput(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is repeated, not taken for the end.
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
            eof_ = true;
            changed_.notify_all();
            break;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
}

std::string DevServerProcess::Output() const {
    std::lock_guard lock(mu_);
    return output_;
}

bool DevServerProcess::WaitForOutput(std::string_view text,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return output_.find(text) != std::string::npos; });
}

int DevServerProcess::Signal(int signal, std::chrono::milliseconds timeout) {
    // The id is reset after reaping, so a second call returns -1 and cannot signal an unrelated
    // process that got the same number.
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    // The child holds the only write end of the pipe: its end of output is its exit.
    bool ended;
    {
        std::unique_lock lock(mu_);
        ended = changed_.wait_for(lock, timeout, [&] { return eof_; });
    }
    if (!ended) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!ended) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGTERM (15) gives 143, so an expected 0 proves an orderly exit.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace tarnix::testing
