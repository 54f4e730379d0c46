/*
 * Converts between what the tunnel client sends and what a public HTTP peer sees, by working on
 * strings alone. For a JSON-mode answer, pieces are base64-decoded one by one into a joined body,
 * which may then be decoded once more depending on its headers. Header values, which may be a
 * text, a list or a JSON value, are flattened into fields, and the response head writer filters
 * those fields and adds its own framing. Separate helpers take the routing label from a Host value
 * and turn an update request target into a relative file path.
 */
#include "wire.hpp"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>

#include "base/ascii.hpp"
#include "protocol/binary.hpp"

namespace tarnix::devserver {
namespace {

// The view points into `value`, so the header map must outlive it. An empty list, or JSON without
// a text, gives an empty view, just as an absent header does.
std::string_view FirstText(const protocol::HeaderValue& value) {
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
        return list->empty() ? std::string_view{} : std::string_view(list->front());
    }
    const auto& json = std::get<boost::json::value>(value);
    if (json.is_string()) return json.get_string();
    if (json.is_array()) {
        for (const auto& element : json.get_array()) {
            if (element.is_string()) return element.get_string();
        }
    }
    return {};
}

bool HasLineBreak(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end before that
    // character.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

void AppendJsonBodyPiece(std::string_view piece, std::string& out) {
    // Falling back to the raw piece works only because a failed decode leaves `out` unchanged;
    // otherwise half-decoded bytes would precede it.
    if (!AppendBase64Decoded(piece, out)) out.append(piece);
}

std::string_view FirstHeaderValue(const protocol::HeaderMap& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The first matching key decides, even when its value yields no text.
        if (base::AsciiEqualFold(key, name)) return FirstText(value);
    }
    return {};
}

bool IsDoublyEncodedBody(const protocol::HeaderMap& headers) {
    const auto encoding = FirstHeaderValue(headers, "Content-Encoding");
    if (encoding == "gzip" || encoding == "deflate" || encoding == "br") return true;
    return protocol::IsBinaryContentType(FirstHeaderValue(headers, "Content-Type"));
}

std::string FinishJsonBody(std::string joined, const protocol::HeaderMap& headers) {
    if (!IsDoublyEncodedBody(headers)) return joined;
    std::string bytes;
    // Four base64 characters carry at most three bytes, so 8 characters reserve 6.
    bytes.reserve(joined.size() / 4 * 3);
    if (!AppendBase64Decoded(joined, bytes)) return joined;
    return bytes;
}

void AppendFields(const std::string& name, const protocol::HeaderValue& value,
                  std::vector<Field>& out) {
    if (auto* s = std::get_if<std::string>(&value)) {
        out.emplace_back(name, *s);
    } else if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
        // One field per text keeps repeated headers such as Set-Cookie on separate lines.
        for (const auto& v : *list) out.emplace_back(name, v);
    } else {
        const auto& json = std::get<boost::json::value>(value);
        if (json.is_string()) {
            out.emplace_back(name, std::string(json.get_string()));
        } else if (json.is_array()) {
            for (const auto& element : json.get_array()) {
                if (element.is_string()) out.emplace_back(name, std::string(element.get_string()));
            }
        }
    }
}

std::string HostLabel(std::string_view host) {
    // Without a dot or colon the search gives npos and the whole host is kept.
    return base::AsciiLowered(host.substr(0, host.find_first_of(".:")));
}

bool IsHopByHopField(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
        "trailer",    "upgrade",    "content-length",   "x-chunk-info",      "expect"};
    for (auto n : kNames) {
        if (base::AsciiEqualFold(name, n)) return true;
    }
    return false;
}

bool StatusAllowsContent(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

void AppendResponseHead(unsigned status, const std::vector<Field>& fields,
                        std::size_t contentLength, bool close, std::string& out) {
    // 24 characters hold the 20 digits of the largest 64-bit number, so the to_chars results need
    // no error check.
    char number[24];
    out.append("HTTP/1.1 ");
    auto end = std::to_chars(number, number + sizeof number, status).ptr;
    out.append(number, end);
    out.push_back(' ');
    const auto known = boost::beast::http::int_to_status(status);
    out.append(known == boost::beast::http::status::unknown
                   ? std::string_view("Unknown")
                   : std::string_view(boost::beast::http::obsolete_reason(known)));
    out.append("\r\n");
    for (const auto& [name, value] : fields) {
        // A line break would end the line early and turn the rest into another field, so the whole
        // field is dropped. Skipping Content-Length and Connection here leaves the ones written
        // below as the only ones.
        if (name.empty() || IsHopByHopField(name) || HasLineBreak(name) || HasLineBreak(value)) {
            continue;
        }
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (StatusAllowsContent(status)) {
        out.append("Content-Length: ");
        end = std::to_chars(number, number + sizeof number, contentLength).ptr;
        out.append(number, end);
        out.append("\r\n");
    }
    if (close) out.append("Connection: close\r\n");
    out.append("\r\n");
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> UpdateObjectPath(std::string_view target) {
    constexpr std::string_view kPrefix = "/v0/b/";
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos || target.substr(query + 1) != "alt=media") return {};
    std::string_view path = target.substr(0, query);
    if (!path.starts_with(kPrefix)) return {};
    path.remove_prefix(kPrefix.size());
    const std::size_t bucketEnd = path.find('/');
    if (bucketEnd == 0 || bucketEnd == std::string_view::npos) return {};
    // The slash stays in place so that "/o/" can match next.
    path.remove_prefix(bucketEnd);
    if (!path.starts_with("/o/")) return {};
    path.remove_prefix(3);

    std::string object;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            object += path[i];
            continue;
        }
        // Both digits must exist: in "a%2" the percent sign is at 1, and 1 + 2 reaches the size 3,
        // so the target is refused.
        if (i + 2 >= path.size()) return {};
        const int high = HexValue(path[i + 1]);
        const int low = HexValue(path[i + 2]);
        if (high < 0 || low < 0) return {};
        // "%2F" gives 2 * 16 + 15 = 47, a slash, which then separates segments like a literal one.
        object += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // The checks run on the decoded text, so "%2e%2e" is seen as "..". Decoding happens once only:
    // "%252e" stays the literal text "%2e".
    if (object.empty() || object.front() == '/' || object.find('\0') != std::string::npos) {
        return {};
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = object.find('/', start);
        const std::string_view segment =
            std::string_view(object).substr(start, end == std::string::npos ? end : end - start);
        // The empty case also refuses "a//b" and a trailing slash: for "a/" the second segment
        // starts at 2, the end of the text, and is empty.
        if (segment.empty() || segment == "." || segment == "..") return {};
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return object;
}

}  // namespace tarnix::devserver
