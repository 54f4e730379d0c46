#include "protocol/message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <charconv>

#include "config/build_info.hpp"
#include "config/config.hpp"
#include "protocol/encoding.hpp"

namespace tarnix::protocol {

namespace json = boost::json;

namespace {

// ---- writing -------------------------------------------------------------------------------

void AppendInt(std::int64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// `key` is the literal `,"name":` (or `{"name":`) so each member costs one append.
void TextMember(std::string_view key, const std::string& v, std::string& out) {
    if (v.empty()) return;
    out += key;
    AppendJsonString(v, out);
}

void IntMember(std::string_view key, std::int64_t v, std::string& out) {
    if (v == 0) return;
    out += key;
    AppendInt(v, out);
}

void AppendHeaderValue(const HeaderValue& value, std::string& out) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        AppendJsonString(*text, out);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        out.push_back('[');
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i) out.push_back(',');
            AppendJsonString((*list)[i], out);
        }
        out.push_back(']');
    } else {
        AppendJsonValue(std::get<json::value>(value), out);
    }
}

void AppendHeaders(const HeaderMap& headers, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(name, out);
        out.push_back(':');
        AppendHeaderValue(value, out);
    }
    out.push_back('}');
}

bool BodyPresent(const BodyValue& body) {
    if (std::holds_alternative<std::monostate>(body)) return false;
    if (const auto* v = std::get_if<json::value>(&body)) return !v->is_null();
    return true;
}

void AppendBody(const BodyValue& body, std::string& out) {
    if (const auto* bytes = std::get_if<Bytes>(&body)) {
        // The base64 alphabet needs no escaping, so the encoder writes straight into `out`.
        out.push_back('"');
        AppendBase64(bytes->value, out);
        out.push_back('"');
    } else if (const auto* text = std::get_if<Text>(&body)) {
        AppendJsonString(text->value, out);
    } else {
        AppendJsonValue(std::get<json::value>(body), out);
    }
}

std::size_t EstimateSize(const Message& m) {
    std::size_t n = 256 + m.Type.size() + m.ID.size() + m.ConnectionID.size() + m.ClientID.size() +
                    m.Subdomain.size() + m.Region.size() + m.ClientIP.size() + m.Method.size() +
                    m.RequestPath.size() + m.BodyHash.size() + m.Error.size();
    for (const auto& [name, value] : m.Headers) {
        n += name.size() + 8;
        if (const auto* text = std::get_if<std::string>(&value)) {
            n += text->size();
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            for (const auto& v : *list) n += v.size() + 3;
        }
    }
    if (const auto* bytes = std::get_if<Bytes>(&m.Body)) {
        n += Base64EncodedSize(bytes->value.size());
    } else if (const auto* text = std::get_if<Text>(&m.Body)) {
        n += text->value.size() + text->value.size() / 16;
    }
    return n;
}

// ---- reading -------------------------------------------------------------------------------

// Member names compare the way the peer's encoder folds them: ASCII case is ignored, and the
// Kelvin sign and the long s fold to k and s.
std::string FoldName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (name.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            i += 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

const char* KindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "number";
        case json::kind::string: return "string";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
    }
    return "value";
}

Error Mismatch(std::string_view record, std::string_view key, const json::value& v,
               std::string_view want) {
    return Error("cannot read " + std::string(record) + "." + std::string(key) + ": a JSON " +
                 KindName(v) + " does not fit " + std::string(want));
}

Result<json::value> ParseJson(std::string_view text) {
    json::parse_options options;
    // Bytes outside UTF-8 are replaced where a field takes the text, not refused.
    options.allow_invalid_utf8 = true;
    options.max_depth = 1000;
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, json::storage_ptr(), options);
    if (ec) return Error("invalid JSON: " + ec.message());
    return v;
}

// Each reader leaves the field untouched on null, as the peer's decoder does.
struct Reader {
    std::string_view record;
    std::string_view key;
    const json::value& v;

    Result<void> Text(std::string& field) const {
        if (v.is_null()) return {};
        if (!v.is_string()) return Mismatch(record, key, v, "a text");
        field = ToValidUtf8(std::string(v.get_string()));
        return {};
    }
    Result<void> Int(std::int64_t& field) const {
        if (v.is_null()) return {};
        if (!v.is_int64()) {
            return Mismatch(record, key, v, "a 64-bit integer");
        }
        field = v.get_int64();
        return {};
    }
    Result<void> Bool(bool& field) const {
        if (v.is_null()) return {};
        if (!v.is_bool()) return Mismatch(record, key, v, "a boolean");
        field = v.get_bool();
        return {};
    }
    Result<void> Headers(HeaderMap& field) const {
        if (v.is_null()) return {};
        if (!v.is_object()) return Mismatch(record, key, v, "a header map");
        for (const auto& member : v.get_object()) {
            std::string name = ToValidUtf8(std::string(member.key()));
            const json::value& hv = member.value();
            if (hv.is_string()) {
                field.insert_or_assign(std::move(name), ToValidUtf8(std::string(hv.get_string())));
            } else {
                field.insert_or_assign(std::move(name), hv);
            }
        }
        return {};
    }
    Result<void> Body(BodyValue& field) const {
        if (v.is_null()) {
            field = std::monostate{};
        } else if (v.is_string()) {
            field = protocol::Text{ToValidUtf8(std::string(v.get_string()))};
        } else {
            field = v;
        }
        return {};
    }
};

Result<void> ReadMessageMember(Message& m, const Reader& r) {
    const std::string k = FoldName(r.key);
    if (k == "type") return r.Text(m.Type);
    if (k == "id") return r.Text(m.ID);
    if (k == "connectionid") return r.Text(m.ConnectionID);
    if (k == "clientid") return r.Text(m.ClientID);
    if (k == "subdomain") return r.Text(m.Subdomain);
    if (k == "region") return r.Text(m.Region);
    if (k == "clientip") return r.Text(m.ClientIP);
    if (k == "localport") return r.Int(m.LocalPort);
    if (k == "method") return r.Text(m.Method);
    if (k == "requestpath") return r.Text(m.RequestPath);
    if (k == "headers") return r.Headers(m.Headers);
    if (k == "body") return r.Body(m.Body);
    if (k == "bodyhash") return r.Text(m.BodyHash);
    if (k == "bodysize") return r.Int(m.BodySize);
    if (k == "statuscode") return r.Int(m.StatusCode);
    if (k == "error") return r.Text(m.Error);
    return {};
}

Result<void> ReadTunnelConnection(TunnelConnection& t, const json::value& v) {
    if (v.is_null()) return {};
    if (!v.is_object()) return Error(std::string("cannot read TunnelConnection: a JSON ") + KindName(v) + " is not an object");
    for (const auto& member : v.get_object()) {
        const Reader r{"TunnelConnection", member.key(), member.value()};
        const std::string k = FoldName(member.key());
        Result<void> res;
        if (k == "subdomain") res = r.Text(t.Subdomain);
        else if (k == "region") res = r.Text(t.Region);
        else if (k == "authtype") res = r.Text(t.AuthType.value);
        else if (k == "basicauthusername") res = r.Text(t.BasicAuthUsername);
        else if (k == "basicauthpassword") res = r.Text(t.BasicAuthPassword);
        else if (k == "enabled") res = r.Bool(t.Enabled);
        else if (k == "paused") res = r.Bool(t.Paused);
        else if (k == "inspectport") res = r.Int(t.InspectPort);
        else if (k == "inspectenabled") res = r.Bool(t.InspectEnabled);
        else if (k == "inspectsecret") res = r.Text(t.InspectSecret);
        if (!res) return res.error();
    }
    return {};
}

void AppendTunnelConnection(const TunnelConnection& t, std::string& out) {
    out += "{\"subdomain\":";
    AppendJsonString(t.Subdomain, out);
    out += ",\"region\":";
    AppendJsonString(t.Region, out);
    out += ",\"authType\":";
    AppendJsonString(t.AuthType.value, out);
    TextMember(",\"basicAuthUsername\":", t.BasicAuthUsername, out);
    TextMember(",\"basicAuthPassword\":", t.BasicAuthPassword, out);
    out += t.Enabled ? ",\"enabled\":true" : ",\"enabled\":false";
    out += t.Paused ? ",\"paused\":true" : ",\"paused\":false";
    out += ",\"inspectPort\":";
    AppendInt(t.InspectPort, out);
    out += t.InspectEnabled ? ",\"inspectEnabled\":true" : ",\"inspectEnabled\":false";
    out += ",\"inspectSecret\":";
    AppendJsonString(t.InspectSecret, out);
    out.push_back('}');
}

constexpr std::string_view kLocalHost = "localhost:8080";

}  // namespace

void AppendMessageJson(const Message& m, std::string& out) {
    // One reservation up front: a multi-MiB body must never be moved by a regrowth.
    out.reserve(out.size() + EstimateSize(m));
    out += "{\"type\":";
    AppendJsonString(m.Type, out);
    TextMember(",\"id\":", m.ID, out);
    TextMember(",\"connectionId\":", m.ConnectionID, out);
    TextMember(",\"clientId\":", m.ClientID, out);
    TextMember(",\"subdomain\":", m.Subdomain, out);
    TextMember(",\"region\":", m.Region, out);
    TextMember(",\"clientIp\":", m.ClientIP, out);
    IntMember(",\"localPort\":", m.LocalPort, out);
    TextMember(",\"method\":", m.Method, out);
    TextMember(",\"requestPath\":", m.RequestPath, out);
    if (!m.Headers.empty()) {
        out += ",\"headers\":";
        AppendHeaders(m.Headers, out);
    }
    if (BodyPresent(m.Body)) {
        out += ",\"body\":";
        AppendBody(m.Body, out);
    }
    TextMember(",\"bodyHash\":", m.BodyHash, out);
    IntMember(",\"bodySize\":", m.BodySize, out);
    IntMember(",\"statusCode\":", m.StatusCode, out);
    TextMember(",\"error\":", m.Error, out);
    out += "}\n";
}

std::string MarshalMessage(const Message& message) {
    std::string out;
    AppendMessageJson(message, out);
    return out;
}

Result<Message> UnmarshalMessage(std::string_view text) {
    auto parsed = ParseJson(text);
    if (!parsed) return parsed.error();
    const json::value& v = *parsed;
    Message m;
    if (v.is_null()) return m;
    if (!v.is_object()) {
        return Error(std::string("cannot read Message: a JSON ") + KindName(v) + " is not an object");
    }
    for (const auto& member : v.get_object()) {
        auto res = ReadMessageMember(m, Reader{"Message", member.key(), member.value()});
        if (!res) return res.error();
    }
    return m;
}

std::string AuthType::DisplayString() const {
    if (value == "None") return "None";
    if (value == "Basic") return "Basic Auth";
    if (value == "ApiKey") return "API Key";
    return "Unknown";
}

std::string TunnelConnection::GetConnectUrl() const {
    if (config::IsLocalMode()) {
        return "ws://" + std::string(kLocalHost) + std::string(config::kPathPrefix) + "/ws/connect";
    }
    return "wss://" + Subdomain + "." + Region + "." + std::string(config::kServiceBaseDomain) +
           std::string(config::kPathPrefix) + "/ws/connect";
}

std::string TunnelConnection::GetPublicUrl() const {
    if (config::IsLocalMode()) return "http://" + std::string(kLocalHost);
    return "https://" + Subdomain + "." + Region + "." + std::string(config::kServiceBaseDomain);
}

std::string TunnelConnection::GetSecretPublicUrl() const {
    const bool basic = AuthType.value == "Basic";
    if (config::IsLocalMode()) {
        if (basic) {
            return "http://" + BasicAuthUsername + ":" + BasicAuthPassword + "@" +
                   std::string(kLocalHost);
        }
        return "http://" + std::string(kLocalHost);
    }
    if (basic) {
        return "https://" + BasicAuthUsername + ":" + BasicAuthPassword + "@" + Subdomain + "." +
               Region + "." + std::string(config::kServiceBaseDomain);
    }
    return GetPublicUrl();
}

std::string MarshalTunnelConnection(const TunnelConnection& record) {
    std::string out;
    AppendTunnelConnection(record, out);
    return out;
}

std::string MarshalApiResult(const ApiResult& result) {
    std::string out = result.Success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"data\":";
    AppendTunnelConnection(result.Data, out);
    out.push_back('}');
    return out;
}

Result<ApiResult> UnmarshalApiResult(std::string_view text) {
    auto parsed = ParseJson(text);
    if (!parsed) return parsed.error();
    const json::value& v = *parsed;
    ApiResult result;
    if (v.is_null()) return result;
    if (!v.is_object()) {
        return Error(std::string("cannot read ApiResult: a JSON ") + KindName(v) + " is not an object");
    }
    for (const auto& member : v.get_object()) {
        const std::string k = FoldName(member.key());
        if (k == "success") {
            auto res = Reader{"ApiResult", member.key(), member.value()}.Bool(result.Success);
            if (!res) return res.error();
        } else if (k == "data") {
            auto res = ReadTunnelConnection(result.Data, member.value());
            if (!res) return res.error();
        }
    }
    return result;
}

}  // namespace tarnix::protocol
