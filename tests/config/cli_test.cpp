// The built binary's command line, version, usage texts and the credentials step, each run with
// a fresh temporary HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/build_info.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tarnix::testing::BuiltBinary;
using tarnix::testing::RunOptions;
using tarnix::testing::TempDir;

// The cases compare standard error as a whole, so every blank, tab and newline counts, and so does
// the doubled default of -connections. The first line names the program as it was started, hence
// the argument.
std::string Listing(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -auth\n    \tPrompt for authentication credentials\n"
           "  -client-id string\n    \tClient ID (auto-generated if not provided)\n"
           "  -connections int\n    \tNumber of parallel connections (1-4, default: 2) (default "
           "2)\n"
           "  -port int\n    \tLocal port to tunnel\n"
           "  -session-timeout int\n"
           "    \tSession timeout in minutes before pausing (default: 60) (default 60)\n"
           "  -subdomain string\n    \tSubdomain to use for tunnel\n"
           "  -version\n    \tShow version information\n";
}

// Takes the values from build_info, so the expected text follows the build.
std::string VersionText() {
    return "Build Number: " + std::string(tarnix::config::BuildTime) +
           "\nGit Commit: " + std::string(tarnix::config::GitCommit) + "\n";
}

// Expected on standard output with status 1, while flag errors go to standard error with status 2.
const char* const kMissingSubdomain =
    "\033[31mError: Subdomain is required.\033[0m\n"
    "\033[33mUsage:\033[0m\n"
    "  tarnix \033[36m<port> <subdomain>\033[0m\n"
    "  \033[90mor\033[0m\n"
    "  tarnix \033[36m-port <port> -subdomain <subdomain>\033[0m\n";

std::string Instructions() {
    std::string rule;
    // U+2501 takes three bytes, so the string constructor that repeats one char cannot build this
    // line; the 66 rounds give 198 bytes.
    for (int i = 0; i < 66; ++i) rule += "\xe2\x94\x81";  // U+2501
    return "\n" + rule + "\n\xe2\x9a\xa0\xef\xb8\x8f  Authentication Required\n" + rule +
           "\n\nTo get started:\n"
           "  1. Sign up or log in at https://" +
           std::string(tarnix::config::kServiceBaseDomain) +
           "\n"
           "  2. Go to your Profile page\n"
           "  3. Copy your authorization token\n"
           "  4. Run: tarnix --auth\n"
           "  5. Paste your token when prompted\n"
           "\n" +
           rule + "\n\n";
}

// What standard output shows when the tunnel's record cannot be fetched.
std::string FetchFailed(const std::string& subdomain) {
    // The test loop searches for the words "Fetching tunnel configuration" to find the cases that
    // need an isolated network, so a change to them here must be made there too.
    return "\xf0\x9f\x94\x84 Fetching tunnel configuration for subdomain: " + subdomain +
           "\n\n\xe2\x9d\x8c ERROR: Failed to fetch tunnel configuration for subdomain '" +
           subdomain +
           "'\n"
           "   Please check:\n"
           "   - The subdomain exists and is associated with your account\n"
           "   - Your authentication token is valid\n"
           "   - You have network connectivity\n\n";
}

// A missing file reads as an empty string. An absent log therefore passes every logLacks check,
// which is why such a case also needs a logHas entry that proves the log was written.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run of the binary. Status, out and err must match exactly, while the log is only searched
// for parts. The members with defaults can be left off the end of a case.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // "<listing>" stands for the flag listing
    std::string err;
    std::map<std::string, std::string> env = {};
    // Unset means no credentials file and no .tarnix folder before the run; a blank text still
    // creates both.
    std::optional<std::string> storedCredentials = std::nullopt;
    std::optional<std::string> stdinText = std::nullopt;
    std::vector<std::string> logHas = {};
    std::vector<std::string> logLacks = {};
};

TEST(CommandLine, BuiltBinary) {
    const std::string bin = BuiltBinary("tarnix").string();
    const std::string listing = Listing(bin);
    // An unusual text, so finding it in the log means that the program wrote the token there.
    const std::string token = "tok-S3CRET-value";

    // The cases also pin down which check wins. -version and --help end with status 0 even beside
    // other arguments, and a flag error ends with 2. The value 99999999999999999999 has 20 digits,
    // past the 19 of the largest signed 64-bit number, so it is a range error, while abc is a
    // parse error. A lone myapp is not taken as the subdomain. Zero connections is fatal, but 9 is
    // lowered to 4 with a warning and the run goes on to the fetch.
    const Case cases[] = {
        // Version: two lines and nothing else, before any credentials step.
        {"version", {"-version"}, 0, VersionText(), ""},
        {"version with two hyphens and a value", {"--version=true"}, 0, VersionText(), ""},
        {"version wins over auth", {"-auth", "-version"}, 0, VersionText(), ""},

        // Help and flag errors: the listing on standard error.
        {"help short", {"-h"}, 0, "", listing},
        {"help long", {"--help", "8080", "myapp"}, 0, "", listing},
        {"undefined flag",
         {"-nope", "myapp"},
         2,
         "",
         "flag provided but not defined: -nope\n" + listing},
        {"port not a number",
         {"-port", "abc", "-subdomain", "x"},
         2,
         "",
         "invalid value \"abc\" for flag -port: parse error\n" + listing},
        {"connections out of range",
         {"-connections=99999999999999999999"},
         2,
         "",
         "invalid value \"99999999999999999999\" for flag -connections: value out of range\n" +
             listing},
        {"boolean not a boolean",
         {"-auth=maybe"},
         2,
         "",
         "invalid value \"maybe\" for flag -auth: parse error\n" + listing},
        {"value missing at the end",
         {"-subdomain"},
         2,
         "",
         "flag needs an argument: -subdomain\n" + listing},
        {"three hyphens", {"---x"}, 2, "", "bad flag syntax: ---x\n" + listing},
        {"equals first", {"-=x"}, 2, "", "bad flag syntax: -=x\n" + listing},

        // Missing subdomain.
        {"lone positional", {"myapp"}, 1, kMissingSubdomain, ""},
        {"nothing", {}, 1, kMissingSubdomain, ""},

        // Connections: the fatal line reaches only the log file.
        {"zero connections",
         {"-connections", "0", "-subdomain", "x"},
         1,
         "",
         "",
         {},
         std::nullopt,
         std::nullopt,
         {"Connections must be at least 1"}},

        // Credentials step.
        // These reach the tunnel record's request, which fails here: the children run where no
        // address is reachable.
        {"no stored token prints the instructions",
         {"8080", "myapp"},
         1,
         Instructions() + FetchFailed("myapp"),
         "",
         {},
         std::nullopt,
         std::nullopt,
         {"failed to fetch tunnel configuration for subdomain: myapp"}},
        {"blank stored token prints the instructions",
         {"8080", "myapp"},
         1,
         Instructions() + FetchFailed("myapp"),
         "",
         {},
         std::string(" \n\n")},
        {"stored token is used and never logged",
         {"-connections", "9", "8080", "myapp"},
         1,
         FetchFailed("myapp"),
         "",
         {},
         "\n  " + token + " \n",
         std::nullopt,
         {"Maximum 4 connections allowed, setting to 4", "Using stored authorization token"},
         {token}},
        {"auth without a terminal is fatal",
         {"-auth"},
         1,
         "Authorization Token: ",
         "",
         {},
         std::nullopt,
         token + "\n",
         {"Failed to get credentials: failed to read token: Inappropriate ioctl for device"},
         {token}},

        // Run mode: exactly "local" gives coloured text lines, anything else JSON lines.
        {"local mode",
         {"-connections", "9", "1", "myapp"},
         1,
         Instructions() + FetchFailed("myapp"),
         "",
         {{"PELMAR_MODE", "local"}},
         std::nullopt,
         std::nullopt,
         {"\033[33mWARNING"}},
        {"Local is production",
         {"-connections", "9", "1", "myapp"},
         1,
         Instructions() + FetchFailed("myapp"),
         "",
         {{"PELMAR_MODE", "Local"}},
         std::nullopt,
         std::nullopt,
         {"\"level\":\"warning\""}},
    };

    // Asked once, as the answer serves every case; it also decides whether the children are
    // isolated at all.
    const bool isolated = tarnix::testing::CanIsolateNetwork();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without isolation the request could leave the machine and the result would depend on the
        // network. Such a case counts as a failure rather than being skipped silently; the others
        // still run.
        if (!isolated && c.out.find("Fetching tunnel configuration") != std::string::npos) {
            ADD_FAILURE() << "needs a network namespace of its own (run as root)";
            continue;
        }
        TempDir home;
        if (c.storedCredentials) {
            fs::create_directories(home.path() / ".tarnix");
            std::ofstream(home.path() / ".tarnix" / "credentials") << *c.storedCredentials;
        }
        RunOptions opts;
        opts.env = c.env;
        // Set after the case's own variables, so the temporary folder wins.
        opts.env["HOME"] = home.path().string();
        // A value from the shell that runs the tests must not choose the mode for cases that name
        // none.
        if (!c.env.count("PELMAR_MODE")) opts.unsetEnv.push_back("PELMAR_MODE");
        opts.unsetEnv.push_back("PROTOBUF_DISABLED");
        opts.stdinText = c.stdinText;
        opts.cwd = home.path();
        opts.isolateNetwork = isolated;

        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = tarnix::testing::Run(argv, opts);

        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Only a folder made during the run is checked, as the test's own create_directories above
        // uses default permissions. With the mask, owner_all means exactly 0700.
        if (!c.storedCredentials && fs::exists(home.path() / ".tarnix")) {
            // The folder that holds the token stays private, whatever created it first.
            EXPECT_EQ(fs::status(home.path() / ".tarnix").permissions() & fs::perms::all,
                      fs::perms::owner_all);
        }
        const std::string log = ReadAll(home.path() / ".tarnix" / "logs" / "tarnix-client.log");
        for (const auto& want : c.logHas) {
            EXPECT_NE(log.find(want), std::string::npos) << "log lacks " << want << "\n" << log;
        }
        for (const auto& unwanted : c.logLacks) {
            EXPECT_EQ(log.find(unwanted), std::string::npos) << "log has " << unwanted;
        }
    }
}

}  // namespace
