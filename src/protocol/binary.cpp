#include "protocol/binary.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http.pb.h"
#include "protocol/encoding.hpp"

namespace tarnix::protocol {

namespace {

namespace pb = google::protobuf;

// Wire types of the binary encoding.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

constexpr std::string_view kBinaryTypes[] = {
    "application/octet-stream",
    "application/pdf",
    "image/",
    "video/",
    "audio/",
    "font/",
    "application/font",
    "application/vnd.ms-fontobject",
    "application/x-font-ttf",
    "application/x-font-woff",
    "application/x-woff",
    "font/woff",
    "font/woff2",
    "font/ttf",
    "font/otf",
    "application/wasm",
    "application/zip",
    "application/x-tar",
    "application/gzip",
};

std::size_t VarintSize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writers for a buffer already sized to what they write: no capacity check per field.
char* PutVarint(char* w, std::uint64_t v) {
    while (v >= 0x80) {
        *w++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *w++ = static_cast<char>(v);
    return w;
}

void AppendVarint(std::uint64_t v, std::string& out) {
    char buf[10];
    out.append(buf, static_cast<std::size_t>(PutVarint(buf, v) - buf));
}

void AppendTag(std::uint32_t field, std::uint32_t wireType, std::string& out) {
    AppendVarint((field << 3) | wireType, out);
}

std::size_t LengthDelimitedSize(std::size_t payload) { return 1 + VarintSize(payload) + payload; }

char* PutTag(char* w, std::uint32_t field, std::uint32_t wireType) {
    return PutVarint(w, (field << 3) | wireType);
}

char* PutLengthDelimited(char* w, std::uint32_t field, std::string_view payload) {
    w = PutVarint(PutTag(w, field, kLengthDelimited), payload.size());
    if (!payload.empty()) std::memcpy(w, payload.data(), payload.size());
    return w + payload.size();
}

void AppendLengthDelimited(std::uint32_t field, std::string_view payload, std::string& out) {
    AppendTag(field, kLengthDelimited, out);
    AppendVarint(payload.size(), out);
    out.append(payload);
}

Error InvalidUtf8(std::string_view field) {
    return Error("string field " + std::string(field) + " contains invalid UTF-8");
}

// The runtime checks text fields when parsing but only logs (and encodes anyway) when
// serializing; texts are therefore checked here in both directions, before anything is written.
Result<void> CheckText(std::string_view text, std::string_view field) {
    if (!base::IsValidUtf8(text)) return InvalidUtf8(field);
    return {};
}

template <class Map>
Result<void> CheckHeaders(const Map& headers, std::string_view field) {
    for (const auto& [name, values] : headers) {
        if (!base::IsValidUtf8(name)) return InvalidUtf8(std::string(field) + ".key");
        for (const auto& v : values) {
            if (!base::IsValidUtf8(v)) return InvalidUtf8(std::string(field) + ".values");
        }
    }
    return {};
}

template <class ProtoMap>
void FillHeaders(const StringArrayMap& headers, ProtoMap& out) {
    for (const auto& [name, values] : headers) {
        auto* array = out[name].mutable_values();
        array->Reserve(static_cast<int>(values.size()));
        for (const auto& v : values) array->Add(std::string(v));
    }
}

template <class ProtoMap>
Result<HeaderMap> TakeHeaders(ProtoMap& headers, std::string_view field) {
    HeaderMap out;
    for (auto& [name, array] : headers) {
        if (!base::IsValidUtf8(name)) return InvalidUtf8(std::string(field) + ".key");
        if (array.values_size() == 0) continue;
        std::vector<std::string> values;
        values.reserve(static_cast<std::size_t>(array.values_size()));
        for (auto& v : *array.mutable_values()) {
            if (!base::IsValidUtf8(v)) return InvalidUtf8(std::string(field) + ".values");
            values.push_back(std::move(v));
        }
        out.emplace(name, std::move(values));
    }
    return out;
}

std::string_view BodyBytes(const BodyValue& body) {
    if (const auto* bytes = std::get_if<Bytes>(&body)) return bytes->value;
    if (const auto* text = std::get_if<Text>(&body)) return text->value;
    return {};
}

// Writes `outer` = { 1: id, <field>: { <head fields>, <bodyField>: body } } with the body copied
// once, straight into the result. The body has the highest field number of its message, so
// appending it after the serialized head is exactly the canonical field order.
std::string EncodeWithBody(std::string_view id, std::uint32_t innerField,
                           const pb::MessageLite& head, std::uint32_t bodyField,
                           std::string_view body) {
    const std::size_t headSize = head.ByteSizeLong();
    const std::size_t innerSize = headSize + (body.empty() ? 0 : LengthDelimitedSize(body.size()));
    const std::size_t total =
        (id.empty() ? 0 : LengthDelimitedSize(id.size())) + LengthDelimitedSize(innerSize);
    std::string out;
    out.reserve(total);
    if (!id.empty()) AppendLengthDelimited(1, id, out);
    AppendTag(innerField, kLengthDelimited, out);
    AppendVarint(innerSize, out);
    head.AppendToString(&out);
    if (!body.empty()) AppendLengthDelimited(bodyField, body, out);
    return out;
}

template <class Proto>
Result<void> Parse(Proto& proto, std::string_view encoded, std::string_view what) {
    if (encoded.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return Error("cannot decode " + std::string(what) + ": message too large");
    }
    // The runtime logs invalid UTF-8 to standard error before failing; the console owns the
    // terminal, and the failure is reported through the returned error anyway.
    pb::LogSilencer silence;
    if (!proto.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
        return Error("cannot decode " + std::string(what) + ": invalid wire format");
    }
    return {};
}

// ---- ChunkedMessage, read by hand so that `data` can stay a view of the frame --------------

// Messages and groups nested deeper than this are refused.
constexpr int kMaxDepth = 100;
// Longest length prefix that the generated parser takes.
constexpr std::uint64_t kMaxLength = std::numeric_limits<int>::max() - 16;

struct WireReader {
    const unsigned char* p;
    const unsigned char* end;

    static WireReader Of(std::string_view bytes) {
        const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
        return WireReader{begin, begin + bytes.size()};
    }

    bool Varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (p == end) return false;
            const unsigned char b = *p++;
            v |= std::uint64_t{static_cast<unsigned char>(b & 0x7F)} << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    // Tags and lengths take the generated parser's narrower forms, so that both read the same
    // frames: a tag is at most 5 bytes and keeps the low 32 bits of its value; a length is at
    // most 5 bytes and below 2^31 - 16.
    bool Tag(std::uint32_t& tag) {
        std::uint64_t v = 0;
        for (int i = 0; i < 5; ++i) {
            if (p == end) return false;
            const unsigned char b = *p++;
            v |= std::uint64_t{static_cast<unsigned char>(b & 0x7F)} << (7 * i);
            if (!(b & 0x80)) {
                tag = static_cast<std::uint32_t>(v);
                return true;
            }
        }
        return false;
    }
    bool Length(std::uint64_t& n) {
        n = 0;
        for (int i = 0; i < 5; ++i) {
            if (p == end) return false;
            const unsigned char b = *p++;
            n |= std::uint64_t{static_cast<unsigned char>(b & 0x7F)} << (7 * i);
            if (!(b & 0x80)) return n <= kMaxLength;
        }
        return false;
    }
    bool Bytes(std::string_view& out) {
        std::uint64_t n;
        if (!Length(n) || n > static_cast<std::uint64_t>(end - p)) return false;
        out = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
        return true;
    }
    bool Skip(std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n) return false;
        p += n;
        return true;
    }
    // Skips one field of an undeclared number, or of a declared number with another wire type.
    // `depth` counts the messages and groups that enclose the field; nesting is bounded in
    // total, as in the generated parser.
    bool SkipField(std::uint32_t field, std::uint32_t wireType, int depth) {
        std::uint64_t v;
        std::string_view s;
        switch (wireType) {
            case kVarint:
                return Varint(v);
            case kFixed64:
                return Skip(8);
            case kFixed32:
                return Skip(4);
            case kLengthDelimited:
                return Bytes(s);
            case kStartGroup: {
                if (depth >= kMaxDepth) return false;
                for (;;) {
                    std::uint32_t t;
                    if (!Tag(t) || (t >> 3) == 0) return false;
                    if ((t & 7) == kEndGroup) return (t >> 3) == field;
                    if (!SkipField(t >> 3, t & 7, depth + 1)) return false;
                }
            }
            default:
                return false;
        }
    }
};

}  // namespace

bool IsBinaryContentType(std::string_view contentType) {
    const std::string lowered = base::AsciiLowered(contentType);
    // Most listed types are application types, looked for only when the text names that family.
    const bool application = lowered.find("application/") != std::string::npos;
    for (auto t : kBinaryTypes) {
        if (!application && t.starts_with("application/")) continue;
        if (lowered.find(t) != std::string::npos) return true;
    }
    return false;
}

StringArrayMap ConvertHeadersToStringArrayMap(const HeaderMap& headers) {
    StringArrayMap out;
    for (const auto& [name, value] : headers) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            out.emplace(name, std::vector<std::string>{*text});
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            out.emplace(name, *list);
        } else if (const auto& v = std::get<boost::json::value>(value); v.is_array()) {
            std::vector<std::string> texts;
            for (const auto& element : v.get_array()) {
                if (element.is_string()) texts.emplace_back(element.get_string());
            }
            if (!texts.empty()) out.emplace(name, std::move(texts));
        }
    }
    return out;
}

HeaderMap ConvertStringArrayMapToHeaders(const StringArrayMap& headers) {
    HeaderMap out;
    for (const auto& [name, values] : headers) {
        if (!values.empty()) out.emplace(name, values);
    }
    return out;
}

Result<Message> DecodeHttpForwardMessage(std::string_view encoded) {
    // Read by hand: one forwarded request per tunnel request, and the generated types cost an
    // allocation per string and a hash map on top of the message's own map. Wire rules as the
    // generated parser applies them: the last of a repeated singular field wins, occurrences of
    // the request merge, a later map entry replaces one with the same key, fields of another
    // number or wire type are skipped, and every text must be UTF-8.
    const Error malformed("cannot decode HttpForwardMessage: invalid wire format");
    if (encoded.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return malformed;
    WireReader r = WireReader::Of(encoded);
    Message m;
    bool hasRequest = false;

    // One field of a message: false when the bytes are not a well-formed message.
    const auto nextField = [](WireReader& in, std::uint32_t& field, std::uint32_t& wireType) {
        std::uint32_t tag;
        if (!in.Tag(tag)) return false;
        field = tag >> 3;
        wireType = tag & 7;
        return field != 0 && wireType != kEndGroup;
    };
    const auto text = [](WireReader& in, std::string& out) {
        std::string_view s;
        if (!in.Bytes(s) || !base::IsValidUtf8(s)) return false;
        out.assign(s);
        return true;
    };
    const auto entry = [&](std::string_view bytes) {
        WireReader in = WireReader::Of(bytes);
        std::string key;
        std::vector<std::string> values;
        while (in.p != in.end) {
            std::uint32_t field, wireType;
            if (!nextField(in, field, wireType)) return false;
            if (field == 1 && wireType == kLengthDelimited) {
                if (!text(in, key)) return false;
            } else if (field == 2 && wireType == kLengthDelimited) {
                std::string_view array;
                if (!in.Bytes(array)) return false;
                WireReader items = WireReader::Of(array);
                while (items.p != items.end) {
                    std::uint32_t itemField, itemType;
                    if (!nextField(items, itemField, itemType)) return false;
                    if (itemField == 1 && itemType == kLengthDelimited) {
                        if (!text(items, values.emplace_back())) return false;
                    } else if (!items.SkipField(itemField, itemType, 3)) {
                        return false;
                    }
                }
            } else if (!in.SkipField(field, wireType, 2)) {
                return false;
            }
        }
        m.Headers.insert_or_assign(std::move(key), HeaderValue(std::move(values)));
        return true;
    };
    const auto request = [&](std::string_view bytes) {
        WireReader in = WireReader::Of(bytes);
        while (in.p != in.end) {
            std::uint32_t field, wireType;
            if (!nextField(in, field, wireType)) return false;
            std::string_view s;
            if (field == 1 && wireType == kLengthDelimited) {
                if (!text(in, m.Method)) return false;
            } else if (field == 2 && wireType == kLengthDelimited) {
                if (!text(in, m.RequestPath)) return false;
            } else if (field == 3 && wireType == kLengthDelimited) {
                if (!in.Bytes(s) || !entry(s)) return false;
            } else if (field == 4 && wireType == kLengthDelimited) {
                if (!in.Bytes(s)) return false;
                m.Body = Bytes{std::string(s)};
            } else if (!in.SkipField(field, wireType, 1)) {
                return false;
            }
        }
        return true;
    };

    while (r.p != r.end) {
        std::uint32_t field, wireType;
        if (!nextField(r, field, wireType)) return malformed;
        if (field == 1 && wireType == kLengthDelimited) {
            if (!text(r, m.ID)) return malformed;
        } else if (field == 2 && wireType == kLengthDelimited) {
            std::string_view s;
            if (!r.Bytes(s) || !request(s)) return malformed;
            hasRequest = true;
        } else if (!r.SkipField(field, wireType, 0)) {
            return malformed;
        }
    }
    if (!hasRequest) return Error("cannot decode HttpForwardMessage: no request");
    m.Type = "http_request";
    if (!std::holds_alternative<Bytes>(m.Body)) m.Body = Bytes{};
    // A name without values carries nothing to forward.
    std::erase_if(m.Headers, [](const auto& header) {
        return std::get<std::vector<std::string>>(header.second).empty();
    });
    return m;
}

MessageHead PeekMessageHead(std::string_view prefix, bool forwardedRequest) {
    MessageHead head;
    // The text of a length-delimited field when all of it is there; false stops the reading.
    const auto text = [](WireReader& in, std::uint32_t wireType, std::string& out) {
        std::string_view s;
        if (wireType != kLengthDelimited || !in.Bytes(s) || !base::IsValidUtf8(s)) return false;
        out.assign(s);
        return true;
    };
    WireReader r = WireReader::Of(prefix);
    while (r.p != r.end) {
        std::uint32_t tag;
        if (!r.Tag(tag)) break;
        const std::uint32_t field = tag >> 3;
        const std::uint32_t wireType = tag & 7;
        if (field == 1) {
            if (!text(r, wireType, head.id)) break;
        } else if (field == 2 && wireType == kLengthDelimited && forwardedRequest) {
            // The request runs on past the prefix: read what of it is here.
            std::uint64_t length;
            if (!r.Length(length)) break;
            const auto available = static_cast<std::uint64_t>(r.end - r.p);
            WireReader in{r.p, r.p + static_cast<std::size_t>(std::min(length, available))};
            while (in.p != in.end) {
                std::uint32_t innerTag;
                if (!in.Tag(innerTag)) break;
                const std::uint32_t innerField = innerTag >> 3;
                if (innerField == 1) {
                    if (!text(in, innerTag & 7, head.method)) break;
                } else if (innerField == 2) {
                    if (!text(in, innerTag & 7, head.path)) break;
                } else {
                    break;  // headers and body follow: nothing more of the head
                }
            }
            break;
        } else if (!r.SkipField(field, wireType, 0)) {
            break;
        }
    }
    return head;
}

Result<std::string> EncodeHttpForwardMessage(const Message& request) {
    if (auto r = CheckText(request.ID, "pelmar.HttpForwardMessage.message_id"); !r)
        return r.error();
    if (auto r = CheckText(request.Method, "pelmar.HttpRequest.method"); !r) return r.error();
    if (auto r = CheckText(request.RequestPath, "pelmar.HttpRequest.request_path"); !r) {
        return r.error();
    }
    const StringArrayMap headers = ConvertHeadersToStringArrayMap(request.Headers);
    if (auto r = CheckHeaders(headers, "pelmar.HttpRequest.headers"); !r) return r.error();
    pelmar::HttpRequest head;
    head.set_method(request.Method);
    head.set_request_path(request.RequestPath);
    FillHeaders(headers, *head.mutable_headers());
    return Result<std::string>(boost::system::in_place_value,
                               EncodeWithBody(request.ID, 2, head, 4, BodyBytes(request.Body)));
}

namespace {

// The values that one header of a message carries on the wire, as ConvertHeadersToStringArrayMap
// picks them: a text, the texts of a list, or the string elements of a JSON array.
template <class Fn>
void ForEachHeaderValue(const HeaderValue& value, Fn&& fn) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        fn(std::string_view(*text));
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        for (const auto& v : *list) fn(std::string_view(v));
    } else if (const auto& v = std::get<boost::json::value>(value); v.is_array()) {
        for (const auto& element : v.get_array()) {
            if (element.is_string()) fn(std::string_view(element.get_string()));
        }
    }
}

// A JSON header that holds no string carries no entry at all; every other header does, even
// with an empty list.
bool HasHeaderEntry(const HeaderValue& value) {
    const auto* json = std::get_if<boost::json::value>(&value);
    if (!json) return true;
    bool any = false;
    ForEachHeaderValue(value, [&](std::string_view) { any = true; });
    return any;
}

}  // namespace

// Written by hand rather than through the generated types: a response's head is encoded once
// per forwarded request, and building the generated map costs an allocation per header value.
// The bytes are those the generated encoder writes (map entries always hold key and value).
Result<std::string> EncodeHttpResponseHead(const Message& response) {
    if (auto r = CheckText(response.ID, "pelmar.HttpResponseMessage.message_id"); !r) {
        return r.error();
    }
    const std::size_t bodySize = BodyBytes(response.Body).size();
    // Sizes first: every length prefix is known before the first byte is written.
    std::size_t headersSize = 0;
    std::vector<std::pair<std::size_t, std::size_t>> entrySizes;  // entry, its StringArray
    entrySizes.reserve(response.Headers.size());
    for (const auto& [name, value] : response.Headers) {
        if (!HasHeaderEntry(value)) continue;
        if (!base::IsValidUtf8(name)) return InvalidUtf8("pelmar.HttpResponse.headers.key");
        std::size_t arraySize = 0;
        bool valid = true;
        ForEachHeaderValue(value, [&](std::string_view v) {
            valid = valid && base::IsValidUtf8(v);
            arraySize += LengthDelimitedSize(v.size());
        });
        if (!valid) return InvalidUtf8("pelmar.HttpResponse.headers.values");
        const std::size_t entrySize =
            LengthDelimitedSize(name.size()) + LengthDelimitedSize(arraySize);
        entrySizes.emplace_back(entrySize, arraySize);
        headersSize += LengthDelimitedSize(entrySize);
    }
    const auto status = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(response.StatusCode)));
    const std::size_t innerSize = (status == 0 ? 0 : 1 + VarintSize(status)) + headersSize +
                                  (bodySize == 0 ? 0 : LengthDelimitedSize(bodySize));
    std::string out((response.ID.empty() ? 0 : LengthDelimitedSize(response.ID.size())) + 1 +
                        VarintSize(innerSize) + innerSize - bodySize,
                    '\0');
    char* w = out.data();
    if (!response.ID.empty()) w = PutLengthDelimited(w, 1, response.ID);
    w = PutVarint(PutTag(w, 2, kLengthDelimited), innerSize);
    if (status != 0) w = PutVarint(PutTag(w, 1, kVarint), status);
    std::size_t entry = 0;
    for (const auto& [name, value] : response.Headers) {
        if (!HasHeaderEntry(value)) continue;
        const auto [entrySize, arraySize] = entrySizes[entry++];
        w = PutVarint(PutTag(w, 2, kLengthDelimited), entrySize);
        w = PutLengthDelimited(w, 1, name);
        w = PutVarint(PutTag(w, 2, kLengthDelimited), arraySize);
        ForEachHeaderValue(value, [&](std::string_view v) { w = PutLengthDelimited(w, 1, v); });
    }
    if (bodySize != 0) w = PutVarint(PutTag(w, 3, kLengthDelimited), bodySize);
    // The sizes above and the writes here follow the same fields; a mismatch is a bug here.
    if (w != out.data() + out.size()) return Error("cannot encode response: size mismatch");
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> EncodeHttpResponseMessage(const Message& response) {
    auto encoded = EncodeHttpResponseHead(response);
    if (!encoded) return encoded.error();
    const std::string_view body = BodyBytes(response.Body);
    encoded->reserve(encoded->size() + body.size());
    encoded->append(body);
    return encoded;
}

Result<Message> DecodeHttpResponseMessage(std::string_view encoded) {
    pelmar::HttpResponseMessage message;
    if (auto r = Parse(message, encoded, "HttpResponseMessage"); !r) return r.error();
    if (!message.has_response()) return Error("cannot decode HttpResponseMessage: no response");
    if (!base::IsValidUtf8(message.message_id()))
        return InvalidUtf8("pelmar.HttpResponseMessage.message_id");
    auto* response = message.mutable_response();
    auto headers = TakeHeaders(*response->mutable_headers(), "pelmar.HttpResponse.headers");
    if (!headers) return headers.error();
    Message m;
    m.Type = "http_response";
    m.ID = std::move(*message.mutable_message_id());
    m.StatusCode = response->status_code();
    m.Headers = std::move(*headers);
    m.Body = Bytes{std::move(*response->mutable_body())};
    return m;
}

Result<ChunkFraming> FrameChunkedMessage(const ChunkedMessage& chunk, std::size_t dataSize) {
    if (auto r = CheckText(chunk.sequence_id, "pelmar.ChunkedMessage.sequence_id"); !r) {
        return r.error();
    }
    if (auto r = CheckText(chunk.message_type, "pelmar.ChunkedMessage.message_type"); !r) {
        return r.error();
    }
    // int32 values travel sign-extended to 64 bits, as the standard encoding demands.
    const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(chunk.chunk_index));
    const auto total = static_cast<std::uint64_t>(static_cast<std::int64_t>(chunk.total_chunks));
    ChunkFraming framing;
    std::string& head = framing.head;
    head.reserve(LengthDelimitedSize(chunk.sequence_id.size()) + 2 * 11 + 1 + 10);
    if (!chunk.sequence_id.empty()) AppendLengthDelimited(1, chunk.sequence_id, head);
    if (index != 0) {
        AppendTag(2, kVarint, head);
        AppendVarint(index, head);
    }
    if (total != 0) {
        AppendTag(3, kVarint, head);
        AppendVarint(total, head);
    }
    if (dataSize != 0) {
        AppendTag(4, kLengthDelimited, head);
        AppendVarint(dataSize, head);
    }
    if (!chunk.message_type.empty()) AppendLengthDelimited(5, chunk.message_type, framing.tail);
    return framing;
}

Result<void> AppendChunkedMessage(const ChunkedMessage& chunk, std::string& out) {
    auto framing = FrameChunkedMessage(chunk, chunk.data.size());
    if (!framing) return framing.error();
    out.reserve(out.size() + framing->head.size() + chunk.data.size() + framing->tail.size());
    out.append(framing->head);
    out.append(chunk.data);
    out.append(framing->tail);
    return {};
}

Result<ChunkedMessage> DecodeChunkedMessage(std::string_view encoded) {
    const Error malformed("cannot decode ChunkedMessage: invalid wire format");
    if (encoded.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return malformed;
    WireReader r = WireReader::Of(encoded);
    ChunkedMessage chunk;
    while (r.p != r.end) {
        std::uint32_t tag;
        if (!r.Tag(tag)) return malformed;
        const std::uint32_t field = tag >> 3;
        const std::uint32_t wireType = tag & 7;
        if (field == 0 || wireType == kEndGroup) return malformed;
        std::string_view s;
        std::uint64_t v;
        if ((field == 1 || field == 4 || field == 5) && wireType == kLengthDelimited) {
            if (!r.Bytes(s)) return malformed;
            if (field == 1) {
                if (!base::IsValidUtf8(s)) return InvalidUtf8("pelmar.ChunkedMessage.sequence_id");
                chunk.sequence_id.assign(s);
            } else if (field == 4) {
                chunk.data = s;
            } else {
                if (!base::IsValidUtf8(s)) return InvalidUtf8("pelmar.ChunkedMessage.message_type");
                chunk.message_type.assign(s);
            }
        } else if ((field == 2 || field == 3) && wireType == kVarint) {
            if (!r.Varint(v)) return malformed;
            // An int32 keeps the low 32 bits of whatever varint carried it.
            const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
            (field == 2 ? chunk.chunk_index : chunk.total_chunks) = value;
        } else if (!r.SkipField(field, wireType, 0)) {
            return malformed;
        }
    }
    return chunk;
}

bool IsChunk(const Result<ChunkedMessage>& decoded) {
    return decoded.has_value() && !decoded->sequence_id.empty() && decoded->total_chunks > 0 &&
           !decoded->message_type.empty();
}

}  // namespace tarnix::protocol
