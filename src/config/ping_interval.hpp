#pragma once
// The ping interval of the local run mode: against a local service, PELMAR_PING_INTERVAL_MS may
// shorten the 30 s interval, so that a dead link shows quickly (the pong deadline follows it).

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tarnix::config {

struct PingIntervalChoice {
    Duration interval = std::chrono::seconds(30);
    std::string warning;  // for the log when the value was refused; empty otherwise
};

/// The interval a value of PELMAR_PING_INTERVAL_MS asks for: a whole number of milliseconds from
/// 10 to 30000; anything else keeps 30 s, with a warning unless the value is empty. Pure, any
/// thread. DecideStartup applies it in the local run mode only.
PingIntervalChoice LocalPingInterval(std::string_view value);

}  // namespace tarnix::config
