#pragma once
// The tunnel record: where it is asked for, the request itself, and the web console's inspect
// address that the record leads to. Any thread; the request blocks.

#include <optional>
#include <string>

#include "auth/credentials.hpp"
#include "config/config.hpp"
#include "protocol/message.hpp"

namespace tarnix::service {

/// The API address of the tunnel record for the configured subdomain (the local service in the
/// local run mode).
std::string TunnelRecordUrl(const config::Config& config);

/// The web console's inspect page for the configured subdomain.
std::string InspectConsoleUrl(const config::Config& config);

/// Fetches the tunnel record from the service's API. Blocking: call before the loop runs or
/// on a worker thread. Every failure is logged and gives no record.
std::optional<protocol::TunnelConnection> fetchTunnelConnectionInfo(
    const config::Config& config, const std::optional<auth::Credentials>& credentials);

}  // namespace tarnix::service
