#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <limits>

#include "config/home.hpp"
#include "config/ping_interval.hpp"

namespace tarnix::config {
namespace {

using namespace std::chrono_literals;
using Action = StartupDecision::Action;

constexpr std::int64_t kNow = 1700000000;

const char* const kMissingSubdomain =
    "\033[31mError: Subdomain is required.\033[0m\n"
    "\033[33mUsage:\033[0m\n"
    "  tarnix \033[36m<port> <subdomain>\033[0m\n"
    "  \033[90mor\033[0m\n"
    "  tarnix \033[36m-port <port> -subdomain <subdomain>\033[0m\n";

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string protobufEnv = "";
    Action action = Action::Run;
    int status = 0;
    std::int64_t port = 3000;
    std::string subdomain = "myapp";
    std::int64_t connections = 2;
    Duration sessionTimeout = 60min;
    std::string clientId = "client-1700000000";
    bool protobufDisabled = false;
    std::vector<std::string> warnings = {};
    std::string out = "";
    std::string errPrefix = "";
    std::string fatalLog = "";
};

TEST(DecideStartup, Table) {
    const Case cases[] = {
        // Port and subdomain, as flags and positionally.
        {.name = "positional port and subdomain", .args = {"8080", "myapp"}, .port = 8080},
        {.name = "subdomain flag alone keeps the default port", .args = {"-subdomain", "myapp"}},
        {.name = "digits then junk give the digits", .args = {"8080x", "myapp"}, .port = 8080},
        {.name = "positional zero is no port", .args = {"0", "myapp"}},
        {.name = "port flag beats the positional port",
         .args = {"-port", "9000", "5000", "myapp"},
         .port = 9000},
        {.name = "leading blanks and a sign are scanned",
         .args = {" \t+8080", "myapp"},
         .port = 8080},
        {.name = "negative positional is no port", .args = {"--", "-8080", "myapp"}},
        {.name = "positional beyond 64 bits is no port", .args = {"99999999999999999999", "myapp"}},
        {.name = "lone hyphen is positional", .args = {"-", "myapp"}},
        {.name = "subdomain flag beats the positional one",
         .args = {"-subdomain", "myapp", "8080", "other"},
         .port = 8080},
        {.name = "negative port flag stays",
         .args = {"-port", "-5", "-subdomain", "myapp"},
         .port = -5},
        {.name = "hex port flag", .args = {"-port=0x1F90", "--subdomain=myapp"}, .port = 8080},
        {.name = "flags after positionals are positional",
         .args = {"8080", "myapp", "-connections", "3"},
         .port = 8080},
        {.name = "lone positional never sets the subdomain",
         .args = {"myapp"},
         .action = Action::Exit,
         .status = 1,
         .out = kMissingSubdomain},
        {.name = "nothing at all",
         .args = {},
         .action = Action::Exit,
         .status = 1,
         .out = kMissingSubdomain},
        {.name = "auth needs no subdomain", .args = {"-auth"}, .subdomain = ""},
        {.name = "auth never consumes the port",
         .args = {"-auth", "8080"},
         .port = 8080,
         .subdomain = ""},
        {.name = "version needs no subdomain", .args = {"-version"}, .subdomain = ""},

        // Connections.
        {.name = "four connections", .args = {"-connections", "4", "x", "myapp"}, .connections = 4},
        {.name = "more than four is capped with a warning",
         .args = {"-connections", "9", "-subdomain", "myapp"},
         .connections = 4,
         .warnings = {"Maximum 4 connections allowed, setting to 4"}},
        {.name = "zero connections is fatal",
         .args = {"-connections", "0", "-subdomain", "myapp"},
         .action = Action::Fatal,
         .status = 1,
         .fatalLog = "Connections must be at least 1"},
        {.name = "negative connections is fatal",
         .args = {"-connections=-1", "1", "myapp"},
         .action = Action::Fatal,
         .status = 1,
         .fatalLog = "Connections must be at least 1"},
        {.name = "missing subdomain is reported before the connections",
         .args = {"-connections", "0"},
         .action = Action::Exit,
         .status = 1,
         .out = kMissingSubdomain},

        // Session timeout and client ID.
        {.name = "session timeout in minutes",
         .args = {"-session-timeout", "5", "1", "myapp"},
         .port = 1,
         .sessionTimeout = 5min},
        {.name = "session timeout zero",
         .args = {"-session-timeout", "0", "1", "myapp"},
         .port = 1,
         .sessionTimeout = 0min},
        {.name = "session timeout beyond the duration range saturates",
         .args = {"-session-timeout", "9223372036854775807", "-subdomain", "myapp"},
         .sessionTimeout = Duration::max()},
        {.name = "client id given",
         .args = {"-client-id", "abc", "-subdomain", "myapp"},
         .clientId = "abc"},

        // The response-mode switch.
        {.name = "PROTOBUF_DISABLED true",
         .args = {"-subdomain", "myapp"},
         .protobufEnv = "true",
         .protobufDisabled = true},
        {.name = "PROTOBUF_DISABLED is case-sensitive",
         .args = {"-subdomain", "myapp"},
         .protobufEnv = "TRUE"},
        {.name = "PROTOBUF_DISABLED 1 is not true",
         .args = {"-subdomain", "myapp"},
         .protobufEnv = "1"},

        // Parser outcomes.
        {.name = "help",
         .args = {"-h", "-nope"},
         .action = Action::Exit,
         .status = 0,
         .errPrefix = "Usage of prog:\n"},
        {.name = "undefined flag",
         .args = {"-subdomain", "x", "-nope"},
         .action = Action::Exit,
         .status = 2,
         .errPrefix = "flag provided but not defined: -nope\nUsage of prog:\n"},
        {.name = "bad port value",
         .args = {"-port", "80a"},
         .action = Action::Exit,
         .status = 2,
         .errPrefix = "invalid value \"80a\" for flag -port: parse error\nUsage of prog:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        StartupInputs inputs;
        inputs.protobufDisabledEnv = c.protobufEnv;
        inputs.nowUnixSeconds = kNow;
        StartupDecision d = DecideStartup(argv, inputs);
        ASSERT_EQ(d.action, c.action);
        EXPECT_EQ(d.out, c.out);
        EXPECT_EQ(d.err.substr(0, c.errPrefix.size()), c.errPrefix);
        EXPECT_EQ(d.fatalLog, c.fatalLog);
        if (c.action != Action::Run) {
            EXPECT_EQ(d.status, c.status);
            if (c.errPrefix.empty()) {
                EXPECT_EQ(d.err, "");
            }
            continue;
        }
        const Config& cfg = d.config;
        EXPECT_EQ(cfg.LocalPort, c.port);
        EXPECT_EQ(cfg.Subdomain, c.subdomain);
        EXPECT_EQ(cfg.Connections, c.connections);
        EXPECT_EQ(cfg.SessionTimeout, c.sessionTimeout);
        EXPECT_EQ(cfg.ClientID, c.clientId);
        EXPECT_EQ(cfg.ProtobufDisabled, c.protobufDisabled);
        EXPECT_EQ(d.warnings, c.warnings);
        EXPECT_EQ(cfg.PingInterval, 30s);
        EXPECT_EQ(cfg.HTTPTimeout, 30s);
        EXPECT_EQ(cfg.ReconnectDelay, 5s);
        EXPECT_EQ(cfg.InspectPort, 0);
        EXPECT_EQ(cfg.ConnectionID, "");
    }
}

TEST(DecideStartup, FlagsAreBooleansOrValues) {
    StartupInputs inputs;
    inputs.nowUnixSeconds = kNow;
    auto d = DecideStartup({"prog", "-auth=false", "-version", "-subdomain", "s"}, inputs);
    ASSERT_EQ(d.action, Action::Run);
    EXPECT_FALSE(d.config.UseAuth);
    EXPECT_TRUE(d.config.ShowVersion);
}

// The run mode decides where the service is and whether the local-only variables count; in
// production they never do.
TEST(DecideStartup, LocalOnlySettings) {
    struct ModeCase {
        const char* name;
        bool localMode;
        std::string pingIntervalEnv;
        std::string serviceAddressEnv;
        Duration pingInterval;
        std::string address;
        std::size_t warnings;
    };
    const ModeCase cases[] = {
        {"production", false, "", "", 30s, "localhost:8080", 0},
        {"production ignores the local variables", false, "300", "127.0.0.1:9", 30s,
         "localhost:8080", 0},
        {"production ignores bad local variables", false, "x", "x", 30s, "localhost:8080", 0},
        {"local", true, "", "", 30s, "localhost:8080", 0},
        {"local variables", true, "300", "127.0.0.1:41234", 300ms, "127.0.0.1:41234", 0},
        {"bad local variables warn each", true, "x", "x", 30s, "localhost:8080", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupInputs inputs;
        inputs.nowUnixSeconds = kNow;
        inputs.localMode = c.localMode;
        inputs.pingIntervalEnv = c.pingIntervalEnv;
        inputs.serviceAddressEnv = c.serviceAddressEnv;
        const StartupDecision d = DecideStartup({"prog", "3000", "demo"}, inputs);
        ASSERT_EQ(d.action, Action::Run);
        EXPECT_EQ(d.config.Service.Local, c.localMode);
        EXPECT_EQ(d.config.Service.Address, c.address);
        EXPECT_EQ(d.config.PingInterval, c.pingInterval);
        EXPECT_EQ(d.warnings.size(), c.warnings);
    }
}

TEST(LocalServiceAddress, HostAndPortOnly) {
    struct AddressCase {
        const char* value;
        const char* address;  // what is used
        bool warned;
    };
    const AddressCase cases[] = {
        {"", "localhost:8080", false},
        {"127.0.0.1:41234", "127.0.0.1:41234", false},
        {"localhost:1", "localhost:1", false},
        {"svc-1.test:65535", "svc-1.test:65535", false},
        {"[::1]:8081", "[::1]:8081", false},
        {"127.0.0.1", "localhost:8080", true},
        {"127.0.0.1:", "localhost:8080", true},
        {":8080", "localhost:8080", true},
        {"127.0.0.1:0", "localhost:8080", true},
        {"127.0.0.1:65536", "localhost:8080", true},
        {"127.0.0.1:80x", "localhost:8080", true},
        {"127.0.0.1:-1", "localhost:8080", true},
        {"::1:8080", "localhost:8080", true},
        {"[]:8080", "localhost:8080", true},
        {"user@127.0.0.1:8080", "localhost:8080", true},
        {"127.0.0.1:8080/x", "localhost:8080", true},
        {"http://127.0.0.1:8080", "localhost:8080", true},
        {" 127.0.0.1:8080", "localhost:8080", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const ServiceAddressChoice chosen = LocalServiceAddress(c.value);
        EXPECT_EQ(chosen.address, c.address);
        if (c.warned) {
            EXPECT_THAT(chosen.warning, ::testing::HasSubstr("PELMAR_SERVICE_ADDR"));
        } else {
            EXPECT_EQ(chosen.warning, "");
        }
    }
}

TEST(LocalPingInterval, WholeMillisecondsInRange) {
    struct IntervalCase {
        const char* value;
        std::chrono::nanoseconds interval;
        bool warned;
    };
    const IntervalCase cases[] = {
        {"", 30s, false},   {"300", 300ms, false}, {"10", 10ms, false},  {"30000", 30s, false},
        {"9", 30s, true},   {"30001", 30s, true},  {"300ms", 30s, true}, {"-300", 30s, true},
        {"abc", 30s, true}, {" 300", 30s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const PingIntervalChoice chosen = LocalPingInterval(c.value);
        EXPECT_EQ(chosen.interval, c.interval);
        if (c.warned) {
            EXPECT_THAT(chosen.warning, ::testing::HasSubstr("PELMAR_PING_INTERVAL_MS"));
        } else {
            EXPECT_EQ(chosen.warning, "");
        }
    }
}

TEST(RunMode, OnlyTheExactWordLocal) {
    EXPECT_TRUE(IsLocalModeValue("local"));
    for (const char* other : {"", "Local", "LOCAL", "local ", "production"}) {
        EXPECT_FALSE(IsLocalModeValue(other)) << other;
    }
}

TEST(HomeDir, EnvironmentThenPasswordEntry) {
    auto fromEnv = HomeDirFrom("/some/home", 0);
    ASSERT_TRUE(fromEnv);
    EXPECT_EQ(*fromEnv, "/some/home");

    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        auto fallback = HomeDirFrom(unset, 0);
        ASSERT_TRUE(fallback);
        EXPECT_EQ(*fallback, root->pw_dir);
    }

    // A user ID that no password entry names.
    const uid_t stranger = 2147480000;
    ASSERT_EQ(::getpwuid(stranger), nullptr);
    auto none = HomeDirFrom(nullptr, stranger);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "$HOME is not defined");
}

}  // namespace
}  // namespace tarnix::config
