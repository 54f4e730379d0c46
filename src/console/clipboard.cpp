/*
 * Sends text to the clipboard as an escape sequence written to the terminal and as piped input to
 * helper programs. CopyToClipboard goes through the terminal, then wl-copy, then xclip, running a
 * helper when its display variable is set and FindOnPath locates it. One success is enough for a
 * true result, and a later failure does not undo it.
 */
#include "console/clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "console/terminal.hpp"

extern char** environ;

namespace tarnix::console {

// Each 3 input bytes become 4 characters of 6 bits, and a rest of 1 or 2 bytes is padded with '='.
// "M" (0x4D) gives n = 0x4D0000, whose top two groups are 19 and 16, so the result is "TQ==".
std::string Base64(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would set bits
        // belonging to the other bytes.
        const auto n = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Osc52(std::string_view text) { return "\x1b]52;c;" + Base64(text) + "\a"; }

std::string FindOnPath(std::string_view name, std::string_view path) {
    std::size_t start = 0;
    // The bound includes path.size() so that the empty entry after a trailing colon is tried too;
    // an empty path gives one round.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string dir(path.substr(start, end - start));
        // An empty PATH entry stands for the current directory.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

namespace {

// Writes to a pipe whose reader may already be gone, without the process dying of SIGPIPE:
// the signal is held back on this thread and a pending one is taken off again.
bool WriteToPipe(int fd, std::string_view data) {
    sigset_t pipeSet;
    sigset_t oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    const bool ok = WriteAll(fd, data.data(), data.size());
    if (!ok && errno == EPIPE) {
        // The failed write left SIGPIPE pending on this thread. It has to be consumed before the
        // old mask returns, or it would be delivered then; the zero timeout keeps this from
        // blocking.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return ok;
}

}  // namespace

bool RunWithInput(const std::vector<std::string>& argv, std::string_view text,
                  std::chrono::milliseconds timeout) {
    if (argv.empty()) return false;
    int input[2];
    // Close-on-exec keeps the child from inheriting the write end, with which it would never see
    // the end of its input. The copy that dup2 makes at descriptor 0 stays open.
    if (::pipe2(input, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return false;
    }
    // The read end is already closed on this side, so a helper that quits early makes the write
    // fail with EPIPE. Closing the write end afterwards tells the helper that the text is
    // complete.
    const bool written = WriteToPipe(input[1], text);
    ::close(input[1]);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Even a killed child must be waited for, or it would remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CopyToClipboard(const std::string& text, int outputFd, bool outputIsTerminal,
                     const EnvLookup& env) {
    bool copied = false;
    if (outputIsTerminal) {
        const std::string osc = Osc52(text);
        copied = WriteAll(outputFd, osc.data(), osc.size());
    }
    const auto value = [&](const char* name) -> std::string_view {
        const char* v = env(name);
        return v ? std::string_view(v) : std::string_view();
    };
    const std::string_view path = value("PATH");
    constexpr std::chrono::milliseconds kHelperTimeout{2000};
    if (!value("WAYLAND_DISPLAY").empty()) {
        if (std::string wlCopy = FindOnPath("wl-copy", path); !wlCopy.empty()) {
            // The call stands to the left of ||, so the helper runs even when the terminal write
            // has already succeeded.
            copied = RunWithInput({wlCopy}, text, kHelperTimeout) || copied;
        }
    }
    if (!value("DISPLAY").empty()) {
        if (std::string xclip = FindOnPath("xclip", path); !xclip.empty()) {
            copied =
                RunWithInput({xclip, "-selection", "clipboard"}, text, kHelperTimeout) || copied;
        }
    }
    return copied;
}

}  // namespace tarnix::console
