/*
 * Turns feed records and replay messages into JSON and back. Encoding appends piece by piece to
 * one fmt buffer through small helpers that place commas, quotes and escapes, so no JSON tree is
 * built for a record. Decoding goes the other way through Boost.JSON and copies what it accepts
 * into a payload that owns its strings. The functions share no state: results are returned by
 * value, and faults in a replay body come back as an Error rather than an exception.
 */
#include "inspect/record.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>

#include "base/ascii.hpp"
#include "base/json_escape.hpp"

namespace tarnix::inspect {

namespace json = boost::json;

namespace {

// Copies the bytes as they are, so it is only for text that is already valid JSON, such as
// literals and serialized values.
void Append(fmt::memory_buffer& out, std::string_view s) {
    out.append(s.data(), s.data() + s.size());
}

void AppendString(fmt::memory_buffer& out, std::string_view s) {
    out.push_back('"');
    base::AppendJsonEscaped(out, s, base::JsonControls::Short);
    out.push_back('"');
}

// Writes the comma before the key, so at least one member must already be in the object. The key
// itself is not escaped; callers pass plain literals.
void AppendKey(fmt::memory_buffer& out, std::string_view key) {
    out.push_back(',');
    out.push_back('"');
    Append(out, key);
    Append(out, "\":");
}

// Writes the map as one object whose values keep their shape: a text becomes a JSON string, a list
// of texts an array, and any other value is serialized as JSON. An empty list gives [].
void AppendHeaders(fmt::memory_buffer& out, const protocol::HeaderMap& headers) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, name);
        out.push_back(':');
        if (const auto* text = std::get_if<std::string>(&value)) {
            AppendString(out, *text);
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            out.push_back('[');
            for (std::size_t i = 0; i < list->size(); ++i) {
                if (i > 0) out.push_back(',');
                AppendString(out, (*list)[i]);
            }
            out.push_back(']');
        } else {
            // A parsed JSON value holds valid UTF-8 already.
            Append(out, json::serialize(std::get<json::value>(value)));
        }
    }
    out.push_back('}');
}

}  // namespace

std::string EncodeInspectMessage(const InspectMessage& m) {
    fmt::memory_buffer out;
    Append(out, "{\"type\":");
    AppendString(out, m.Type);
    AppendKey(out, "id");
    AppendString(out, m.ID);
    AppendKey(out, "timestamp");
    AppendString(out, m.Timestamp);
    if (!m.Method.empty()) {
        AppendKey(out, "method");
        AppendString(out, m.Method);
    }
    if (!m.Path.empty()) {
        AppendKey(out, "path");
        AppendString(out, m.Path);
    }
    // Headers is a borrowed pointer that may be null, as in a record without headers, so it is
    // tested before it is followed.
    if (m.Headers != nullptr && !m.Headers->empty()) {
        AppendKey(out, "headers");
        AppendHeaders(out, *m.Headers);
    }
    if (!m.Body.empty()) {
        AppendKey(out, "body");
        AppendString(out, m.Body);
    }
    if (m.BodySize != 0) {
        AppendKey(out, "bodySize");
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), m.BodySize);
    }
    if (m.Status != 0) {
        AppendKey(out, "status");
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), m.Status);
    }
    out.push_back('}');
    return fmt::to_string(out);
}

// Breaks the time down with localtime_r, which fills a caller's struct instead of a shared static
// one and so lets several threads format at once.
std::string FormatTimestamp(const std::timespec& t) {
    std::tm local{};
    const std::time_t seconds = t.tv_sec;
    localtime_r(&seconds, &local);
    std::string out =
        fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}"), local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The nanoseconds are padded to nine digits before zeros are cut: 50000000 gives ".050000000"
    // and then ".05". The test for zero also guarantees that the trimming loop meets a digit other
    // than 0 and stops.
    if (t.tv_nsec != 0) {
        std::string fraction = fmt::format(FMT_COMPILE(".{:09}"), t.tv_nsec);
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        // The sign is taken off before dividing, so hours and minutes both come out positive:
        // -12600 seconds are 210 minutes, written "-03:30".
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        out += fmt::format(FMT_COMPILE("{}{:02}:{:02}"), offset < 0 ? '-' : '+', minutes / 60,
                           minutes % 60);
    }
    return out;
}

namespace {

std::string_view KindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::object:
            return "object";
        case json::kind::array:
            return "array";
        case json::kind::string:
            return "string";
        case json::kind::bool_:
            return "bool";
        case json::kind::null:
            return "null";
        // Boost.JSON has three number kinds (signed, unsigned and double); all of them are
        // reported as "number".
        default:
            return "number";
    }
}

Error WrongType(const json::value& v, std::string_view field, std::string_view want) {
    return Error(
        fmt::format("cannot decode {} into field {} of type {}", KindName(v), field, want));
}

}  // namespace

Result<ReplayRequestPayload> DecodeReplayPayload(std::string_view body) {
    std::size_t start = 0;
    while (start < body.size() && std::isspace(static_cast<unsigned char>(body[start]))) ++start;
    // A body of nothing but white space counts as empty and gets this short text instead of a
    // parser message.
    if (start == body.size()) return Error("EOF");

    json::parser parser;
    boost::system::error_code ec;
    // write_some stops at the end of the first complete value and leaves the rest unread, where
    // write would report the extra characters as an error.
    parser.write_some(body.data(), body.size(), ec);
    if (ec) return Error(ec.message());
    const json::value root = parser.release();

    ReplayRequestPayload payload;
    // A JSON null is accepted and gives a payload with every field empty.
    if (root.is_null()) return payload;
    if (!root.is_object()) return WrongType(root, "payload", "object");
    // Every field of the wrong type is an error; as for duplicates, the last one wins.
    for (const auto& [key, value] : root.as_object()) {
        std::string* text = nullptr;
        std::string_view name;
        if (base::AsciiEqualFold(key, "method")) {
            text = &payload.Method;
            name = "method";
        } else if (base::AsciiEqualFold(key, "path")) {
            text = &payload.Path;
            name = "path";
        } else if (base::AsciiEqualFold(key, "body")) {
            text = &payload.Body;
            name = "body";
        } else if (base::AsciiEqualFold(key, "headers")) {
            if (value.is_null()) continue;
            if (!value.is_object()) return WrongType(value, "headers", "object");
            // Keys that differ only in case are separate members here, so "headers" followed by
            // "Headers" reaches this twice. Clearing makes the later object replace the earlier
            // one instead of merging with it.
            payload.Headers.clear();
            for (const auto& [hname, hvalue] : value.as_object()) {
                if (hvalue.is_string()) {
                    payload.Headers[std::string(hname)] = std::string(hvalue.as_string());
                } else {
                    payload.Headers[std::string(hname)] = hvalue;
                }
            }
            continue;
        } else {
            continue;
        }
        // A null leaves the field as it is, so it does not erase a value set by an earlier key in
        // another letter case.
        if (value.is_null()) continue;
        if (!value.is_string()) return WrongType(value, name, "string");
        *text = std::string(value.as_string());
    }
    return payload;
}

// Walks the longer length and collects differences with OR, with no early return. The shorter text
// is padded with zero bytes, so the lengths must be compared on their own: otherwise "ab" and "ab"
// plus a zero byte would count as equal.
bool SecretEquals(std::string_view given, std::string_view secret) {
    const std::size_t n = std::max(given.size(), secret.size());
    unsigned diff = given.size() == secret.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < secret.size() ? secret[i] : 0);
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0;
}

// A local answer of 404 gives the message "Request replayed successfully: 404 Not Found" with
// status 404 and success still true: success means that an answer arrived, not that its status was
// good.
std::string EncodeReplayAnswer(std::int64_t status, std::string_view statusText) {
    fmt::memory_buffer out;
    Append(out, "{\"message\":");
    AppendString(out, fmt::format("Request replayed successfully: {} {}", status, statusText));
    fmt::format_to(std::back_inserter(out), FMT_COMPILE(",\"status\":{},\"success\":true}}\n"),
                   status);
    return fmt::to_string(out);
}

}  // namespace tarnix::inspect
