#pragma once
// The run configuration built from the command line, and the process-wide switches read from
// the environment. Written during start-up only; read-only once tasks run.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::config {

using Duration = std::chrono::nanoseconds;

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
    /// The response-mode switch to set (Action::Run only).
    bool protobufDisabled = false;
    /// Warning log lines to write before going on (Action::Run only).
    std::vector<std::string> warnings;
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
    std::string fatalLog;
};

/// What the decision reads besides the arguments.
struct StartupInputs {
    /// The value of PROTOBUF_DISABLED (empty when unset).
    std::string protobufDisabledEnv;
    /// The current time in Unix seconds, for the generated client ID.
    std::int64_t nowUnixSeconds = 0;
};

/// The whole command-line decision as a pure function. argv[0] is the program path as invoked
/// (shown in the flag listing); the rest are the arguments. Any thread.
StartupDecision DecideStartup(const std::vector<std::string>& argv, const StartupInputs& inputs);

/// Parses the arguments after the program path (argv[0] names the program in the flag listing).
/// May print the usage or a flag error and end the process (status 0, 1 or 2). Sets the
/// response-mode switch from PROTOBUF_DISABLED. Main thread, once.
Config NewConfig(const std::vector<std::string>& argv);

/// True exactly when PELMAR_MODE was "local" when the process started.
bool IsLocalMode();
/// The run-mode rule: true exactly for "local" (case-sensitive).
bool IsLocalModeValue(std::string_view mode);

/// The response-mode switch: true when responses travel as JSON text frames.
bool ProtobufDisabled();
/// For start-up and tests only.
void SetProtobufDisabled(bool disabled);
/// For tests only: overrides the run mode read from the environment.
void SetLocalModeForTesting(bool local);

}  // namespace tarnix::config
