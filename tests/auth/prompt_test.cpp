// The token prompt: line editing and errors in process over a pseudo-terminal, and the built
// binary's -auth under a pseudo-terminal (no echo, terminal mode restored, also on signals).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "auth/credentials.hpp"
#include "support/test_support.hpp"

namespace tarnix::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnix::testing::BuiltBinary;
using tarnix::testing::TempDir;

// Owns both ends of a pseudo-terminal: the test types and reads on the master, the program under
// test uses the slave. The slave stays open here as well, so the mode can still be read after a
// child has ended. A copy would close the same descriptors twice.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
        }
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    termios Mode() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave, &t), 0);
        return t;
    }
};

bool SameMode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Loops because write may take only part of the text. A failed ASSERT leaves only this helper, so
// the caller runs on after it.
void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        ASSERT_GT(n, 0) << std::strerror(errno);
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Runs the prompt with standard input replaced by `fd`; returns what it printed.
std::string PromptWithStdin(int fd, Result<Credentials>& result) {
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
    ::testing::internal::CaptureStdout();
    result = PromptForCredentials();
    std::string out = ::testing::internal::GetCapturedStdout();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return out;
}

// The input is typed before the prompt starts, so one thread is enough: the terminal holds the
// bytes until they are read. This also means the prompt must not discard pending input when it
// changes the mode. The echo of this early typing goes to the master, not to the captured standard
// output.
TEST(PromptForCredentials, LineEditingOverATerminal) {
    struct Case {
        const char* name;
        std::string typed;  // written before the prompt reads
        bool rawErase;      // the terminal leaves DEL to the program
        std::string token;  // empty: expect `error`
        std::string error = "";
    };
    // Ctrl+D (0x04) makes the terminal hand over what the line holds so far. After abc, the first
    // one passes on the three bytes without a newline and the second, on an empty line, gives a
    // read of zero bytes, which ends the input with abc as the token. A lone 0x04 gives the
    // zero-byte read at once, hence the EOF error.
    const Case cases[] = {
        {"blanks around the token are removed", "  my token \t\n", false, "my token"},
        {"backspace removes the last byte", "abcX\bdef\n", false, "abcdef"},
        {"backspace on nothing is harmless", "\b\bab\n", false, "ab"},
        {"DEL removes the last byte",
         "abcX\x7f"
         "def\n",
         true, "abcdef"},
        {"only the first line is read", "first\nsecond\n", false, "first"},
        {"end of input after some bytes", "abc\x04\x04", false, "abc"},
        {"only blanks", "   \t \n", false, "", "authorization token cannot be empty"},
        {"end of input at once", "\x04", false, "", "failed to read token: EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        if (c.rawErase) {
            termios t = pty.Mode();
            // In line mode the terminal handles its erase character itself, and DEL is the usual
            // one. Disabling it lets 0x7f through, so the prompt has to remove the X of abcX.
            t.c_cc[VERASE] = _POSIX_VDISABLE;
            ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &t), 0);
        }
        // Taken after the erase character was changed, so the prompt must restore the mode it
        // found and not some default.
        const termios before = pty.Mode();
        WriteAll(pty.master, c.typed);

        Result<Credentials> result = Error("not run");
        std::string out = PromptWithStdin(pty.slave, result);

        EXPECT_TRUE(SameMode(pty.Mode(), before)) << "terminal mode not restored";
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->Token, c.token);
            EXPECT_EQ(out, "Authorization Token: \n");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
            // The newline is expected once a line was read, even a blank one, but not after a
            // failed read. rfind with position 0 tests for a prefix.
            EXPECT_EQ(out, c.error.rfind("failed to read", 0) == 0 ? "Authorization Token: "
                                                                   : "Authorization Token: \n");
        }
    }
}

// A regular file has no terminal mode to change, so the prompt must fail with ENOTTY, although the
// file holds a usable token.
TEST(PromptForCredentials, StandardInputFromAFile) {
    TempDir tmp;
    const fs::path file = tmp.path() / "token.txt";
    std::ofstream(file) << "secret\n";
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Result<Credentials> result = Error("not run");
    std::string out = PromptWithStdin(fd, result);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              std::string("failed to read token: ") + std::strerror(ENOTTY));
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(out, "Authorization Token: ");
}

// The built binary on a pseudo-terminal that it takes as its controlling terminal.
class PtyChild {
  public:
    PtyChild(const std::vector<std::string>& args, const fs::path& home) {
        std::vector<std::string> argv = {BuiltBinary("tarnix").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=dumb"};
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            env.push_back(std::string("ASAN_OPTIONS=") + asan);
        // Filled only once argv and env are complete: a later push_back could move the strings and
        // leave these pointers dangling.
        std::vector<char*> argvp, envp;
        for (auto& s : argv) argvp.push_back(s.data());
        argvp.push_back(nullptr);
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);

        // Read before the fork, as the child may turn echo off at any moment after it.
        initialMode_ = pty_.Mode();
        pid_ = ::fork();
        // The child leaves by _exit when a step fails, so it does not run the test process's exit
        // handlers or flush its buffers a second time. The codes 125, 126 and 127 tell the failed
        // steps apart.
        if (pid_ == 0) {
            ::close(pty_.master);
            if (::login_tty(pty_.slave) != 0) ::_exit(126);
            // No address is reachable from here: a run that goes on to the tunnel fails at once.
            if (!tarnix::testing::IsolateNetworkHere()) ::_exit(125);
            ::execve(argvp[0], argvp.data(), envp.data());
            ::_exit(127);
        }
    }
    ~PtyChild() {
        // A pid of -1 from a failed fork must not reach kill, where it means every process that
        // may be signalled. A child already reaped is skipped too, as its pid may belong to
        // another process by now.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    // Reads output until `done` holds or the time is up; false on timeout.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Each turn reads output, so the child does not stay blocked on a full terminal, and then
        // looks for its exit. The 20 ms poll keeps the loop turning when no output comes, so that
        // a changed mode is noticed too.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{pty_.master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                ssize_t n = ::read(pty_.master, buf, sizeof buf);
                if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
            }
            if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        }
        return true;
    }

    // The prompt is up and the terminal no longer echoes.
    bool WaitForQuietPrompt() {
        // Both are needed: text typed after the prompt appears but before echo is off would come
        // back in output_.
        return PumpUntil([&] {
            return output_.find("Authorization Token: ") != std::string::npos &&
                   (pty_.Mode().c_lflag & ECHO) == 0;
        });
    }

    bool WaitForExit() {
        if (!PumpUntil([&] { return exited_; })) return false;
        // Exit can be noticed while output is still unread, as a turn reads at most 4096 bytes.
        // This condition never holds, so the full 100 ms is spent reading and the false result is
        // ignored.
        PumpUntil([] { return false; }, 100ms);  // what is still in the terminal's buffer
        return true;
    }

    void Type(std::string_view s) { WriteAll(pty_.master, s); }
    pid_t pid() const { return pid_; }
    int status() const { return status_; }
    const std::string& output() const { return output_; }
    bool ModeRestored() const { return SameMode(pty_.Mode(), initialMode_); }
    bool Echoes() const { return (pty_.Mode().c_lflag & ECHO) != 0; }

  private:
    Pty pty_;
    termios initialMode_{};
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string output_;
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AuthFlag, TypedTokenIsStoredWithoutEcho) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Lines end in CR LF because the terminal puts a return before each newline written to it.
        std::string after;  // output after the saved-to line
    };
    const Case cases[] = {
        {"auth alone ends after storing", {"-auth"}, 0, ""},
        {"auth with a subdomain goes on to fetch the tunnel",
         {"-auth", "-subdomain", "myapp"},
         1,
         "\xf0\x9f\x94\x84 Fetching tunnel configuration for subdomain: myapp\r\n\r\n"
         "\xe2\x9d\x8c ERROR: Failed to fetch tunnel configuration for subdomain 'myapp'\r\n"
         "   Please check:\r\n"
         "   - The subdomain exists and is associated with your account\r\n"
         "   - Your authentication token is valid\r\n"
         "   - You have network connectivity\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        PtyChild child(c.args, home.path());
        ASSERT_TRUE(child.WaitForQuietPrompt()) << child.output();
        // Blanks around the token, a backspace handled by the prompt and a DEL by the terminal.
        child.Type(
            "  my-tokX\ben"
            "Z\x7f"
            "  \n");
        ASSERT_TRUE(child.WaitForExit()) << child.output();

        ASSERT_TRUE(WIFEXITED(child.status())) << child.status();
        EXPECT_EQ(WEXITSTATUS(child.status()), c.status);
        const fs::path file = home.path() / ".tarnix" / "credentials";
        // Nothing of what was typed comes back: only the prompt, its newline and the notice.
        EXPECT_EQ(child.output(), "Authorization Token: \r\nCredentials saved to " + file.string() +
                                      "\r\n" + c.after);
        // The terminal takes Z away with its DEL, so the prompt gets my-tokX, a backspace and en
        // between blanks; it drops the X and trims, leaving my-token.
        EXPECT_EQ(ReadFile(file), "my-token\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(child.ModeRestored());
        EXPECT_TRUE(child.Echoes());
    }
}

TEST(AuthFlag, SignalDuringThePromptRestoresTheTerminal) {
    struct Case {
        const char* name;
        int signal;
        bool fromKeyboard;  // Ctrl+C on the terminal, else kill()
    };
    const Case cases[] = {
        {"Ctrl+C", SIGINT, true},
        {"terminate", SIGTERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        PtyChild child({"-auth"}, home.path());
        ASSERT_TRUE(child.WaitForQuietPrompt()) << child.output();
        child.Type("half-typed");
        if (c.fromKeyboard) {
            // The terminal turns this byte into SIGINT for its foreground process group, so this
            // works only while the prompt leaves signal keys enabled.
            child.Type("\x03");
        } else {
            ASSERT_EQ(::kill(child.pid(), c.signal), 0);
        }
        ASSERT_TRUE(child.WaitForExit()) << child.output();
        // The child must die of the signal itself; an ordinary exit after restoring the terminal
        // would not pass.
        ASSERT_TRUE(WIFSIGNALED(child.status())) << child.status();
        EXPECT_EQ(WTERMSIG(child.status()), c.signal);
        EXPECT_TRUE(child.ModeRestored());
        EXPECT_TRUE(child.Echoes());
        // Neither the half-typed text nor a ^C may show, and no newline is expected.
        EXPECT_EQ(child.output(), "Authorization Token: ");
        EXPECT_FALSE(fs::exists(home.path() / ".tarnix" / "credentials"));
    }
}

}  // namespace
}  // namespace tarnix::auth
