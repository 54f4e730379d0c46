#include "auth/credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/build_info.hpp"
#include "config/home.hpp"

namespace tarnix::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view Trim(std::string_view s) {
    auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

Error OsError(int err) { return Error(std::strerror(err)); }
Error PathError(std::string_view op, const fs::path& path, int err) {
    return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

void PrintOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

fs::path CredentialsDir(const fs::path& home) {
    return home / fmt::format(".{}", config::kProgramName);
}

// Creates the directory and its missing parents; an existing directory is left as it is.
Result<void> MakeDirs(const fs::path& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", dir, ENOTDIR);
    }
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto r = MakeDirs(parent, mode); !r) return r;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", dir, err);
    }
    return {};
}

Result<void> WriteFile(const fs::path& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return PathError("open", path, errno);
    Result<void> result;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = PathError("write", path, errno);
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && result) result = PathError("close", path, errno);
    return result;
}

Result<std::string> ReadFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return PathError("read", path, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {boost::system::in_place_value, std::move(data)};
}

// The terminal mode to put back if a signal ends the process during the prompt. Only the prompt
// (main thread, start-up) writes these, before the handlers are installed.
int g_promptFd = -1;
termios g_savedMode{};
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};

const struct sigaction& PreviousAction(int sig) {
    return sig == SIGINT ? g_previousInt : g_previousTerm;
}

// Runs only when the signal reaches a thread other than the prompting one, which takes its
// signals through a descriptor instead.
extern "C" void RestoreTerminalAndReraise(int sig) {
    ::tcsetattr(g_promptFd, TCSANOW, &g_savedMode);
    ::sigaction(sig, &PreviousAction(sig), nullptr);
    ::raise(sig);
}

// Holds the terminal in no-echo mode while the prompt reads, and turns an interrupt or terminate
// signal into something the read loop can wait on next to the terminal: the prompting thread
// blocks both and reads them from a signalfd. A blocking read() that a handler has to interrupt
// can miss a signal that lands just before the call; waiting on both descriptors cannot.
// Every way out of the prompt puts the terminal mode, the signal actions and the mask back.
class NoEchoPrompt {
  public:
    NoEchoPrompt(int fd, const termios& saved) {
        g_promptFd = fd;
        g_savedMode = saved;
        // A signal that the process ignores stays ignored.
        ::sigaction(SIGINT, nullptr, &g_previousInt);
        ::sigaction(SIGTERM, nullptr, &g_previousTerm);
        hookInt_ = g_previousInt.sa_handler != SIG_IGN;
        hookTerm_ = g_previousTerm.sa_handler != SIG_IGN;

        sigset_t taken;
        sigemptyset(&taken);
        if (hookInt_) sigaddset(&taken, SIGINT);
        if (hookTerm_) sigaddset(&taken, SIGTERM);
        struct sigaction handler {};
        handler.sa_handler = RestoreTerminalAndReraise;
        handler.sa_mask = taken;
        if (hookInt_) ::sigaction(SIGINT, &handler, nullptr);
        if (hookTerm_) ::sigaction(SIGTERM, &handler, nullptr);
        ::pthread_sigmask(SIG_BLOCK, &taken, &previousMask_);
        signalFd_ = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd_ < 0) {
            error_ = errno;
            return;
        }

        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON | ISIG;
        quiet.c_iflag |= ICRNL;
        if (::tcsetattr(fd, TCSANOW, &quiet) != 0) error_ = errno;
    }
    ~NoEchoPrompt() {
        ::tcsetattr(g_promptFd, TCSANOW, &g_savedMode);
        if (signalFd_ >= 0) ::close(signalFd_);
        if (hookInt_) ::sigaction(SIGINT, &g_previousInt, nullptr);
        if (hookTerm_) ::sigaction(SIGTERM, &g_previousTerm, nullptr);
        // A signal taken from the descriptor was raised again just before: it is delivered here,
        // with the process's own action, once the terminal is back in its old mode.
        ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    NoEchoPrompt(const NoEchoPrompt&) = delete;
    NoEchoPrompt& operator=(const NoEchoPrompt&) = delete;

    int error() const { return error_; }

    // Waits until the terminal has input (returns true) or a signal came (raises it again to be
    // delivered once the mask is restored, and returns false with errno EINTR).
    bool WaitForInput() {
        for (;;) {
            pollfd fds[2] = {{g_promptFd, POLLIN, 0}, {signalFd_, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    ::raise(static_cast<int>(info.ssi_signo));
                    errno = EINTR;
                    return false;
                }
                continue;
            }
            if (fds[0].revents != 0) return true;
        }
    }

  private:
    sigset_t previousMask_{};
    int signalFd_ = -1;
    bool hookInt_ = false;
    bool hookTerm_ = false;
    int error_ = 0;
};

Result<std::string> ReadSecretLine(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return OsError(errno);
    NoEchoPrompt prompt(fd, saved);
    if (prompt.error() != 0) return OsError(prompt.error());

    std::string line;
    for (;;) {
        if (!prompt.WaitForInput()) return OsError(errno);
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return OsError(errno);
        }
        if (n == 0) {
            if (!line.empty()) break;
            return Error("EOF");
        }
        if (c == '\b' || c == '\x7f') {
            if (!line.empty()) line.pop_back();
        } else if (c == '\n') {
            break;
        } else if (c != '\r') {
            line.push_back(c);
        }
    }
    return {boost::system::in_place_value, std::move(line)};
}

}  // namespace

Result<Credentials> PromptForCredentials() {
    PrintOut("Authorization Token: ");
    auto line = ReadSecretLine(STDIN_FILENO);
    if (!line) return Error::Wrap("failed to read token", line.error());
    PrintOut("\n");
    std::string_view token = Trim(*line);
    if (token.empty()) return Error("authorization token cannot be empty");
    return Credentials{std::string(token)};
}

Result<void> SaveCredentialsUnder(const Result<fs::path>& home, const Credentials& credentials) {
    if (!home) return Error::Wrap("failed to get home directory", home.error());
    const fs::path dir = CredentialsDir(*home);
    if (auto r = MakeDirs(dir, 0700); !r) {
        return Error::Wrap(fmt::format("failed to create .{} directory", config::kProgramName),
                           r.error());
    }
    const fs::path file = dir / "credentials";
    if (auto r = WriteFile(file, credentials.Token + "\n", 0600); !r) {
        return Error::Wrap("failed to write credentials file", r.error());
    }
    PrintOut(fmt::format("Credentials saved to {}\n", file.string()));
    return {};
}

Result<Credentials> LoadCredentialsUnder(const Result<fs::path>& home) {
    if (!home) return Error::Wrap("failed to get home directory", home.error());
    const fs::path file = CredentialsDir(*home) / "credentials";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        return Error("credentials file not found. Run with --auth to set up authentication");
    }
    auto data = ReadFile(file);
    if (!data) return Error::Wrap("failed to read credentials file", data.error());
    std::string_view token = Trim(*data);
    if (token.empty()) return Error("invalid credentials file format - empty token");
    return Credentials{std::string(token)};
}

Result<void> SaveCredentials(const Credentials& credentials) {
    return SaveCredentialsUnder(config::UserHomeDir(), credentials);
}

Result<Credentials> LoadCredentials() { return LoadCredentialsUnder(config::UserHomeDir()); }

void PrintAuthSetupInstructions() {
    std::string rule;
    for (int i = 0; i < 66; ++i) rule += "\u2501";
    PrintOut(
        fmt::format("\n{0}\n"
                    "\u26a0\ufe0f  Authentication Required\n"
                    "{0}\n"
                    "\nTo get started:\n"
                    "  1. Sign up or log in at https://{1}\n"
                    "  2. Go to your Profile page\n"
                    "  3. Copy your authorization token\n"
                    "  4. Run: {2} --auth\n"
                    "  5. Paste your token when prompted\n"
                    "\n{0}\n\n",
                    rule, config::kServiceBaseDomain, config::kProgramName));
}

}  // namespace tarnix::auth
