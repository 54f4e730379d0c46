#include "console/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console/console.hpp"

namespace tarnix::console {
namespace {

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What the restore needs, written before `active` is raised so that a signal handler that sees
// `active` also sees the rest.
struct Saved {
    std::atomic<bool> active{false};
    int inputFd = -1;
    int outputFd = -1;
    bool haveMode = false;
    termios mode{};
};
Saved g_saved;

// Signals whose default action ends the process. SIGINT and SIGTERM are covered only while
// nobody else handles them: the entry point takes them over for its orderly shutdown.
constexpr int kFatalSignals[] = {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kEndSignals[] = {SIGINT, SIGTERM};
constexpr int kMaxSignal = 65;
struct sigaction g_previous[kMaxSignal];
bool g_installed[kMaxSignal];
std::mutex g_handlersMu;

bool IsFault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL; }

void OnEndingSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    RestoreTerminalNow();
    // Hand the signal on as if we had never been here. A fault raised by the processor comes
    // back by itself when the instruction runs again, with its own context for whoever handles
    // it; a sent signal has to be raised anew.
    sigaction(sig, &g_previous[sig], nullptr);
    errno = savedErrno;
    if (!(IsFault(sig) && info != nullptr && info->si_code > 0)) raise(sig);
}

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnEndingSignal;
}

void InstallHandler(int sig, bool onlyIfDefault) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || IsOurs(current)) return;
    const bool isHandler = (current.sa_flags & SA_SIGINFO) != 0 ||
                           (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    const bool isIgnored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
    if (isIgnored || (onlyIfDefault && isHandler)) return;
    struct sigaction ours {};
    ours.sa_sigaction = OnEndingSignal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_SIGINFO | SA_NODEFER;
    g_previous[sig] = current;
    if (sigaction(sig, &ours, nullptr) == 0) g_installed[sig] = true;
}

void InstallHandlers() {
    std::lock_guard lock(g_handlersMu);
    for (int sig : kFatalSignals) InstallHandler(sig, false);
    for (int sig : kEndSignals) InstallHandler(sig, true);
}

void RemoveHandlers() {
    std::lock_guard lock(g_handlersMu);
    for (int sig = 1; sig < kMaxSignal; ++sig) {
        if (!g_installed[sig]) continue;
        g_installed[sig] = false;
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        // Leave a handler that someone installed after us in place.
        if (IsOurs(current)) {
            sigaction(sig, &g_previous[sig], nullptr);
        }
    }
}

void RestoreAtExit() { RestoreTerminalNow(); }

int g_resizePipe[2] = {-1, -1};

void OnResize(int) {
    const int savedErrno = errno;
    const char w = 'w';
    (void)!::write(g_resizePipe[1], &w, 1);
    errno = savedErrno;
}

}  // namespace

void RestoreTerminalNow() noexcept {
    if (!g_saved.active.exchange(false)) return;
    // Only async-signal-safe calls from here on.
    if (g_saved.outputFd >= 0)
        (void)!::write(g_saved.outputFd, kLeaveScreen, sizeof kLeaveScreen - 1);
    if (g_saved.haveMode) tcsetattr(g_saved.inputFd, TCSANOW, &g_saved.mode);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<termios> ReadMode(int fd) {
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) return std::nullopt;
    return mode;
}

void WriteMode(int fd, const termios& mode) { (void)tcsetattr(fd, TCSANOW, &mode); }

std::optional<WindowSize> ReadWindowSize(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return WindowSize{ws.ws_col, ws.ws_row};
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

TerminalSession::TerminalSession(int inputFd, int outputFd) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(RestoreAtExit); });

    const std::optional<termios> mode = ReadMode(inputFd);
    g_saved.inputFd = inputFd;
    g_saved.outputFd = outputFd;
    g_saved.haveMode = mode.has_value();
    if (mode) g_saved.mode = *mode;
    g_saved.active.store(true);
    InstallHandlers();

    if (mode) {
        termios raw = *mode;
        // Raw input: bytes as typed, no echo, no signals from keys (Ctrl+C arrives as a key).
        // Output processing stays on so that stray line feeds still return the carriage.
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                              ICRNL | IXON);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        WriteMode(inputFd, raw);
    }
    WriteAll(outputFd, kEnterScreen, sizeof kEnterScreen - 1);
}

TerminalSession::~TerminalSession() {
    RestoreTerminalNow();
    RemoveHandlers();
}

int ResizeEventsFd() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (::pipe2(g_resizePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = OnResize;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, nullptr);
    });
    return g_resizePipe[0];
}

}  // namespace tarnix::console
