#pragma once
// The run configuration built from the command line and the environment. Written during start-up
// only; read-only once tasks run.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::config {

using Duration = std::chrono::nanoseconds;

/// The local run mode's service address unless PELMAR_SERVICE_ADDR names another.
inline constexpr std::string_view kDefaultLocalServiceAddress = "localhost:8080";

/// Where the tunnel service is. In production: the names below the service's domain, over HTTPS
/// and WSS. In the local run mode: one address, over plain HTTP and WS, for the API, the tunnel
/// endpoint, the public address and update downloads.
struct ServiceLocation {
    bool Local = false;
    std::string Address{kDefaultLocalServiceAddress};  // host:port; read in the local run mode only
};

struct Config {
    std::string Subdomain;
    std::int64_t LocalPort = 0;
    std::int64_t InspectPort = 0;
    std::string ClientID;
    std::string ConnectionID;
    std::string ConnectURL;
    std::string PublicURL;
    Duration PingInterval{};
    Duration HTTPTimeout{};
    Duration ReconnectDelay{};
    Duration SessionTimeout{};
    std::int64_t Connections = 2;
    bool UseAuth = false;
    bool ShowVersion = false;
    /// The run mode and the service's address.
    ServiceLocation Service;
    /// True when responses travel as JSON text frames instead of binary frames.
    bool ProtobufDisabled = false;
};

/// What the command line decides: run with a configuration, or end the process.
struct StartupDecision {
    enum class Action {
        Run,    // go on with `config`
        Exit,   // write `out` and `err`, end with `status`
        Fatal,  // fatal log `fatalLog`, end with status 1
    };
    Action action = Action::Run;
    Config config;
    /// Warning log lines to write before going on (Action::Run only).
    std::vector<std::string> warnings;
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
    std::string fatalLog;
};

/// What the decision reads besides the arguments: the environment and the clock, read once.
struct StartupInputs {
    /// The value of PROTOBUF_DISABLED (empty when unset).
    std::string protobufDisabledEnv;
    /// The current time in Unix seconds, for the generated client ID.
    std::int64_t nowUnixSeconds = 0;
    /// PELMAR_MODE chose the local run mode.
    bool localMode = false;
    /// The value of PELMAR_PING_INTERVAL_MS (empty when unset); heeded in the local run mode only.
    std::string pingIntervalEnv;
    /// The value of PELMAR_SERVICE_ADDR (empty when unset); heeded in the local run mode only.
    std::string serviceAddressEnv;
};

/// Reads the environment variables above and the clock. Main thread, at start-up.
StartupInputs ReadStartupInputs();

/// The whole command-line decision as a pure function. argv[0] is the program path as invoked
/// (shown in the flag listing); the rest are the arguments. Any thread.
StartupDecision DecideStartup(const std::vector<std::string>& argv, const StartupInputs& inputs);

/// Parses the arguments after the program path (argv[0] names the program in the flag listing).
/// May print the usage or a flag error and end the process (status 0, 1 or 2); logs the
/// decision's warnings. Main thread, once.
Config NewConfig(const std::vector<std::string>& argv, const StartupInputs& inputs);

/// The run-mode rule: true exactly for "local" (case-sensitive).
bool IsLocalModeValue(std::string_view mode);

/// The local service's address that a value of PELMAR_SERVICE_ADDR asks for.
struct ServiceAddressChoice {
    std::string address{kDefaultLocalServiceAddress};
    std::string warning;  // for the log when the value was refused; empty otherwise
};

/// "host:port", where the host is a name, an IPv4 address or a bracketed IPv6 address and the
/// port is from 1 to 65535; anything else keeps localhost:8080, with a warning unless the value
/// is empty. It lets tests run their own service on a port of its own; DecideStartup applies it
/// in the local run mode only. Pure, any thread.
ServiceAddressChoice LocalServiceAddress(std::string_view value);

}  // namespace tarnix::config
