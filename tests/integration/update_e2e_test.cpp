// The self-update as a user meets it: tarnix, copied into a directory of its own, runs on a
// terminal in the local mode against the local service, which also serves a manifest one second
// newer than this build, a "newer build" (a probe that records how it was started) and its
// checksum. The banner appears, "u" installs the build and tarnix restarts into it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_info.hpp"
#include "net/curl_client.hpp"
#include "support/files.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "update/update.hpp"

// Runs the built client as a child process on a terminal and checks what an update leaves on the
// screen, on disk, in the log and in the process that follows. SetUp lays out a private directory
// tree, publishes the manifest and the probe, and starts the service, whose port goes into
// g_servicePort. It publishes no checksum, so a test writes one first, then calls StartClient, and
// only then types keys. UpdateAndRestart drives the successful path and returns the probe's
// record, which is compared with argv_ and ClientEnvironment().
extern char** environ;

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Entries;
using testing::LocalHttpServer;
using testing::ModeOf;
using testing::Process;
using testing::ReadAll;
using testing::TerminalRestored;
using testing::WaitUntil;

// An ofstream does not create directories, so the parents are made first. The stream is a
// temporary and closes at the end of the statement, so the text is on file before a caller hashes
// or serves it.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The port of the test's local service, a free one.
std::uint16_t g_servicePort = 0;

std::string ServiceAddress() { return "127.0.0.1:" + std::to_string(g_servicePort); }

// Returns the HTTP status, or -1 when the transfer gives no response. As -1 is no HTTP status, a
// caller that polls can simply compare with 200 and try again.
int PublicGet(const std::string& path) {
    net::CurlRequest request;
    request.url = "http://" + ServiceAddress() + path;
    request.timeout = 10s;
    auto r = net::CurlPerform(request);
    return r ? static_cast<int>(r->status) : -1;
}

// What the probe recorded: the file it ran from, its arguments and its environment.
struct Started {
    std::string exe;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// Expects one value per line behind a four-character prefix: "arg -connections" yields
// "-connections". Lines with another prefix are ignored. Arguments stay in file order, because
// their order is part of what the tests compare.
Started ReadStarted(const fs::path& file) {
    Started s;
    std::istringstream lines(ReadAll(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("exe ")) s.exe = line.substr(4);
        if (line.starts_with("arg ")) s.args.push_back(line.substr(4));
        if (line.starts_with("env ")) s.env.push_back(line.substr(4));
    }
    // Sorted like the result of ClientEnvironment(), so that the two lists compare equal whatever
    // order the variables had.
    std::sort(s.env.begin(), s.env.end());
    return s;
}

class UpdateEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<LocalHttpServer>(testing::EchoResponse);
        fs::create_directories(installDir_);
        fs::create_directories(home_);
        fs::create_directories(tmp_);
        // The client runs from a copy because an update replaces the file it was started from; the
        // binary in the build tree has to stay as it is for the other tests.
        fs::copy_file(testing::BuiltBinary("tarnix"), installed_);
        fs::permissions(installed_, fs::perms(0755));
        oldBuild_ = ReadAll(installed_);

        const fs::path probe = testing::BuiltBinary("update_restart_probe");
        newBuild_ = ReadAll(probe);
        const fs::path build = updates_ / "builds" / "linux-amd64" / "tarnix";
        WriteFile(build, newBuild_);
        // Hashes the published copy, the very file the service hands out. If hashing fails,
        // value() throws and the test stops here.
        digest_ = update::fileSHA256(build).value();
        WriteFile(updates_ / "latest" / "manifest.json",
                  R"({"version":"next","build_time":)" + std::to_string(newerTime_) +
                      R"(,"binaries":{"linux-amd64":"gs://)" + std::string(config::kUpdateBucket) +
                      R"(/builds/linux-amd64/tarnix"}})");

        Process::Options serviceOptions;
        serviceOptions.outputFile = root_.path() / "service.out";
        // Port 0 lets the system pick a free port, so runs side by side do not collide; the real
        // number has to be read from the service's output.
        service_ = std::make_unique<Process>(
            std::vector<std::string>{testing::BuiltBinary("tarnix-devserver").string(), "-port",
                                     "0", "-update-dir", updates_.string()},
            serviceOptions);
        // Each poll stores its reading in g_servicePort, and 0 means that no port has been
        // announced yet. A failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(WaitUntil(
            [&] { return (g_servicePort = testing::ListeningPort(service_->Output())) != 0; }, 10s))
            << service_->Output();
    }

    void TearDown() override {
        // client_ is null when StartClient was never reached, for example after a failed SetUp.
        if (client_ && client_->Running()) client_->Signal(SIGTERM);
        client_.reset();
        service_.reset();
        // The read-only test leaves this directory at 0555, and entries of a directory without
        // write permission cannot be removed by an ordinary user, so the mode goes back before
        // root_ is cleaned up.
        fs::permissions(installDir_, fs::perms(0755));
    }

    void WriteChecksum(const std::string& text) {
        WriteFile(updates_ / "builds" / "linux-amd64" / "tarnix.sha256", text);
    }

    // tarnix from its copy on a terminal wide enough for whole activity lines; the extra
    // variable shows that the environment reaches the restarted build.
    void StartClient(bool obeyFileModes = false) {
        // HOME and TMPDIR point into the test's own tree, which lets the tests look for the log,
        // the user's bin directory and leftovers of the download there. The mark's value holds
        // spaces and a second "=" to show that values arrive whole.
        options_.env = {{"HOME", home_.string()},
                        {"PELMAR_MODE", "local"},
                        {"PELMAR_SERVICE_ADDR", ServiceAddress()},
                        {"TERM", "dumb"},
                        {"TMPDIR", tmp_.string()},
                        {"TARNIX_E2E_MARK", "kept across the restart = yes"}};
        options_.unsetEnv = {"PROTOBUF_DISABLED"};
        options_.outputFile = root_.path() / "client.out";
        options_.terminal = true;
        options_.columns = 250;
        options_.obeyFileModes = obeyFileModes;
        // The first element is the full path of the copy; the tests compare the whole vector with
        // the probe's arguments, this element included.
        argv_ = {installed_.string(), "-connections", "1", std::to_string(app_->port()), "demo"};
        client_ = std::make_unique<Process>(argv_, options_);
        ASSERT_TRUE(client_->WaitForOutput(
            "Update available! (press 'u' to update) Latest build: " + std::to_string(newerTime_),
            20s))
            << client_->Output();
        // The banner says nothing about the tunnel, so a request through it has to succeed as well
        // before a test goes on.
        ASSERT_TRUE(WaitUntil([] { return PublicGet("/before") == 200; }, 20s))
            << client_->Output();
    }

    // The environment the client was started with, sorted.
    std::vector<std::string> ClientEnvironment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Only the first "=" ends the name; the value may contain more of them.
            const std::string name = entry.substr(0, entry.find('='));
            // An inherited TERM=xterm must not be listed beside the TERM=dumb that replaces it, so
            // overridden names are left out here and added from options_.env below.
            const bool dropped = options_.env.count(name) > 0 ||
                                 std::find(options_.unsetEnv.begin(), options_.unsetEnv.end(),
                                           name) != options_.unsetEnv.end();
            if (!dropped) env.push_back(entry);
        }
        for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
        std::sort(env.begin(), env.end());
        return env;
    }

    // Reads the file anew on each call, so a polling caller sees lines written since the last one.
    std::string LogFile() const {
        return ReadAll(home_ / ".tarnix" / "logs" / "tarnix-client.log");
    }

    // Presses "u" and waits for the probe to have run in tarnix's place.
    Started UpdateAndRestart() {
        client_->Type("u");
        EXPECT_TRUE(client_->WaitForOutput("Update successful! Restarting...", 30s))
            << client_->Output();
        EXPECT_EQ(client_->Wait(15s), 0) << "the probe ends with status 0 in tarnix's process";
        // Taken after the process has ended, so it also covers what was written while leaving the
        // terminal.
        const std::string output = client_->Output();
        EXPECT_NE(output.find("Starting auto-update..."), std::string::npos) << output;
        EXPECT_NE(output.find("Applying update..."), std::string::npos) << output;
        EXPECT_TRUE(TerminalRestored(output)) << output;
        return ReadStarted(home_ / "restarted.txt");
    }

    // Comes first because the paths below are initialised from it in declaration order, and
    // because it then outlives the other members.
    testing::TempDir root_;
    fs::path installDir_ = root_.path() / "app";
    fs::path installed_ = installDir_ / "tarnix";
    fs::path home_ = root_.path() / "home";
    fs::path tmp_ = root_.path() / "tmp";
    fs::path updates_ = root_.path() / "updates";
    // One second is enough to count as newer: a BuildTime of 1000 would give 1001.
    std::int64_t newerTime_ = std::stoll(std::string(config::BuildTime)) + 1;
    std::string oldBuild_;
    std::string newBuild_;
    std::string digest_;
    std::unique_ptr<LocalHttpServer> app_;
    std::unique_ptr<Process> service_;
    Process::Options options_;
    std::vector<std::string> argv_;
    std::unique_ptr<Process> client_;
};

TEST_F(UpdateEndToEnd, InstallsInPlaceAndRestartsWithTheSameArgumentsAndEnvironment) {
    WriteChecksum(digest_ + "  tarnix\n");
    StartClient();
    const Started started = UpdateAndRestart();
    EXPECT_EQ(started.exe, installed_.string());
    EXPECT_EQ(started.args, argv_);
    EXPECT_EQ(started.env, ClientEnvironment());

    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both executables on a mismatch.
    EXPECT_TRUE(ReadAll(installed_) == newBuild_) << "the new build is in place";
    EXPECT_EQ(ModeOf(installed_), 0755u);
    EXPECT_EQ(Entries(installDir_), std::vector<std::string>{"tarnix"})
        << "no .backup, .test or staged file";
    EXPECT_TRUE(Entries(tmp_).empty()) << "the download's directory is gone";
    const std::string log = LogFile();
    EXPECT_NE(log.find("Update downloaded and verified successfully"), std::string::npos) << log;
    EXPECT_NE(log.find("Update applied successfully to: " + installed_.string()),
              std::string::npos);
    EXPECT_NE(log.find("Restarting with: " + installed_.string()), std::string::npos);
}

TEST_F(UpdateEndToEnd, WrongChecksumKeepsTheOldBuildAndTheTunnel) {
    // Has the 64 characters of a SHA-256 in hex, so the update gets as far as comparing digests
    // and reports a mismatch.
    const std::string wrong(64, '0');
    WriteChecksum(wrong + "\n");
    StartClient();
    client_->Type("u");
    const std::string details =
        "checksum verification failed: checksum mismatch: expected " + wrong + ", got " + digest_;
    ASSERT_TRUE(client_->WaitForOutput("Update failed - " + details, 30s)) << client_->Output();
    // The screen and the log file are written separately, so the message on one does not prove
    // that the other has it yet.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return LogFile().find("Failed to download update: " + details) != std::string::npos;
        },
        10s))
        << LogFile();

    EXPECT_TRUE(ReadAll(installed_) == oldBuild_) << "the old build is untouched";
    EXPECT_EQ(Entries(installDir_), std::vector<std::string>{"tarnix"});
    EXPECT_TRUE(Entries(tmp_).empty());
    EXPECT_EQ(PublicGet("/after-failed-update"), 200) << "the tunnel still serves";
    EXPECT_TRUE(client_->Running());
    EXPECT_FALSE(fs::exists(home_ / "restarted.txt"));
    client_->Type("q");
    EXPECT_EQ(client_->Wait(5s), 0);
}

TEST_F(UpdateEndToEnd, ReadOnlyInstallDirectoryInstallsUnderHome) {
    WriteChecksum(digest_ + "\n");
    // With 0555 the old build can still be read and started, but nothing can be created beside it.
    // Root is not held back by such modes, hence the client that obeys them.
    fs::permissions(installDir_, fs::perms(0555));
    StartClient(/*obeyFileModes=*/true);
    const Started started = UpdateAndRestart();
    const fs::path userBin = home_ / ".tarnix" / "bin";
    EXPECT_EQ(started.exe, (userBin / "tarnix").string()) << "the restart runs the new build";
    // The first argument is still the old path although the executable is now the one under
    // userBin: the arguments are passed on unchanged.
    EXPECT_EQ(started.args, argv_);
    EXPECT_EQ(started.env, ClientEnvironment());

    EXPECT_TRUE(ReadAll(userBin / "tarnix") == newBuild_);
    EXPECT_EQ(ModeOf(userBin), 0755u);
    EXPECT_EQ(ModeOf(userBin / "tarnix"), 0755u);
    EXPECT_EQ(Entries(userBin), std::vector<std::string>{"tarnix"});
    EXPECT_TRUE(ReadAll(installed_) == oldBuild_) << "the executable at the old place stays";
    EXPECT_EQ(Entries(installDir_), std::vector<std::string>{"tarnix"});
    EXPECT_TRUE(Entries(tmp_).empty());
    EXPECT_NE(LogFile().find("Cannot write to " + installed_.string() +
                             ", installing to user directory: " + (userBin / "tarnix").string()),
              std::string::npos)
        << LogFile();
}

}  // namespace
}  // namespace tarnix
