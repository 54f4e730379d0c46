/*
 * Gives tests scratch directories, temporary environment changes, a lookup for built programs,
 * small output parsers and a blocking program runner. Run prepares arguments and environment
 * before it forks, feeds standard input, then polls both output pipes until they close or time
 * runs out, and reaps the child last. The child leads its own session, so a time-out can kill its
 * whole process group. IsolateNetworkHere changes the process that calls it, which is why Run and
 * CanIsolateNetwork call it only in a forked child.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace tarnix::testing {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("tarnix-test-" + std::to_string(rd()));
        // create_directory returns false when the name is already taken, so the loop tries another
        // random number; other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path BuiltBinary(const std::string& name) {
    const char* dir = std::getenv("TARNIX_BIN_DIR");
    std::filesystem::path root = dir ? dir : ".";
    // The usual build locations are tried first; the walk over the whole tree below is the
    // fallback and takes the first regular file with that name.
    for (auto candidate : {root / name, root / "src" / name, root / "tools" / "devserver" / name}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() == name) return entry.path();
    }
    throw std::runtime_error("built binary not found: " + name);
}

bool IsolateNetworkHere() { return unshare(CLONE_NEWNET) == 0; }

bool CanIsolateNetwork() {
    pid_t pid = fork();
    // The trial runs in a throwaway child, so the test process keeps its own network whatever the
    // answer.
    if (pid == 0) _exit(IsolateNetworkHere() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        bool drop = options.env.count(name) > 0;
        for (auto& u : options.unsetEnv) drop = drop || u == name;
        // Names that options.env sets are dropped here and appended once below, so env wins over
        // both the inherited value and unsetEnv.
        if (!drop) envStrings.push_back(entry);
    }
    for (auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // execve wants writable char pointers, so they point into a copy of the const argv.
    std::vector<std::string> args = argv;
    std::vector<char*> argvp;
    for (auto& s : args) argvp.push_back(s.data());
    argvp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        if (options.stdinText) {
            dup2(inPipe[0], 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child must not keep the originals: holding inPipe[1] would stop it from ever seeing
        // end of file on its own standard input.
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]})
            close(fd);
        // This makes the child's process group ID equal to its PID, which the kill(-pid) on
        // time-out needs.
        setsid();
        // A relative argv[0] is resolved by execve after this step, so against cwd. A failed chdir
        // and a failed execve both give 127.
        if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
        if (options.isolateNetwork && !IsolateNetworkHere()) _exit(125);
        execve(argvp[0], argvp.data(), envp.data());
        _exit(127);
    }
    // The parent drops the ends it does not use; with outPipe[1] or errPipe[1] still open here,
    // the reads below would never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (options.stdinText) {
        const std::string& text = *options.stdinText;
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(inPipe[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    // Closing the write end is what tells the child its input is complete.
    close(inPipe[1]);

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool timedOut = false;
    char buf[65536];
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // poll skips entries whose descriptor is negative, so a stream that has ended (set to -1
        // below) plays no further part.
        int r = poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is handled by reading as well, since data may still be in the pipe; only a
            // read of 0 or an error closes the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (timedOut) {
        // The negative PID kills the whole group; the second call covers a child that has not
        // reached setsid yet.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A time-out is reported as -1 rather than as the 137 that its own SIGKILL would give.
    if (timedOut) {
        result.exitStatus = -1;
    } else if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

// After the mark, "8080" followed by a newline gives 8080; "80" with nothing after it gives 0, as
// does "70000" with its newline. Only the first mark in the output is looked at.
std::uint16_t ListeningPort(std::string_view output) {
    constexpr std::string_view kMark = "listening on 127.0.0.1:";
    const std::size_t at = output.find(kMark);
    if (at == std::string_view::npos) return 0;
    const std::string_view digits = output.substr(at + kMark.size());
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Only a whole line counts: the digits may still be on their way.
    const bool whole = ec == std::errc() && end != digits.data() + digits.size() && *end == '\n';
    return whole && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// The shape "99+" accepts "12-x" but not "1a-x". Text beyond the shape is ignored, and text
// shorter than it never matches.
bool StartsWithShape(std::string_view text, std::string_view shape) {
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        const bool fits = shape[i] == '9'   ? c >= '0' && c <= '9'
                          : shape[i] == '+' ? c == '+' || c == '-'
                                            : c == shape[i];
        if (!fits) return false;
    }
    return true;
}

// The name is kept as a pointer, so it must outlive the object; a string literal does. The old
// value is copied, because setenv may invalidate what getenv returned.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// An absent old value leads to unsetenv, so a variable that was unset does not come back as an
// empty one. Nested objects for one name restore correctly when destroyed in reverse order.
ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

}  // namespace tarnix::testing
