// The self-update's steps: the manifest check against a real local server, the download and
// checksum rules, the install with its user-level fallback and its all-or-nothing replace, the
// console-facing sequence of performUpdate, and what a restart hands to the new image.

#include "update/update.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/build_info.hpp"
#include "log/log.hpp"
#include "support/files.hpp"
#include "support/local_http_server.hpp"
#include "support/test_support.hpp"

namespace tarnix::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Entries;
using ::testing::HasSubstr;
using testing::LocalHttpServer;
using testing::ModeOf;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::TempDir;

// SHA-256 of "new build\n".
constexpr const char* kNewBuildDigest =
    "288765569ab03c0fbf107b0f870fb74c42fff3d4b295613911a955cf8e967492";

// Opening truncates, so an existing file is replaced whole, but its directory must already exist.
// The stream closes on return, so a following read sees the full text.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The log goes to a file of the test's own; Log() reads what has been written so far.
class LogCapture {
  public:
    // dir_ is declared below but already built when this body runs, so its path is usable. Create
    // the capture before the call it watches, since the configuration only steers lines logged
    // after it.
    LogCapture() {
        log::LogConfig c;
        c.Level = "info";
        c.Format = "text";
        c.ServiceName = "tarnix-client";
        c.FilePath = (dir_.path() / "update.log").string();
        c.FileOnly = true;
        log::InitializeWithConfig(c);
    }
    std::string Log() const {
        log::Flush();
        return ReadAll(dir_.path() / "update.log");
    }

  private:
    TempDir dir_;
};

std::string Url(const LocalHttpServer& server, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

TEST(UpdateManifest, DecodesFieldsAndRejectsWrongTypes) {
    auto full = ParseManifest(
        R"({"version":"1.2","build_id":"b7","build_time":1700000001,"commit_sha":"abc",)"
        R"("binaries":{"linux-amd64":"gs://rel/v/linux"},"extra":[1,2]})");
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(full->Version, "1.2");
    EXPECT_EQ(full->BuildID, "b7");
    EXPECT_EQ(full->BuildTime, 1700000001);
    EXPECT_EQ(full->CommitSHA, "abc");
    EXPECT_EQ(full->Binaries.at("linux-amd64"), "gs://rel/v/linux");

    auto empty = ParseManifest(R"({"unknown":true})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->BuildTime, 0);
    EXPECT_TRUE(empty->Binaries.empty());

    // The number 18446744073709551615 is 2^64 - 1, more than a signed 64-bit integer holds. The
    // last entry is a complete object followed by text, which a parser stopping at the closing
    // brace would accept.
    for (const char* bad :
         {R"({"build_time":"1700000001"})", R"({"build_time":1.5})",
          R"({"build_time":18446744073709551615})", R"({"version":3})", R"({"binaries":["x"]})",
          R"({"binaries":{"linux-amd64":1}})", "[1]", "{", R"({"build_time":1} trailing)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseManifest(bad).has_value());
    }
}

TEST(UpdateCheck, ComparesBuildTimesAndTreatsEveryFailureAsNoUpdate) {
    struct Case {
        const char* name;
        std::string buildTime;
        int status;
        std::string body;
        bool available;
        std::string latest;
        std::size_t requests;
        std::string logLine;
    };
    // The comparison is strict: 1700000000 against itself is up to date, against 1700000001 it is
    // an update. Missing binaries do not hide an update here; DownloadUpdate is what reports that
    // the platform has no build.
    const Case cases[] = {
        {"unknown build time makes no request", "unknown", 200, R"({"build_time":2})", false, "", 0,
         ""},
        {"unparsable build time makes no request", "12abc", 200, R"({"build_time":2})", false, "",
         0, "Failed to parse build time: parsing "},
        {"same build time", "1700000000", 200, R"({"build_time":1700000000})", false, "", 1,
         "Client is up to date"},
        {"one second newer", "1700000000", 200,
         R"({"build_time":1700000001,"binaries":{"linux-amd64":"gs://b/x"}})", true, "1700000001",
         1, "Update available!"},
        {"newer without binaries", "1700000000", 200, R"({"build_time":1700000001})", true,
         "1700000001", 1, "Update available!"},
        {"build time as a string", "1700000000", 200, R"({"build_time":"1700000001"})", false, "",
         1, "Failed to parse manifest: "},
        {"not found", "1700000000", 404, "no such object", false, "", 1,
         "Failed to fetch manifest: HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        LocalHttpServer server([&](const ServerRequest&) {
            ServerResponse r;
            r.status = c.status;
            r.body = c.body;
            return r;
        });
        const UpdateCheck found = checkForUpdates(
            c.buildTime, Url(server, "/v0/b/rel/o/latest%2Fmanifest.json?alt=media"), 3s);
        EXPECT_EQ(found.available, c.available);
        EXPECT_EQ(found.latestBuild, c.latest);
        EXPECT_EQ(found.manifest.has_value(), c.available);
        // A count of zero shows that the running build's time is parsed before anything is
        // fetched.
        EXPECT_EQ(server.Requests().size(), c.requests);
        if (!c.logLine.empty()) {
            EXPECT_THAT(capture.Log(), HasSubstr(c.logLine));
        }
        // "unknown" ends the check before its first log line, while an unparsable time such as
        // "12abc" gets a failure line of its own.
        if (c.buildTime == "unknown") {
            EXPECT_THAT(capture.Log(), ::testing::Not(HasSubstr("Checking for updates")));
        }
    }
}

TEST(UpdateCheck, SlowOrUnreachableServerEndsWithinTheLimit) {
    // The answer comes after 5 seconds and its build time 9 is newer than the 1 passed below, so a
    // check that waited for it would report an update. A result of false shows that the 500 ms
    // limit cut in.
    LocalHttpServer slow([](const ServerRequest&) {
        ServerResponse r;
        r.delay = 5s;
        r.body = R"({"build_time":9})";
        return r;
    });
    for (const std::string& url :
         {Url(slow, "/manifest"),
          "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/m"}) {
        SCOPED_TRACE(url);
        LogCapture capture;
        const auto started = std::chrono::steady_clock::now();
        const UpdateCheck found = checkForUpdates("1", url, 500ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_FALSE(found.available);
        EXPECT_THAT(capture.Log(), HasSubstr("Failed to check for updates: "));
    }
}

TEST(UpdateCheck, ManifestAddressAndPlatform) {
    EXPECT_EQ(GetCurrentPlatform(), "linux-amd64");
    const config::ServiceLocation production;
    EXPECT_THAT(UpdateManifestURL(production), HasSubstr("/o/latest%2Fmanifest.json?alt=media"));
    // The manifest address has to be built on StorageBase, so that a change of host there reaches
    // the manifest too.
    EXPECT_TRUE(UpdateManifestURL(production).starts_with(StorageBase(production) + "/v0/b/"));
    EXPECT_EQ(StorageBase(production), "https://" + std::string(config::kObjectStorageHost));
    // The local run mode downloads from its service, over plain HTTP.
    EXPECT_EQ(StorageBase({.Local = true}), "http://localhost:8080");
    EXPECT_EQ(StorageBase({.Local = true, .Address = "127.0.0.1:41234"}), "http://127.0.0.1:41234");
}

TEST(UpdateDownload, ObjectLocationsBecomeDownloadAddresses) {
    struct Case {
        std::string location;
        std::string address;
    };
    const Case cases[] = {
        {"gs://b/x/y", "http://h/v0/b/b/o/x%2Fy?alt=media"},
        {"gs://b/x/y.sha256", "http://h/v0/b/b/o/x%2Fy.sha256?alt=media"},
        {"b/x", "http://h/v0/b/b/o/x?alt=media"},
        {"gs://rel/a b/c%d", "http://h/v0/b/rel/o/a b%2Fc%d?alt=media"},
        {"gs://bucket-only", ""},
        {"gs://", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(convertGSToHTTPS(c.location, "http://h"), c.address);
    }
}

TEST(UpdateDownload, TemporaryRootFollowsTMPDIR) {
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path root;
    };
    // An empty TMPDIR counts as unset, so the root does not become an empty path.
    const Case cases[] = {{std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/x", "/var/x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("<unset>"));
        ScopedEnv env("TMPDIR", c.tmpdir);
        EXPECT_EQ(updateTempRoot(), c.root);
    }
}

// A storage server holding one build at x/y in bucket b, with a checksum answer per case.
class StorageTest : public ::testing::Test {
  protected:
    // TMPDIR points into the fixture's own directory, so DownloadUpdate works there and a test can
    // list what was left behind.
    StorageTest() : tmpEnv_("TMPDIR", tmp_.path().string()) {}

    void Serve(int binaryStatus, int checksumStatus, std::string checksum) {
        // The handler copies the statuses and the checksum because it outlives this call. A
        // repeated Serve builds the new server before the old one is destroyed, so the port
        // changes and Base() has to be read again.
        server_ = std::make_unique<LocalHttpServer>([=](const ServerRequest& req) {
            ServerResponse r;
            if (req.target == "/v0/b/b/o/x%2Fy?alt=media") {
                r.status = binaryStatus;
                r.body = "new build\n";
            } else if (req.target == "/v0/b/b/o/x%2Fy.sha256?alt=media") {
                r.status = checksumStatus;
                r.body = checksum;
            } else {
                r.status = 404;
            }
            return r;
        });
    }
    // Call Serve first: server_ is null until then.
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    // The order of these members matters: tmpEnv_ is built from tmp_ and, being declared later, is
    // destroyed before it.
    TempDir tmp_;
    ScopedEnv tmpEnv_;
    std::unique_ptr<LocalHttpServer> server_;
};

TEST_F(StorageTest, DownloadVerifiesIntoAPrivateDirectory) {
    // This is the layout sha256sum prints, digest and then file name; only the first word is
    // compared.
    Serve(200, 200, std::string(kNewBuildDigest) + "  tarnix-linux-amd64\n");
    LogCapture capture;
    auto path = DownloadUpdate({{"linux-amd64", "gs://b/x/y"}}, Base());
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(path->filename(), "tarnix-new");
    EXPECT_EQ(path->parent_path().parent_path(), tmp_.path());
    // The file lies in a fresh directory directly below TMPDIR, and mode 0700 keeps other users
    // out of it.
    EXPECT_EQ(ModeOf(path->parent_path()), 0700u);
    EXPECT_EQ(ReadAll(*path), "new build\n");
    EXPECT_EQ(Entries(path->parent_path()), std::vector<std::string>{"tarnix-new"})
        << "the checksum file is gone";
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v0/b/b/o/x%2Fy?alt=media");
    EXPECT_EQ(requests[1].target, "/v0/b/b/o/x%2Fy.sha256?alt=media");
    const std::string log = capture.Log();
    EXPECT_THAT(log, HasSubstr("Downloading update from: " + Base() + "/v0/b/b/o/x%2Fy?alt=media"));
    EXPECT_THAT(log, HasSubstr("Update downloaded and verified successfully"));
}

TEST_F(StorageTest, FailuresNameTheirCauseAndLeaveNothing) {
    // The digest is compared by exact case, so the right value in capitals must still fail. The
    // cast to unsigned char is there because toupper is undefined for negative values.
    const std::string upper = [] {
        std::string s = kNewBuildDigest;
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }();
    const std::string jsonDoc = R"({"error":{"code":404,"xy":12}})";  // 30 bytes
    ASSERT_EQ(jsonDoc.size(), 30u);
    struct Case {
        const char* name;
        std::map<std::string, std::string> binaries;
        int binaryStatus;
        int checksumStatus;
        std::string checksum;
        std::string error;
    };
    // The expected messages show how the checksum text is handled: surrounding blanks are trimmed,
    // a JSON-looking text is refused before any comparison, and only the first word counts, so the
    // " f" of the last row does not appear in its message.
    const std::vector<Case> cases = {
        {"no build for this platform",
         {{"darwin-arm64", "gs://b/x/y"}},
         200,
         200,
         kNewBuildDigest,
         "no binary available for platform: linux-amd64"},
        {"build not found",
         {{"linux-amd64", "gs://b/x/y"}},
         404,
         200,
         kNewBuildDigest,
         "failed to download binary: HTTP 404"},
        {"checksum not found",
         {{"linux-amd64", "gs://b/x/y"}},
         200,
         403,
         kNewBuildDigest,
         "failed to download checksum: HTTP 403"},
        {"empty checksum",
         {{"linux-amd64", "gs://b/x/y"}},
         200,
         200,
         "",
         "checksum verification failed: empty checksum file"},
        {"blank checksum",
         {{"linux-amd64", "gs://b/x/y"}},
         200,
         200,
         " \n\t ",
         "checksum verification failed: empty checksum file"},
        {"JSON error document",
         {{"linux-amd64", "gs://b/x/y"}},
         200,
         200,
         "  " + jsonDoc + "\n",
         "checksum verification failed: checksum file appears to be JSON, not plain text. "
         "Content: " +
             jsonDoc},
        {"upper-case digest",
         {{"linux-amd64", "gs://b/x/y"}},
         200,
         200,
         upper,
         "checksum verification failed: checksum mismatch: expected " + upper + ", got " +
             kNewBuildDigest},
        {"other digest",
         {{"linux-amd64", "gs://b/x/y"}},
         200,
         200,
         std::string(64, '0') + " f",
         "checksum verification failed: checksum mismatch: expected " + std::string(64, '0') +
             ", got " + kNewBuildDigest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(c.binaryStatus, c.checksumStatus, c.checksum);
        auto path = DownloadUpdate(c.binaries, Base());
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(path.error().message(), c.error);
        // Empty means that the private directory itself is gone, not just the files in it. The
        // cases share tmp_, so one leftover would fail the later cases as well.
        EXPECT_TRUE(Entries(tmp_.path()).empty());
    }
}

TEST_F(StorageTest, JsonChecksumShowsAtMostItsFirst100Bytes) {
    // The text is 152 bytes long and the message keeps a brace and 99 letters. It is not valid
    // JSON, so the check goes by how the text looks and not by parsing it.
    const std::string doc = "{" + std::string(150, 'j') + "}";
    Serve(200, 200, doc);
    auto path = DownloadUpdate({{"linux-amd64", "gs://b/x/y"}}, Base());
    ASSERT_FALSE(path.has_value());
    EXPECT_THAT(path.error().message(), ::testing::EndsWith("Content: " + doc.substr(0, 100)));
}

TEST_F(StorageTest, DownloadOverTheCapKeepsNothing) {
    Serve(200, 200, "");
    const fs::path file = tmp_.path() / "part";
    // The body "new build\n" has 10 bytes. A cap of 4 fails and leaves no file, while the cap of
    // 10 further down passes, so a body of exactly the limit is allowed.
    auto r = downloadFile(Base() + "/v0/b/b/o/x%2Fy?alt=media", file, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("response body exceeds 4 bytes"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(downloadFile(Base() + "/v0/b/b/o/x%2Fy?alt=media", file, 10).has_value());
    EXPECT_EQ(ReadAll(file), "new build\n");
}

// Runs `job` in a child process that, when the tests run as root, has lost the right to write
// where file modes forbid it; the child's result text comes back.
std::string InChildObeyingFileModes(const std::function<std::string()>& job) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The child works on a copy of the test's memory: changes the job makes there are lost to the
    // parent, and a failed assertion would not be counted here. Only files and the returned text
    // cross over.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Root passes file permission checks through capabilities, so without this step a 0555
        // directory would still accept writes and the fallback would never be tried.
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            // Version 3 of this interface spreads each set over two 32-bit words, hence two data
            // entries for one header. Both capabilities dropped here have numbers below 32, so
            // only data[0] changes.
            __user_cap_data_struct data[2] = {};
            if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
            const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
            // The kernel checks the effective set; clearing the permitted one too keeps the right
            // from being raised again.
            data[0].effective &= ~drop;
            data[0].permitted &= ~drop;
            if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        }
        const std::string out = job();
        // The child leaves through _exit, so the destructors of the copied fixture do not run;
        // they would delete the directory the parent still uses. Code 3 stands for a capability
        // call that failed, 4 for a failed write.
        if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // The read returns 0 only when no write end is open, which is why the parent has closed its
    // own. Draining before waitpid also lets a child finish whose text is larger than the pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

class InstallTest : public ::testing::Test {
  protected:
    InstallTest() {
        fs::create_directories(appDir_);
        WriteFile(exe_, "old build\n");
        fs::permissions(exe_, fs::perms(0755));
        fs::create_symlink(exe_, link_);
        WriteFile(newFile_, "new build\n");
    }
    // The executable is named through its symlink, so ApplyUpdate has to resolve it. The home
    // directory is only a path at this point; a test that needs it creates it.
    InstallPaths Paths() const { return {link_, root_.path() / "home"}; }

    // The paths below are computed from root_ in declaration order, so it has to stay first.
    TempDir root_;
    fs::path appDir_ = root_.path() / "app";
    fs::path exe_ = appDir_ / "tarnix";
    fs::path link_ = root_.path() / "tarnix-link";
    fs::path newFile_ = root_.path() / "tarnix-new";
};

TEST_F(InstallTest, ReplacesTheResolvedExecutableInPlace) {
    LogCapture capture;
    // A backup left under the same name must neither block the install nor survive it.
    WriteFile(exe_.string() + ".backup", "stale backup of an earlier run");
    auto r = ApplyUpdate(newFile_, Paths());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(ReadAll(exe_), "new build\n");
    // newFile_ was written without execute permission, so the install has to set this mode itself.
    EXPECT_EQ(ModeOf(exe_), 0755u);
    // The swap must hit the file behind the link; replacing the link would leave the old build in
    // the app directory.
    EXPECT_TRUE(fs::is_symlink(link_));
    EXPECT_EQ(Entries(appDir_), std::vector<std::string>{"tarnix"})
        << "no .backup, .test or staged file";
    EXPECT_FALSE(fs::exists(newFile_));
    EXPECT_EQ(InstalledPath(), exe_);
    const std::string log = capture.Log();
    EXPECT_THAT(log, HasSubstr("Updating binary in place: " + exe_.string()));
    EXPECT_THAT(log, HasSubstr("Update applied successfully to: " + exe_.string()));
}

TEST_F(InstallTest, FailureBeforeTheSwapLeavesTheOldBuild) {
    // With the source gone the copy fails, which comes before the executable is touched. The
    // checks below then want the old content and mode, and no staged or backup file beside it.
    fs::remove(newFile_);
    auto r = ApplyUpdate(newFile_, Paths());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to copy new binary: open " +
                                                           newFile_.string() + ": "));
    EXPECT_EQ(ReadAll(exe_), "old build\n");
    EXPECT_EQ(ModeOf(exe_), 0755u);
    EXPECT_EQ(Entries(appDir_), std::vector<std::string>{"tarnix"});
}

TEST_F(InstallTest, ReadOnlyDirectoryInstallsToTheUserPlace) {
    // Mode 0555 forbids creating or renaming entries in the directory, even though exe_ itself is
    // writable by its owner.
    fs::permissions(appDir_, fs::perms(0555));
    const fs::path home = Paths().home;
    fs::create_directories(home);
    const std::string result = InChildObeyingFileModes([&] {
        auto r = ApplyUpdate(newFile_, Paths());
        // InstalledPath is asked inside the child because that is the process in which ApplyUpdate
        // ran.
        return r ? InstalledPath().string() : "error: " + r.error().message();
    });
    // Deleting a file needs write permission on its directory, so without this the fixture's
    // cleanup could fail for an ordinary user.
    fs::permissions(appDir_, fs::perms(0755));
    const fs::path target = home / ".tarnix" / "bin" / "tarnix";
    EXPECT_EQ(result, target.string());
    EXPECT_EQ(ReadAll(target), "new build\n");
    EXPECT_EQ(ModeOf(target), 0755u);
    EXPECT_EQ(ModeOf(home / ".tarnix"), 0755u);
    EXPECT_EQ(ModeOf(home / ".tarnix" / "bin"), 0755u);
    EXPECT_EQ(Entries(home / ".tarnix" / "bin"), std::vector<std::string>{"tarnix"});
    EXPECT_EQ(ReadAll(exe_), "old build\n");
    EXPECT_EQ(Entries(appDir_), std::vector<std::string>{"tarnix"});

    // With no usable home either, the failure says where it stopped.
    fs::permissions(appDir_, fs::perms(0555));
    // A regular file in the place of home makes creating directories below it fail whatever the
    // permissions are.
    WriteFile(root_.path() / "not-a-dir", "");
    const std::string failure = InChildObeyingFileModes([&] {
        auto r = ApplyUpdate(newFile_, {link_, root_.path() / "not-a-dir"});
        return r ? std::string("installed") : r.error().message();
    });
    fs::permissions(appDir_, fs::perms(0755));
    EXPECT_THAT(failure, ::testing::StartsWith("failed to create user bin directory: "));
}

// What performUpdate tells the console, in order.
struct RecordingHost final : console::UpdateHost {
    struct Line {
        console::LogLevel level;
        std::string message;
        std::string details;
        // Equality lets a test compare whole vectors, so a missing, extra or swapped line fails.
        bool operator==(const Line&) const = default;
    };
    void AddActivityLine(console::LogLevel level, std::string message,
                         std::string details) override {
        lines.push_back({level, std::move(message), std::move(details)});
    }
    // Counting instead of restarting lets performUpdate return, and shows a restart that came
    // twice or not at all.
    void RestartAfterUpdate() override { ++restarts; }
    std::vector<Line> lines;
    int restarts = 0;
};

TEST(PerformUpdate, ReportsEachStageAndRestartsOnlyAfterSuccess) {
    using L = RecordingHost::Line;
    struct Case {
        const char* name;
        std::optional<std::string> downloadError;
        std::optional<std::string> applyError;
        std::vector<L> lines;
        int restarts;
        std::string logLine;
    };
    const std::string mismatch =
        "checksum verification failed: checksum mismatch: expected a, got b";
    // A failed download gives a single console line, so the start of the download is told to the
    // log alone. "Applying update..." appears only once a file is in hand.
    const Case cases[] = {
        {"download fails",
         mismatch,
         std::nullopt,
         {{console::LogError, "Update failed", mismatch}},
         0,
         "Failed to download update: " + mismatch},
        {"install fails",
         std::nullopt,
         "failed to copy new binary: disk full",
         {{console::LogInfo, "Applying update...", ""},
          {console::LogError, "Failed to apply update", "failed to copy new binary: disk full"}},
         0,
         "Failed to apply update: failed to copy new binary: disk full"},
        {"success",
         std::nullopt,
         std::nullopt,
         {{console::LogInfo, "Applying update...", ""},
          {console::LogSuccess, "Update successful! Restarting...", ""}},
         1,
         "Restarting application..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        TempDir tmp;
        const fs::path dir = tmp.path() / "tarnix-update-abc123";
        fs::create_directories(dir);
        WriteFile(dir / "tarnix-new", "new build\n");
        UpdateSteps steps;
        steps.download =
            [&](const std::map<std::string, std::string>& binaries) -> Result<fs::path> {
            EXPECT_EQ(binaries.at("linux-amd64"), "gs://b/x");
            if (c.downloadError) return Error(*c.downloadError);
            return Result<fs::path>(boost::system::in_place_value, dir / "tarnix-new");
        };
        steps.apply = [&](const fs::path& file) -> Result<void> {
            EXPECT_EQ(file, dir / "tarnix-new");
            if (c.applyError) return Error(*c.applyError);
            return {};
        };
        steps.showSuccessFor = 0ms;
        RecordingHost host;
        performUpdate({{"linux-amd64", "gs://b/x"}}, host, steps);
        EXPECT_EQ(host.lines, c.lines);
        EXPECT_EQ(host.restarts, c.restarts);
        const std::string log = capture.Log();
        EXPECT_THAT(log, HasSubstr("Downloading update..."));
        EXPECT_THAT(log, HasSubstr(c.logLine));
        // When the download fails, performUpdate gets no path and cannot know which directory to
        // remove. Once a file was handed over, its directory must go whether the install worked or
        // not.
        if (!c.downloadError) {
            EXPECT_FALSE(fs::exists(dir)) << "the download's directory is removed";
        }
    }
}

// The new image gets exactly the arguments and environment given, no descriptor it did not ask
// for, and no blocked signal.
TEST(Restart, ExecHandsOverArgumentsEnvironmentAndNothingElse) {
    TempDir tmp;
    const fs::path out = tmp.path() / "seen";
    // A successful Exec replaces the whole process image, so it has to run in a child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open("/dev/null", O_RDONLY), 50);  // no O_CLOEXEC
        // A signal mask survives an exec, so blocking SIGINT here shows whether Exec resets it.
        // Descriptor 50 plays the same part for open files, since a dup2 copy has no close-on-exec
        // flag.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
        // Builtins only, so that /proc/self is the new image itself.
        const std::string script =
            "exec > " + out.string() +
            "; echo \"$0|$1|$2|$SEEN_VALUE\"; "
            "[ -e /proc/self/fd/50 ] && echo leaked; "
            "while read k v; do [ \"$k\" = SigBlk: ] && echo \"$v\"; done < /proc/self/status";
        // With sh -c the argument after the script becomes $0, so "first arg" is $0, "two" is $1
        // and $2 stays empty. The value "a b=c" shows that a blank and a second equals sign come
        // through.
        Exec("/bin/sh", {"/bin/sh", "-c", script, "first arg", "two"}, {"SEEN_VALUE=a b=c"});
        ::_exit(9);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The script ends with the status of its last comparison, which need not be zero, so only a
    // normal exit is required here.
    ASSERT_TRUE(WIFEXITED(status));
    // SIGINT is signal 2, so had it stayed blocked the mask would end in 2 instead of 0. An
    // inherited descriptor 50 would add a "leaked" line between these two.
    EXPECT_EQ(ReadAll(out), "first arg|two||a b=c\n0000000000000000\n");

    // This call runs in the test process itself, which works only because Exec returns when the
    // file cannot be started.
    const Error missing = Exec(tmp.path() / "absent", {"absent"}, {});
    EXPECT_EQ(missing.message(), "No such file or directory");
}

}  // namespace
}  // namespace tarnix::update
