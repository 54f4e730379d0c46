/*
 * Exercises saving and loading of the credentials file against real temporary directories. Most
 * tests pass the home directory as a Result to the ...Under variants, which lets them inject a
 * missing home without touching the environment; the last one goes through HOME and the public
 * pair. They pin down the exact file contents, permission bits, console output and error texts, so
 * a change in wording fails here as well.
 */
#include "auth/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_support.hpp"

namespace tarnix::auth {
namespace {

namespace fs = std::filesystem;
using tarnix::testing::TempDir;

// Wraps a path as a successful home lookup; the failing lookup is built directly from an Error
// where it is needed.
Result<fs::path> Home(const fs::path& p) { return {boost::system::in_place_value, p}; }

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so a regular file with st_mode 0100600 compares equal to
    // 0600.
    return st.st_mode & 07777;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller's next step.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(SaveCredentials, CreatesPrivateDirectoryAndFile) {
    TempDir tmp;
    const fs::path home = tmp.path() / "new" / "home";  // missing parents are created too
    ::testing::internal::CaptureStdout();
    auto r = SaveCredentialsUnder(Home(home), {"tok-123"});
    // The capture ends before the first ASSERT, which would otherwise return with stdout still
    // redirected.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message();
    const fs::path file = home / ".tarnix" / "credentials";
    EXPECT_EQ(out, "Credentials saved to " + file.string() + "\n");
    EXPECT_EQ(ReadAll(file), "tok-123\n");
    EXPECT_EQ(ModeOf(home / ".tarnix"), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(SaveCredentials, ExistingDirectoryAndFileKeepTheirModes) {
    TempDir tmp;
    const fs::path dir = tmp.path() / ".tarnix";
    const fs::path file = dir / "credentials";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // Longer than the new token on purpose: without truncation, the tail of the old text would
    // remain behind "new\n".
    WriteAll(file, "an older and much longer token\n");
    // chmod sets the exact bits whatever the umask. 0750 and 0640 differ from the 0700 and 0600
    // given to new entries, so a save that reset the modes would be noticed.
    ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    ::testing::internal::CaptureStdout();
    auto r = SaveCredentialsUnder(Home(tmp.path()), {"new"});
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ReadAll(file), "new\n");
    EXPECT_EQ(ModeOf(dir), 0750u);
    EXPECT_EQ(ModeOf(file), 0640u);
}

TEST(SaveCredentials, ErrorsNameTheStepAndKeepTheCause) {
    // The expected text is a function because it contains the temporary path, which is new for
    // each case. Lambdas without captures convert to these plain pointers.
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& home);
        std::string (*expected)(const fs::path& home);
    };
    const Case cases[] = {
        {"tarnix directory is a file", [](const fs::path& h) { WriteAll(h / ".tarnix", "x"); },
         [](const fs::path& h) {
             return "failed to create .tarnix directory: mkdir " + (h / ".tarnix").string() +
                    ": Not a directory";
         }},
        {"credentials file is a directory",
         [](const fs::path& h) { fs::create_directories(h / ".tarnix" / "credentials"); },
         [](const fs::path& h) {
             return "failed to write credentials file: open " +
                    (h / ".tarnix" / "credentials").string() + ": Is a directory";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.prepare(tmp.path());
        ::testing::internal::CaptureStdout();
        auto r = SaveCredentialsUnder(Home(tmp.path()), {"tok"});
        // The success message must not appear when nothing was saved.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.expected(tmp.path()));
        ASSERT_NE(r.error().cause(), nullptr);
    }
}

TEST(Credentials, MissingHomeDirectory) {
    // The lookup has already failed, so both functions must return its error, wrapped, and keep
    // the original reachable as the cause.
    const Result<fs::path> noHome = Error("$HOME is not defined");
    auto saved = SaveCredentialsUnder(noHome, {"tok"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "failed to get home directory: $HOME is not defined");
    ASSERT_NE(saved.error().cause(), nullptr);
    EXPECT_EQ(saved.error().cause()->message(), "$HOME is not defined");

    auto loaded = LoadCredentialsUnder(noHome);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "failed to get home directory: $HOME is not defined");
}

TEST(LoadCredentials, TrimsTheStoredToken) {
    struct Case {
        const char* name;
        std::string content;
        std::string token;  // empty: the empty-token error
    };
    const Case cases[] = {
        {"as saved", "tok-123\n", "tok-123"},
        {"no trailing newline", "tok-123", "tok-123"},
        {"edited by hand", "\n\n  \ttok-123 \r\n\n", "tok-123"},
        {"inner blanks kept", " a b \n", "a b"},
        {"only white space", "  \n\t\r\n", ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp.path() / ".tarnix");
        WriteAll(tmp.path() / ".tarnix" / "credentials", c.content);
        auto r = LoadCredentialsUnder(Home(tmp.path()));
        // An empty expected token marks the cases that must fail: a file of white space only is
        // treated like an empty one.
        if (c.token.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "invalid credentials file format - empty token");
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->Token, c.token);
        }
    }
}

TEST(LoadCredentials, MissingOrUnreadableFile) {
    TempDir tmp;
    auto missing = LoadCredentialsUnder(Home(tmp.path()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "credentials file not found. Run with --auth to set up authentication");

    const fs::path file = tmp.path() / ".tarnix" / "credentials";
    // A directory in the file's place opens for reading but fails on the first read, hence "read"
    // in the message, whereas saving already fails at "open". Unlike removed permissions, this
    // also works when the tests run as root.
    fs::create_directories(file);
    auto unreadable = LoadCredentialsUnder(Home(tmp.path()));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              "failed to read credentials file: read " + file.string() + ": Is a directory");
    EXPECT_NE(unreadable.error().cause(), nullptr);
}

TEST(Credentials, RoundTripThroughHomeEnvironment) {
    TempDir tmp;
    const char* old = std::getenv("HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::testing::internal::CaptureStdout();
    auto w = SaveCredentials({"round-trip"});
    ::testing::internal::GetCapturedStdout();
    auto r = LoadCredentials();
    // HOME is restored before any assertion can leave the test, so later tests see the original. A
    // variable that was unset is unset again, not left empty.
    if (old) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Token, "round-trip");
    EXPECT_TRUE(fs::exists(tmp.path() / ".tarnix" / "credentials"));
    EXPECT_EQ(r->GetBearerAuthHeader(), "Bearer round-trip");
}

}  // namespace
}  // namespace tarnix::auth
