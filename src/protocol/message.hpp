#pragma once
// The JSON control message that crosses every tunnel connection, the tunnel record that the
// service's API returns, and the addresses derived from that record. Plain values; any thread.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tarnix::protocol {

/// One header field's value: a single text, a list of texts, or any other JSON value as it came
/// in a text frame. Reading JSON gives std::string for a JSON string and keeps every JSON array
/// (even one of texts only, or an empty one) and any other value as boost::json::value; binary
/// frames give lists of texts.
using HeaderValue = std::variant<std::string, std::vector<std::string>, boost::json::value>;
/// Header names as they came, in ascending order.
using HeaderMap = std::map<std::string, HeaderValue>;

/// A body held as characters.
struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
};
/// A body held as bytes; written to JSON as standard padded base64.
struct Bytes {
    std::string value;
    friend bool operator==(const Bytes&, const Bytes&) = default;
};
/// Absent, text, bytes, or whatever other JSON value a text frame held.
using BodyValue = std::variant<std::monostate, Text, Bytes, boost::json::value>;

struct Message {
    std::string Type;
    std::string ID;
    std::string ConnectionID;
    std::string ClientID;
    std::string Subdomain;
    std::string Region;
    std::string ClientIP;
    std::int64_t LocalPort = 0;
    std::string Method;
    std::string RequestPath;
    HeaderMap Headers;
    BodyValue Body;
    std::string BodyHash;
    std::int64_t BodySize = 0;
    std::int64_t StatusCode = 0;
    std::string Error;
};

/// Appends the message's JSON object and one line feed to `out` (members in field order, empty
/// members left out, "type" always written, <, > and & escaped as \u003c, \u003e, \u0026).
void AppendMessageJson(const Message& message, std::string& out);
/// The JSON object and its trailing line feed as one string.
std::string MarshalMessage(const Message& message);
/// Reads a JSON object into a new Message: member names matched without regard to case,
/// unknown members ignored, a member of an unfitting JSON type fails the whole message (a
/// number must be an integer within 64 bits), a JSON null leaves its field empty. A string
/// body becomes Text as it stands (base64 is not decoded), any other non-null body stays a
/// boost::json::value. Bytes that are not UTF-8 inside texts become U+FFFD.
Result<Message> UnmarshalMessage(std::string_view json);

/// How the public address of a tunnel is protected.
struct AuthType {
    std::string value;
    /// "None", "Basic Auth", "API Key", or "Unknown" for anything else.
    std::string DisplayString() const;
};

/// The tunnel record of the service's API.
struct TunnelConnection {
    std::string Subdomain;
    std::string Region;
    protocol::AuthType AuthType;
    std::string BasicAuthUsername;
    std::string BasicAuthPassword;
    bool Enabled = false;
    bool Paused = false;
    std::int64_t InspectPort = 0;
    bool InspectEnabled = false;
    std::string InspectSecret;

    /// Address of the tunnel endpoint (ws://<local address>/-.-/ws/connect in the local mode).
    std::string GetConnectUrl(const config::ServiceLocation& service) const;
    /// Public address of the tunnel.
    std::string GetPublicUrl(const config::ServiceLocation& service) const;
    /// Public address with Basic credentials written into it when the tunnel uses them.
    std::string GetSecretPublicUrl(const config::ServiceLocation& service) const;
};

/// The API's envelope around a tunnel record.
struct ApiResult {
    bool Success = false;
    TunnelConnection Data;
};

/// {"success":...,"data":{record}}; both members always written; the record with every member
/// in field order, except empty basicAuthUsername and basicAuthPassword, authType as its text.
std::string MarshalApiResult(const ApiResult& result);
/// Reads the envelope with the same rules as UnmarshalMessage (case-insensitive names, unknown
/// members ignored, unfitting types fail). Deciding what success=false means is the caller's.
Result<ApiResult> UnmarshalApiResult(std::string_view json);

}  // namespace tarnix::protocol
