/*
 * Builds two addresses for a tunnel, its API record and its console page, and fetches the record.
 * The fetch goes through checks in order: header text, transfer, status, decoding and the reply's
 * own success mark. Each failed check gives nullopt, and all but the last also log the reason.
 */
#include "service/tunnel_record.hpp"

#include <fmt/format.h>

#include "config/build_info.hpp"
#include "log/log.hpp"
#include "net/curl_client.hpp"

namespace tarnix::service {

// The address and the path prefix are joined with nothing between them, so a prefix that is not
// empty has to bring its own leading slash.
std::string TunnelRecordUrl(const config::Config& cfg) {
    if (cfg.Service.Local) {
        return fmt::format("http://{}{}/api/tunnels/{}", cfg.Service.Address, config::kPathPrefix,
                           cfg.Subdomain);
    }
    return fmt::format("https://tunnel.{}{}/api/tunnels/{}", config::kServiceBaseDomain,
                       config::kPathPrefix, cfg.Subdomain);
}

std::string InspectConsoleUrl(const config::Config& cfg) {
    if (cfg.Service.Local) {
        return fmt::format("http://localhost:3000/console/inspect?subdomain={}", cfg.Subdomain);
    }
    return fmt::format("https://{}/console/inspect?subdomain={}", config::kServiceBaseDomain,
                       cfg.Subdomain);
}

std::optional<protocol::TunnelConnection> fetchTunnelConnectionInfo(
    const config::Config& cfg, const std::optional<auth::Credentials>& credentials) {
    net::CurlRequest request;
    request.url = TunnelRecordUrl(cfg);
    // Without a token the request still goes out, just with no Authorization header.
    if (credentials && !credentials->Token.empty()) {
        request.headers.push_back("Authorization: " + credentials->GetBearerAuthHeader());
    }
    // Header values must not carry line breaks into the request.
    for (const auto& h : request.headers) {
        if (h.find_first_of("\r\n") != std::string::npos) {
            log::Errorf("Failed to create request for tunnel info: {}",
                        "invalid header field value for \"Authorization\"");
            return std::nullopt;
        }
    }

    auto response = net::CurlPerform(request);
    if (!response) {
        const Error err = response.error();
        log::Errorf("Failed to fetch tunnel info: {}", err);
        return std::nullopt;
    }
    // Only 200 is accepted; another success code such as 204 counts as a failure.
    if (response->status != 200) {
        log::Errorf("Failed to fetch tunnel info: status {}", response->status);
        return std::nullopt;
    }
    auto decoded = protocol::UnmarshalApiResult(response->body);
    if (!decoded) {
        const Error err = decoded.error();
        log::Errorf("Failed to decode tunnel info: {}", err);
        return std::nullopt;
    }
    if (!decoded->Success) return std::nullopt;
    return decoded->Data;
}

}  // namespace tarnix::service
