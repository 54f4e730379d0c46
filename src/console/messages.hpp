#pragma once
// The records that the console's event loop receives, one at a time, in the order they were
// posted. Plain values: each record owns everything it carries.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "console/console.hpp"
#include "protocol/message.hpp"

namespace tarnix::console {

struct LogUpdateMsg {
    LogEntry Entry;
};
struct StatusUpdateMsg {
    std::string Status;
};
struct TimerUpdateMsg {
    std::chrono::nanoseconds Remaining{};
};
struct ClientInfoUpdateMsg {
    std::string ClientIP;
    std::string Region;
};
struct UpdateAvailableMsg {
    std::string LatestBuild;
    std::map<std::string, std::string> Binaries;
};
/// Carries a copy of the tunnel record: the message is read later on the loop's thread.
struct ConnectionInfoUpdateMsg {
    protocol::TunnelConnection TunnelConn;
};
struct InspectURLUpdateMsg {
    std::string InspectURL;
};
struct HTTPResponseMsg {
    std::string RequestID;
    std::string Method;
    std::string Path;
    std::int64_t StatusCode = 0;
};
struct PauseRequestMsg {};
struct RestartAfterUpdateMsg {};

/// A key press, by name: "q", "Q", "ctrl+c", "alt+q", "enter", "up", ...
struct KeyMsg {
    std::string Key;
};
/// The terminal's size changed (or was first learnt).
struct WindowSizeMsg {
    int Width = 0;
    int Height = 0;
};
/// Ends the event loop.
struct QuitMsg {};
/// Redraws without changing the model (after a change made outside the loop).
struct RedrawMsg {};

struct Msg {
    using Value = std::variant<LogUpdateMsg, StatusUpdateMsg, TimerUpdateMsg, ClientInfoUpdateMsg,
                               UpdateAvailableMsg, ConnectionInfoUpdateMsg, InspectURLUpdateMsg,
                               HTTPResponseMsg, PauseRequestMsg, RestartAfterUpdateMsg, KeyMsg,
                               WindowSizeMsg, QuitMsg, RedrawMsg>;
    Value value;

    template <class T>
    Msg(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};

}  // namespace tarnix::console
