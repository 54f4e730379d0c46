#pragma once
// The run configuration built from the command line, and the process-wide switches read from
// the environment. Written during start-up only; read-only once tasks run.

#include <chrono>
#include <cstdint>
#include <string>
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

/// Parses the arguments after the program path (argv[0] names the program in the flag listing).
/// May print the usage or a flag error and end the process (status 0, 1 or 2). Sets the
/// response-mode switch from PROTOBUF_DISABLED. Main thread, once.
Config NewConfig(const std::vector<std::string>& argv);

/// True exactly when PELMAR_MODE was "local" when the process started.
bool IsLocalMode();

/// The response-mode switch: true when responses travel as JSON text frames.
bool ProtobufDisabled();
/// For start-up and tests only.
void SetProtobufDisabled(bool disabled);
/// For tests only: overrides the run mode read from the environment.
void SetLocalModeForTesting(bool local);

}  // namespace tarnix::config
