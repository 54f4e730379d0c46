// The tunnel record that the service's API returns. Read once at start, but from a peer: it
// must refuse what does not fit with an error, and what it accepts must read back the same when
// written again.

#include <string>

#include "protocol/message.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {

void TunnelRecord(const std::uint8_t* data, std::size_t size) {
    auto first = protocol::UnmarshalApiResult(AsText(data, size));
    if (!first) {
        Check(!first.error().message().empty(), "refusal without a reason");
        return;
    }
    const std::string written = protocol::MarshalApiResult(*first);
    auto second = protocol::UnmarshalApiResult(written);
    Check(second.has_value(), "cannot read back what was written: " + written);
    if (!second) return;
    const protocol::TunnelConnection& a = first->Data;
    const protocol::TunnelConnection& b = second->Data;
    Check(first->Success == second->Success, "success changed on a second read");
    Check(a.Subdomain == b.Subdomain, "subdomain changed on a second read");
    Check(a.Region == b.Region, "region changed on a second read");
    Check(a.AuthType.value == b.AuthType.value, "authType changed on a second read");
    Check(a.BasicAuthUsername == b.BasicAuthUsername, "basicAuthUsername changed on a second read");
    Check(a.BasicAuthPassword == b.BasicAuthPassword, "basicAuthPassword changed on a second read");
    Check(a.Enabled == b.Enabled, "enabled changed on a second read");
    Check(a.Paused == b.Paused, "paused changed on a second read");
    Check(a.InspectPort == b.InspectPort, "inspectPort changed on a second read");
    Check(a.InspectEnabled == b.InspectEnabled, "inspectEnabled changed on a second read");
    Check(a.InspectSecret == b.InspectSecret, "inspectSecret changed on a second read");
    // The addresses built from the record are texts for the screen and the dialer.
    for (const bool local : {false, true}) {
        const config::ServiceLocation service{.Local = local};
        (void)a.GetConnectUrl(service);
        (void)a.GetSecretPublicUrl(service);
    }
    (void)a.AuthType.DisplayString();
}

}  // namespace tarnix::fuzz
