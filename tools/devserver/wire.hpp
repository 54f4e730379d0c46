#pragma once
// Pure helpers of the local tunnel service: decoding JSON-mode response bodies, routing by the
// Host header, and writing the head of a public response. No I/O; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/message.hpp"

namespace tarnix::devserver {

/// One response header field as it goes to the public client.
using Field = std::pair<std::string, std::string>;

/// Appends the bytes of standard padded base64 `text` to `out`. Returns false, leaving `out`
/// unchanged, when `text` is not such an encoding.
using protocol::AppendBase64Decoded;

/// Appends one JSON-mode body piece: the client writes body bytes as base64, so the piece is
/// decoded; a piece that is not base64 is taken as it is (the client's error answers carry
/// their text unencoded).
void AppendJsonBodyPiece(std::string_view piece, std::string& out);

/// True when the client encoded the body as base64 text before writing it: Content-Encoding
/// exactly "gzip", "deflate" or "br", or a binary Content-Type (names matched without regard
/// to case, first value taken).
bool IsDoublyEncodedBody(const protocol::HeaderMap& headers);

/// The response body from the joined, once-decoded pieces: decoded a second time when
/// IsDoublyEncodedBody holds (and the text is base64), else returned as it is.
std::string FinishJsonBody(std::string joined, const protocol::HeaderMap& headers);

/// The first value of a header, its name matched without regard to case; empty when absent.
std::string_view FirstHeaderValue(const protocol::HeaderMap& headers, std::string_view name);

/// The header's values as public response fields: a text, each text of a list, and the text
/// elements of any other JSON array.
void AppendFields(const std::string& name, const protocol::HeaderValue& value,
                  std::vector<Field>& out);

/// The first label of a Host value, lowered: "Demo.localhost:8080" gives "demo".
std::string HostLabel(std::string_view host);

/// Fields that concern one connection only and never cross the tunnel, plus the ones this
/// server sets itself (Content-Length) or that only describe tunnel framing (X-Chunk-Info).
bool IsHopByHopField(std::string_view name);

/// False for the statuses whose answers carry no content and no Content-Length (1xx, 204, 304).
bool StatusAllowsContent(unsigned status);

/// Appends "HTTP/1.1 <status> <reason>", the fields (hop-by-hop ones and fields holding line
/// breaks left out), "Content-Length" (unless the status allows no content), "Connection: close"
/// when `close`, and the blank line.
void AppendResponseHead(unsigned status, const std::vector<Field>& fields,
                        std::size_t contentLength, bool close, std::string& out);

/// The object path of an update download "/v0/b/<bucket>/o/<escaped path>?alt=media",
/// percent-decoded ("latest%2Fmanifest.json" gives "latest/manifest.json"). None for any other
/// target, and for paths that could leave the update directory (absolute, empty, "." or ".."
/// segments, NUL bytes).
std::optional<std::string> UpdateObjectPath(std::string_view target);

}  // namespace tarnix::devserver
