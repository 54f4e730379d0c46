#pragma once
// Pure helpers of the forwarder: what the inspector is shown in place of a body, gzip
// decompression for that view, the content hash, and the log forms of header values and body
// types. Any thread.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/message.hpp"

namespace tarnix::forward {

/// The inspector is shown at most this many bytes of a text body.
inline constexpr std::size_t kFeedTextLimit = 102400;
/// Bodies of at least this many bytes get a content hash in the streamed mode.
inline constexpr std::size_t kHashThreshold = 51200;

/// The feed text of a body whose first bytes are `prefix` and whose length is `size` (`prefix`
/// holds at least min(size, kFeedTextLimit) bytes): the binary note under a binary content
/// type, else the text cut at kFeedTextLimit bytes with the truncation note. An empty request
/// body gives "" whatever its content type.
std::string FeedText(std::string_view prefix, std::size_t size, std::string_view contentType,
                     bool isRequest);

/// Outcome of decompressing a gzip body for the inspector.
struct GunzipFeed {
    enum class Outcome { NotGzip, Failed, Ok };
    Outcome outcome = Outcome::NotGzip;
    std::string error;     // for Failed
    std::string prefix;    // for Ok: the first `keep` decompressed bytes at most
    std::size_t size = 0;  // for Ok: the decompressed length
};
/// Decompresses `body` (one or more gzip members) keeping only its first `keep` bytes, so a
/// body that inflates enormously costs time but no memory. NotGzip when no gzip header can be
/// read at the start (not gzip data, or empty).
GunzipFeed GunzipForFeed(std::string_view body, std::size_t keep);

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string ContentHash(std::string_view bytes);

/// True for Authorization, Proxy-Authorization, Cookie and Set-Cookie, in any letter case.
bool IsCredentialHeader(std::string_view name);

/// The type name the log shows for a header value or a body.
std::string_view TypeName(const protocol::HeaderValue& value);
std::string_view TypeName(const boost::json::value& value);

/// A header value as the log shows it, or the mask; formatted straight into the log's buffer.
struct LoggedHeaderValue {
    const protocol::HeaderValue* value;
    bool masked;
};
/// A list of texts as the log shows it: "[a b]", or the mask.
struct LoggedValues {
    const std::vector<std::string>* values;
    bool masked;
};

/// `path` made into a request target, or a failure text. Empty means "/"; a path that does not
/// begin with "/" would run into the port of the local address, and control characters are
/// refused; blanks and bytes beyond ASCII are percent-encoded.
struct TargetResult {
    std::string target;
    std::string error;  // non-empty on failure
};
TargetResult MakeTarget(std::string_view localUrl, std::int64_t port, std::string_view path);

}  // namespace tarnix::forward

template <>
struct fmt::formatter<tarnix::forward::LoggedHeaderValue> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const tarnix::forward::LoggedHeaderValue& v,
                                         fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<tarnix::forward::LoggedValues> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const tarnix::forward::LoggedValues& v,
                                         fmt::format_context& ctx) const;
};
