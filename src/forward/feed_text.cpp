/*
 * Turns HTTP bodies, header values and request paths into text for display and logs, and paths
 * into request targets. For bodies, GunzipForFeed yields a bounded prefix and the full unpacked
 * size, the same two values that FeedText takes to choose between the text, a cut text and a
 * placeholder. The formatters at the end write header values straight into the log's buffer and
 * check the mask before they touch the value. The functions keep no state between calls.
 */
#include "forward/feed_text.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <climits>

#include "base/redact.hpp"
#include "protocol/binary.hpp"

namespace tarnix::forward {

// `size` is the length of the whole body, while `prefix` may hold just its start; it needs at
// least the first kFeedTextLimit bytes, or the whole body if that is shorter. The order of tests
// matters: an empty request gives no text even with a binary type, while an empty binary response
// gives "[Binary content - 0 bytes]". A body of exactly the limit is shown whole.
std::string FeedText(std::string_view prefix, std::size_t size, std::string_view contentType,
                     bool isRequest) {
    if (isRequest && size == 0) return {};
    if (protocol::IsBinaryContentType(contentType)) {
        return fmt::format("[Binary content - {} bytes]", size);
    }
    if (size > kFeedTextLimit) {
        std::string text(prefix.substr(0, kFeedTextLimit));
        text.append("\n\n[Content truncated - too large to display]");
        return text;
    }
    return std::string(prefix.substr(0, size));
}

namespace {

// True when a whole gzip member header (RFC 1952) can be read at the start of `data`.
bool HasGzipHeader(std::string_view data) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    // The length test comes first because the fixed part of the header is 10 bytes and `byte` does
    // no bounds check.
    if (data.size() < 10 || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8) return false;
    const unsigned flags = byte(3);
    if ((flags & 0xe0) != 0) return false;
    std::size_t pos = 10;
    if ((flags & 0x04) != 0) {  // FEXTRA
        if (data.size() < pos + 2) return false;
        // The two length bytes are little-endian and do not count themselves: 03 00 moves `pos`
        // from 10 to 10 + 2 + 3 = 15.
        pos += 2 + (byte(pos) | (static_cast<std::size_t>(byte(pos + 1)) << 8));
        if (data.size() < pos) return false;
    }
    // The name precedes the comment in the header, so the flags have to be tried in this order. A
    // missing terminator means the header is cut off.
    for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
        if ((flags & flag) == 0) continue;
        const std::size_t end = data.find('\0', pos);
        if (end == std::string_view::npos) return false;
        pos = end + 1;
    }
    if ((flags & 0x02) != 0 && data.size() < pos + 2) return false;  // FHCRC
    return true;
}

}  // namespace

// Unpacks the whole body even after `keep` bytes are stored, because the total size and the
// checksum are known only at the end. Memory stays bounded by `keep` and one output buffer. A body
// without a complete gzip header returns the default result with no error text.
GunzipFeed GunzipForFeed(std::string_view body, std::size_t keep) {
    GunzipFeed result;
    if (!HasGzipHeader(body)) return result;

    z_stream zs{};
    // Adding 16 makes zlib accept the gzip format alone, with the largest window.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        result.outcome = GunzipFeed::Outcome::Failed;
        result.error = "cannot initialise the decompressor";
        return result;
    }
    std::array<unsigned char, 64 * 1024> out{};
    const auto* next = reinterpret_cast<const unsigned char*>(body.data());
    std::size_t remaining = body.size();
    std::size_t total = 0;
    std::string error;
    for (;;) {
        if (zs.avail_in == 0 && remaining > 0) {
            // zlib counts input in an unsigned int, so a body larger than that is fed in slices.
            const std::size_t slice = std::min<std::size_t>(remaining, UINT_MAX);
            zs.next_in = const_cast<unsigned char*>(next);
            zs.avail_in = static_cast<uInt>(slice);
            next += slice;
            remaining -= slice;
        }
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = out.size() - zs.avail_out;
        if (produced > 0) {
            if (result.prefix.size() < keep) {
                // With `keep` at 100000 and two full buffers of 65536, the first is stored whole
                // and the second gives 34464 bytes, while `total` reaches 131072.
                const std::size_t take = std::min(produced, keep - result.prefix.size());
                result.prefix.append(reinterpret_cast<const char*>(out.data()), take);
            }
            total += produced;
        }
        if (rc == Z_STREAM_END) {
            // Concatenated members form one stream.
            if (zs.avail_in == 0 && remaining == 0) break;
            // The reset keeps the unread input, so the next round starts at the following member.
            // Trailing bytes that are no gzip member therefore make the whole body fail.
            if (inflateReset(&zs) != Z_OK) {
                error = "cannot reset the decompressor";
                break;
            }
            continue;
        }
        if (rc == Z_OK) continue;
        // No progress and no input left means that the stream stopped before its end marker.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            if (remaining > 0) continue;
            error = "unexpected EOF";
        } else {
            // zlib does not set a message for every error code, hence the fallback text.
            error = zs.msg != nullptr ? zs.msg : "corrupt gzip data";
        }
        break;
    }
    inflateEnd(&zs);
    if (!error.empty()) {
        result.outcome = GunzipFeed::Outcome::Failed;
        result.error = "gzip: " + error;
        // A failed body yields no partial text, even if its first part unpacked well.
        result.prefix.clear();
        return result;
    }
    result.outcome = GunzipFeed::Outcome::Ok;
    result.size = total;
    return result;
}

// Gives lowercase hex, two digits per byte, so the 32 bytes of SHA-256 become 64 characters.
std::string ContentHash(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return hex;
}

bool IsCredentialHeader(std::string_view name) {
    return base::IsSecretName(name, base::kCredentialHeaders);
}

// Integers and floating-point numbers share one name, so the number's storage type does not show.
std::string_view TypeName(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "json.null";
        case boost::json::kind::bool_:
            return "json.bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "json.number";
        case boost::json::kind::string:
            return "json.string";
        case boost::json::kind::array:
            return "json.array";
        case boost::json::kind::object:
            return "json.object";
    }
    return "json.value";
}

std::string_view TypeName(const protocol::HeaderValue& value) {
    if (std::holds_alternative<std::string>(value)) return "string";
    if (std::holds_alternative<std::vector<std::string>>(value)) return "[]string";
    return TypeName(std::get<boost::json::value>(value));
}

// On failure `error` is set and `target` stays empty. Control characters are looked for first, so
// a path with both problems reports that one.
TargetResult MakeTarget(std::string_view localUrl, std::int64_t port, std::string_view path) {
    TargetResult result;
    if (path.empty()) {
        result.target = "/";
        return result;
    }
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            result.error = fmt::format("parse \"{}\": invalid control character in URL", localUrl);
            return result;
        }
    }
    // Without a slash the path would run into the port: port 8080 and path "abc" report the
    // invalid port ":8080abc".
    if (path.front() != '/') {
        result.error =
            fmt::format("parse \"{}\": invalid port \":{}{}\" after host", localUrl, port, path);
        return result;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    result.target.reserve(path.size());
    for (unsigned char c : path) {
        // Encodes bytes, not characters: "/é x" becomes "/%C3%A9%20x". A percent sign is copied,
        // so a path that is already encoded is not encoded twice.
        if (c == ' ' || c >= 0x80) {
            result.target.push_back('%');
            result.target.push_back(kHex[c >> 4]);
            result.target.push_back(kHex[c & 0x0f]);
        } else {
            result.target.push_back(static_cast<char>(c));
        }
    }
    return result;
}

}  // namespace tarnix::forward

namespace {
using Ctx = fmt::format_context;

// Appends in one piece to the log's buffer instead of a character at a time.
Ctx::iterator Put(std::string_view s, Ctx::iterator out) {
    return fmt::detail::copy_str<char>(s.data(), s.data() + s.size(), out);
}

// Strings lose their quotes and array elements are separated by spaces, at every depth of nested
// arrays: ["a",[1,null]] is written as [a [1 null]]. Other kinds, objects included, are written as
// JSON, so strings inside an object keep their quotes.
Ctx::iterator WriteJsonElement(const boost::json::value& v, Ctx::iterator out) {
    if (v.is_string()) {
        const auto& s = v.get_string();
        return Put(std::string_view(s.data(), s.size()), out);
    }
    if (v.is_array()) {
        *out++ = '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) *out++ = ' ';
            first = false;
            out = WriteJsonElement(e, out);
        }
        *out++ = ']';
        return out;
    }
    return Put(boost::json::serialize(v), out);
}

// Uses the same layout as JSON arrays above: "gzip" and "br" give [gzip br], an empty list gives
// [].
Ctx::iterator WriteList(const std::vector<std::string>& values, Ctx::iterator out) {
    *out++ = '[';
    bool first = true;
    for (const auto& s : values) {
        if (!first) *out++ = ' ';
        first = false;
        out = Put(s, out);
    }
    *out++ = ']';
    return out;
}
}  // namespace

fmt::format_context::iterator fmt::formatter<tarnix::forward::LoggedHeaderValue>::format(
    const tarnix::forward::LoggedHeaderValue& v, fmt::format_context& ctx) const {
    auto out = ctx.out();
    // Has to stay ahead of the reads below, so that a masked value never reaches the log. An
    // unmasked one must point to a value that is still alive while it is formatted.
    if (v.masked) return Put(tarnix::base::kRedacted, out);
    if (const auto* s = std::get_if<std::string>(v.value)) return Put(*s, out);
    if (const auto* list = std::get_if<std::vector<std::string>>(v.value))
        return WriteList(*list, out);
    return WriteJsonElement(std::get<boost::json::value>(*v.value), out);
}

fmt::format_context::iterator fmt::formatter<tarnix::forward::LoggedValues>::format(
    const tarnix::forward::LoggedValues& v, fmt::format_context& ctx) const {
    auto out = ctx.out();
    if (v.masked) return Put(tarnix::base::kRedacted, out);
    return WriteList(*v.values, out);
}
