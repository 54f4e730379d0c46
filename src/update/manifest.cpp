// The texts that the update source serves (the manifest, the checksum files) and the download
// addresses made from the manifest. Kept apart from the download and install steps so that they
// build without the network and file code.

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "update/update.hpp"

namespace tarnix::update {
namespace {

namespace json = boost::json;

// A fixed set of characters, so the result does not depend on the locale as std::isspace does, and
// negative char values are no problem.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into the caller's text and is valid only as long as that text; input of
// nothing but spaces gives an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Returns an owned copy: "abc123  app.bin" gives "abc123", and blank text gives an empty string.
std::string FirstWord(std::string_view s) {
    s = Trim(s);
    std::size_t end = 0;
    while (end < s.size() && !IsSpace(s[end])) ++end;
    return std::string(s.substr(0, end));
}

// A missing or null field counts as success and leaves `out` as it was, so the default in the
// manifest stays. Another type is an error that names the key.
Result<void> ReadString(const json::object& obj, std::string_view key, std::string& out) {
    const json::value* v = obj.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Error(fmt::format("field {:?} is not a string", key));
    out = std::string(v->get_string());
    return {};
}

}  // namespace

// A document that is just `null` gives a default Manifest without an error, and keys not read here
// are ignored.
Result<Manifest> ParseManifest(std::string_view text) {
    boost::system::error_code ec;
    json::value root = json::parse(text, ec);
    if (ec) return Error(ec.message());
    Manifest m;
    if (root.is_null()) return m;
    if (!root.is_object()) return Error("manifest is not a JSON object");
    const json::object& obj = root.get_object();
    for (auto [key, field] : {std::pair{"version", &m.Version}, std::pair{"build_id", &m.BuildID},
                              std::pair{"commit_sha", &m.CommitSHA}}) {
        if (auto r = ReadString(obj, key, *field); !r) return r.error();
    }
    if (const json::value* v = obj.if_contains("build_time"); v != nullptr && !v->is_null()) {
        // Boost.JSON stores a number with a fraction or exponent as a double, and one above the
        // signed 64-bit range as unsigned, so both are rejected here.
        if (v->is_int64()) {
            m.BuildTime = v->get_int64();
        } else {
            return Error("field \"build_time\" is not a 64-bit integer");
        }
    }
    if (const json::value* v = obj.if_contains("binaries"); v != nullptr && !v->is_null()) {
        if (!v->is_object()) return Error("field \"binaries\" is not an object");
        // One entry of the wrong type rejects the whole manifest, not just that platform.
        for (const auto& [platform, location] : v->get_object()) {
            if (!location.is_string()) {
                return Error(
                    fmt::format("binaries entry {:?} is not a string", std::string_view(platform)));
            }
            m.Binaries[std::string(platform)] = std::string(location.get_string());
        }
    }
    return m;
}

std::string convertGSToHTTPS(std::string_view location, std::string_view base) {
    if (location.size() > 4 && location.starts_with("gs://")) location.remove_prefix(5);
    const std::size_t slash = location.find('/');
    // Without a slash there is no object name, and the empty result is the only sign of that.
    if (slash == std::string_view::npos) return {};
    const std::string_view bucket = location.substr(0, slash);
    std::string path;
    for (char c : location.substr(slash + 1)) {
        // The object name has to remain a single path segment in the address, so its own slashes
        // are escaped.
        if (c == '/') {
            path += "%2F";
        } else {
            path += c;
        }
    }
    return fmt::format("{}/v0/b/{}/o/{}?alt=media", base, bucket, path);
}

Result<std::string> ParseChecksumText(std::string_view text) {
    const std::string_view trimmed = Trim(text);
    // A checksum cannot begin with a brace, so a JSON reply is reported as such, quoting at most
    // 100 characters to keep the error short.
    if (trimmed.starts_with('{')) {
        return Error(fmt::format("checksum file appears to be JSON, not plain text. Content: {}",
                                 trimmed.substr(0, 100)));
    }
    std::string expected = FirstWord(trimmed);
    if (expected.empty()) return Error("empty checksum file");
    // Names the value side explicitly, so the string cannot be taken for an error text.
    return Result<std::string>(boost::system::in_place_value, std::move(expected));
}

}  // namespace tarnix::update
