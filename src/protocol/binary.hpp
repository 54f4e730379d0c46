#pragma once
// The binary (Protocol Buffers) forms of forwarded requests and their responses. The generated
// types stay inside the protocol library; callers see Message and plain structs. Any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/message.hpp"

namespace tarnix::protocol {

/// True when the lowered content type contains one of the known binary media-type texts.
bool IsBinaryContentType(std::string_view contentType);

/// One field's values as the schema's StringArray carries them.
using StringArrayMap = std::map<std::string, std::vector<std::string>>;
/// Message headers to schema headers (texts and text elements kept, other values left out).
StringArrayMap ConvertHeadersToStringArrayMap(const HeaderMap& headers);
/// Schema headers to message headers (entries without values left out).
HeaderMap ConvertStringArrayMapToHeaders(const StringArrayMap& headers);

/// Decodes an encoded HttpForwardMessage into a Message of type "http_request" with headers as
/// lists of texts and the body as Bytes (both present even when empty). Fails on a malformed
/// encoding, on text fields that are not UTF-8, and when the message has no request part (an
/// empty frame is such a message).
Result<Message> DecodeHttpForwardMessage(std::string_view encoded);
/// Encodes an HttpForwardMessage from a request message (used by the local tunnel service).
Result<std::string> EncodeHttpForwardMessage(const Message& request);

/// Encodes the HttpResponseMessage of a response message: message_id = ID, status_code,
/// headers converted, body from Bytes or Text (empty otherwise); no other field is carried.
/// Fails on text (identifier, header names and values) that is not UTF-8. The body is copied
/// once, straight into the result.
Result<std::string> EncodeHttpResponseMessage(const Message& response);
/// The same encoding without the body's bytes: the result followed by the body is exactly what
/// EncodeHttpResponseMessage returns. Lets a writer send the body from where it lies.
Result<std::string> EncodeHttpResponseHead(const Message& response);
/// Decodes an HttpResponseMessage into a Message of type "http_response" (used by the local
/// tunnel service and tests): headers as lists of texts, body as Bytes.
Result<Message> DecodeHttpResponseMessage(std::string_view encoded);

/// What the first bytes of an encoded HttpForwardMessage or HttpResponseMessage (both begin with
/// message_id) tell before the rest has come. Empty fields were not read.
struct MessageHead {
    std::string id;      // message_id
    std::string method;  // a forwarded request's method
    std::string path;    // a forwarded request's request_path
};
/// Reads the head of the message whose encoding begins with `prefix`: the identifier, and with
/// `forwardedRequest` also the request's method and path. A field is taken only when it lies
/// wholly within `prefix` and is UTF-8; reading stops at the first one that does not.
MessageHead PeekMessageHead(std::string_view prefix, bool forwardedRequest);

/// One piece of a larger encoded message. `data` refers to the caller's buffer when made by
/// CreateChunks, or to the decoded frame's buffer when made by DecodeChunkedMessage.
struct ChunkedMessage {
    std::string sequence_id;
    std::int32_t chunk_index = 0;
    std::int32_t total_chunks = 0;
    std::string_view data;
    std::string message_type;
};

/// Appends the encoding of a ChunkedMessage to `out`.
Result<void> AppendChunkedMessage(const ChunkedMessage& chunk, std::string& out);
/// The encoding of a ChunkedMessage whose data is `dataSize` bytes, split around the data:
/// `head`, the data's bytes, then `tail` is what AppendChunkedMessage appends (`chunk.data` is
/// not looked at). Lets a writer send the data from where it lies.
struct ChunkFraming {
    std::string head;
    std::string tail;
};
Result<ChunkFraming> FrameChunkedMessage(const ChunkedMessage& chunk, std::size_t dataSize);
/// Decodes a frame as a ChunkedMessage; `data` then points into `encoded`.
Result<ChunkedMessage> DecodeChunkedMessage(std::string_view encoded);
/// A frame is a chunk when it decodes as a ChunkedMessage with a non-empty sequence_id,
/// total_chunks > 0 and a non-empty message_type.
bool IsChunk(const Result<ChunkedMessage>& decoded);

}  // namespace tarnix::protocol
