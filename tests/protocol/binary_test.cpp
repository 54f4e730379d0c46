// Binary encodings compared with what the reference compiler makes of the same schema, the
// header conversions and the content-type test.

#include "protocol/binary.hpp"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <random>

#include "http.pb.h"
#include "support/test_support.hpp"

namespace tarnix::protocol {
namespace {

namespace json = boost::json;

// The bytes that `protoc --encode=pelmar.<type>` gives for a text-format message.
std::string ProtocEncode(const std::string& type, const std::string& text) {
    testing::RunOptions options;
    options.stdinText = text;
    auto r = testing::Run({TARNIX_PROTOC, "--encode=pelmar." + type, "-I", TARNIX_PROTO_DIR,
                           std::string(TARNIX_PROTO_DIR) + "/http.proto"},
                          options);
    // Not fatal, as ASSERT_ cannot be used in a function that returns a value. If protoc fails,
    // its error text is shown and the caller goes on with whatever was written to stdout.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
}

// Two digits and a space for each byte, so the bytes 10 and 255 come out as "0a ff ". This makes
// binary strings readable when a comparison fails.
std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // unsigned char matters: a signed 0xff would be -1, and c >> 4 would index before the start of
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

Message Response(std::string id, std::int64_t status, HeaderMap headers, BodyValue body) {
    Message m;
    m.Type = "http_response";
    m.ID = std::move(id);
    m.StatusCode = status;
    m.Headers = std::move(headers);
    m.Body = std::move(body);
    return m;
}

// Lets tables call the encoder in their initializers. A failure is recorded and gives an empty
// string; since such a table is built before its loop, the failure is reported without the case's
// name.
std::string Encoded(const Result<std::string>& r) {
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
    return r.has_value() ? *r : std::string();
}

TEST(BinaryEncoding, MatchesTheReferenceEncoder) {
    struct Case {
        const char* name;
        std::string ours;
        std::string type;
        std::string text;
    };
    // 300 does not fit the 7 bits of a single varint byte: 300 = 2 * 128 + 44, so the length is
    // written as ac 02.
    const std::string longBody(300, 'b');
    // The cases have one header at most, because the order of map entries is not fixed and the
    // bytes are compared exactly. Of the JSON array [1,"v",true] only the string survives. An
    // entirely empty message must still write its response part, since presence is visible on the
    // wire.
    const Case cases[] = {
        {"response with one header and a body longer than one length byte",
         Encoded(EncodeHttpResponseMessage(
             Response("r1", 200, {{"Content-Type", std::vector<std::string>{"text/plain", ""}}},
                      Bytes{longBody}))),
         "HttpResponseMessage",
         "message_id: \"r1\" response { status_code: 200 headers { key: \"Content-Type\" value "
         "{ values: \"text/plain\" values: \"\" } } body: \"" +
             longBody + "\" }"},
        {"empty response still carries its response part",
         Encoded(EncodeHttpResponseMessage(Message{})), "HttpResponseMessage", "response { }"},
        {"negative status code, text body, header from a JSON array",
         Encoded(EncodeHttpResponseMessage(
             Response("r2", -1, {{"X", json::parse(R"([1,"v",true])")}}, Text{"ok"}))),
         "HttpResponseMessage",
         "message_id: \"r2\" response { status_code: -1 headers { key: \"X\" value { values: \"v\" "
         "} } "
         "body: \"ok\" }"},
        {"forwarded request with binary body", Encoded(EncodeHttpForwardMessage([] {
             Message m;
             m.ID = "q1";
             m.Method = "POST";
             m.RequestPath = "/up?x=1";
             m.Headers = {{"A", std::string("1")}};
             // The length is given because the leading zero byte would otherwise end the literal.
             m.Body = Bytes{std::string("\x00\xff", 2)};
             return m;
         }())),
         "HttpForwardMessage",
         "message_id: \"q1\" request { method: \"POST\" request_path: \"/up?x=1\" headers { key: "
         "\"A\" value { values: \"1\" } } body: \"\\000\\377\" }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(c.ours), Hex(ProtocEncode(c.type, c.text)));
    }
}

TEST(BinaryEncoding, ChunkedMessagesMatchTheReferenceEncoder) {
    struct Case {
        const char* name;
        ChunkedMessage chunk;
        std::string text;
    };
    const std::string data("\x01\x00\xff", 3);
    // proto3 leaves out fields at their default, so index 0 and empty data add no bytes. A
    // negative int32 is widened to 64 bits first, so -1 takes ten varint bytes; total_chunks 200
    // takes two, c8 01.
    const Case cases[] = {
        {"index 0 and empty data are left out",
         {"s", 0, 1, {}, "http_request"},
         "sequence_id: \"s\" total_chunks: 1 message_type: \"http_request\""},
        {"all fields",
         {"seq", 2, 3, data, "http_response"},
         "sequence_id: \"seq\" chunk_index: 2 total_chunks: 3 data: \"\\001\\000\\377\" "
         "message_type: \"http_response\""},
        {"negative int32 is sign-extended",
         {"", -1, 200, {}, ""},
         "chunk_index: -1 total_chunks: 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ours;
        ASSERT_TRUE(AppendChunkedMessage(c.chunk, ours).has_value());
        const std::string reference = ProtocEncode("ChunkedMessage", c.text);
        EXPECT_EQ(Hex(ours), Hex(reference));

        // back->data is a view into reference, so reference must be a named string that outlives
        // the checks and not a temporary.
        auto back = DecodeChunkedMessage(reference);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->sequence_id, c.chunk.sequence_id);
        EXPECT_EQ(back->chunk_index, c.chunk.chunk_index);
        EXPECT_EQ(back->total_chunks, c.chunk.total_chunks);
        EXPECT_EQ(back->data, c.chunk.data);
        EXPECT_EQ(back->message_type, c.chunk.message_type);
    }
}

TEST(BinaryEncoding, MapsWithSeveralEntriesDecodeAlike) {
    // Entry order on the wire is not fixed, so both encodings are compared after decoding.
    const Message response = Response("r1", 404,
                                      {{"b", std::string("2")},
                                       {"A", std::vector<std::string>{"x", "y"}},
                                       {"a", std::string("1")}},
                                      Bytes{"nope"});
    // The message holds single strings and lists alike, but decoding gives lists: "2" comes back
    // as {"2"}. A and a must stay two headers, so names are told apart by case.
    auto ours = DecodeHttpResponseMessage(Encoded(EncodeHttpResponseMessage(response)));
    auto reference = DecodeHttpResponseMessage(ProtocEncode(
        "HttpResponseMessage",
        "message_id: \"r1\" response { status_code: 404 headers { key: \"a\" value { values: \"1\" "
        "} } "
        "headers { key: \"A\" value { values: \"x\" values: \"y\" } } headers { key: \"b\" value { "
        "values: \"2\" } } body: \"nope\" }"));
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(reference.has_value());
    const HeaderMap expected = {{"A", std::vector<std::string>{"x", "y"}},
                                {"a", std::vector<std::string>{"1"}},
                                {"b", std::vector<std::string>{"2"}}};
    for (const Message* m : {&*ours, &*reference}) {
        EXPECT_EQ(m->Type, "http_response");
        EXPECT_EQ(m->ID, "r1");
        EXPECT_EQ(m->StatusCode, 404);
        EXPECT_EQ(m->Headers, expected);
        // std::get throws unless the decoded body is of the Bytes kind, so the kind is checked
        // along with the content.
        EXPECT_EQ(std::get<Bytes>(m->Body).value, "nope");
    }
}

TEST(BinaryEncoding, ForwardedRequestBecomesAMessage) {
    // Covers three header shapes: X-A with two values, Empty with an entry but no values, and x-a,
    // which differs from the first only by case.
    auto m =
        DecodeHttpForwardMessage(ProtocEncode("HttpForwardMessage",
                                              "message_id: \"r1\" request { method: \"GET\" "
                                              "request_path: \"/a?b=1\" headers { key: \"X-A\" "
                                              "value { values: \"1\" values: \"2\" } } headers { "
                                              "key: \"Empty\" value { } } headers { key: "
                                              "\"x-a\" value { values: \"3\" } } }"));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Type, "http_request");
    EXPECT_EQ(m->ID, "r1");
    EXPECT_EQ(m->Method, "GET");
    EXPECT_EQ(m->RequestPath, "/a?b=1");
    // An empty StringArray leaves its header out; names keep their case.
    const HeaderMap expected = {{"X-A", std::vector<std::string>{"1", "2"}},
                                {"x-a", std::vector<std::string>{"3"}}};
    EXPECT_EQ(m->Headers, expected);
    // A request without a body decodes to empty Bytes, not to an unset body.
    EXPECT_EQ(std::get<Bytes>(m->Body).value, "");
    EXPECT_TRUE(m->Subdomain.empty());
    EXPECT_EQ(m->StatusCode, 0);

    auto round = DecodeHttpForwardMessage(Encoded(EncodeHttpForwardMessage(*m)));
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(round->Headers, expected);

    // A frame without a request part (the empty frame is one) is refused, not made a request.
    EXPECT_FALSE(DecodeHttpForwardMessage("").has_value());
    EXPECT_FALSE(DecodeHttpForwardMessage(ProtocEncode("HttpForwardMessage", "message_id: \"r\""))
                     .has_value());
    EXPECT_FALSE(DecodeHttpForwardMessage("\x0a\x05r1").has_value());  // cut short
}

// What the generated parser makes of a forwarded frame, converted as the decoder promises.
Result<Message> ReferenceForwardDecode(std::string_view bytes) {
    pelmar::HttpForwardMessage forward;
    // The parser logs errors such as text that is not UTF-8; over thousands of frames, many of
    // them damaged, that would bury the test's output.
    google::protobuf::LogSilencer silence;
    if (!forward.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        // The texts of both errors have to equal the decoder's, because the test below compares
        // messages as well as outcomes.
        return Error("cannot decode HttpForwardMessage: invalid wire format");
    }
    if (!forward.has_request()) return Error("cannot decode HttpForwardMessage: no request");
    Message m;
    m.Type = "http_request";
    m.ID = forward.message_id();
    m.Method = forward.request().method();
    m.RequestPath = forward.request().request_path();
    for (const auto& [name, array] : forward.request().headers()) {
        // The decoder drops a header without values, so the reference does the same; otherwise
        // such frames would differ.
        if (array.values_size() == 0) continue;
        m.Headers.emplace(name,
                          std::vector<std::string>(array.values().begin(), array.values().end()));
    }
    m.Body = Bytes{forward.request().body()};
    return m;
}

// The hand-written reader against the generated parser on well-formed frames, frames merged
// from several (repeated fields, merged requests, replaced map entries), unknown fields of
// every wire type, texts that are not UTF-8, and random damage.
TEST(BinaryEncoding, ForwardedFramesDecodeAsTheGeneratedParserDoes) {
    // A fixed seed, so a failing round comes up again on the next run.
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The list mixes the empty string, names that differ only by case, valid text beyond ASCII,
    // and the bytes ff fe, which are not UTF-8.
    const char* const texts[] = {"",     "GET",         "/p?q=1",   "X-A", "x-a",
                                 "Host", "caf\xc3\xa9", "\xff\xfe", "v"};
    auto text = [&] { return std::string(texts[pick(std::size(texts))]); };
    auto frame = [&] {
        pelmar::HttpForwardMessage f;
        // The odds leave parts out: about one frame in four has no id, and one in eight has no
        // request, which must be refused.
        if (pick(4) != 0) f.set_message_id(text());
        if (pick(8) != 0) {
            auto* request = f.mutable_request();
            if (pick(3) != 0) request->set_method(text());
            if (pick(3) != 0) request->set_request_path(text());
            for (std::size_t h = pick(4); h > 0; --h) {
                // A name drawn twice finds its earlier array and adds to it; with no values drawn
                // the entry stays empty, which decoding drops.
                auto& array = (*request->mutable_headers())[text()];
                for (std::size_t v = pick(4); v > 0; --v) array.add_values(text());
            }
            if (pick(2) != 0)
                request->set_body(std::string(pick(300), static_cast<char>(pick(256))));
        }
        google::protobuf::LogSilencer silence;
        return f.SerializeAsString();
    };
    // Unknown fields: a varint, fixed 64 and 32 bits, bytes, and a group holding a varint.
    const std::string unknown[] = {std::string("\x30\x96\x01", 3),
                                   std::string("\x39", 1) + std::string(8, 'x'),
                                   std::string("\x3d", 1) + std::string(4, 'y'),
                                   std::string("\x42\x02hi", 4),
                                   std::string("\x4b\x08\x01\x4c", 4),
                                   std::string("\x08\x05", 2)};
    std::size_t accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = frame();
        // Five equally likely treatments; with default the frame stays as serialized.
        switch (pick(5)) {
            case 0:
                // In protobuf, two encodings joined end to end parse as one merged message: a
                // later scalar replaces the earlier one and nested messages are merged.
                bytes += frame();
                break;  // a second frame merged into the first
            case 1:
                // The position may fall inside another field, so this adds damage as well as
                // well-formed unknown fields. The last entry, 08 05, is field 1 with the varint
                // wire type, where a string is expected.
                bytes.insert(pick(bytes.size() + 1), unknown[pick(std::size(unknown))]);
                break;
            case 2:
                // A frame is empty when neither id nor request was drawn, and pick(0) would divide
                // by zero.
                if (!bytes.empty()) bytes[pick(bytes.size())] = static_cast<char>(rng());
                break;
            case 3:
                bytes.resize(pick(bytes.size() + 1));
                break;
            default:
                break;
        }
        SCOPED_TRACE(Hex(bytes));
        const auto ours = DecodeHttpForwardMessage(bytes);
        const auto reference = ReferenceForwardDecode(bytes);
        ASSERT_EQ(ours.has_value(), reference.has_value())
            << (ours.has_value() ? reference.error().message() : ours.error().message());
        if (!ours.has_value()) {
            EXPECT_EQ(ours.error().message(), reference.error().message());
            continue;
        }
        ++accepted;
        EXPECT_EQ(ours->ID, reference->ID);
        EXPECT_EQ(ours->Method, reference->Method);
        EXPECT_EQ(ours->RequestPath, reference->RequestPath);
        EXPECT_EQ(ours->Headers, reference->Headers);
        EXPECT_EQ(std::get<Bytes>(ours->Body).value, std::get<Bytes>(reference->Body).value);
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(accepted, 500u);
    // Of 3000 rounds at least 501 must be accepted and at least 101 refused.
    EXPECT_LT(accepted, 2900u);
}

TEST(BinaryEncoding, ResponseCarriesOnlyIdStatusHeadersAndBody) {
    // extra differs from plain only in fields the encoding has no place for, so both must give the
    // same bytes.
    Message plain = Response("r", 200, {}, Bytes{"x"});
    Message extra = plain;
    extra.Subdomain = "demo";
    extra.BodyHash = std::string(64, 'a');
    extra.BodySize = 1;
    extra.Type = "http_response_end";
    extra.RequestPath = "/p";
    EXPECT_EQ(Encoded(EncodeHttpResponseMessage(extra)), Encoded(EncodeHttpResponseMessage(plain)));

    // A JSON body that is neither text nor bytes travels as an empty body.
    auto m = DecodeHttpResponseMessage(
        Encoded(EncodeHttpResponseMessage(Response("r", 200, {}, json::value(42)))));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::get<Bytes>(m->Body).value, "");
}

TEST(BinaryEncoding, InvalidUtf8FailsBothWays) {
    // The byte ff cannot occur anywhere in valid UTF-8, so a single one spoils the text it is put
    // into.
    const std::string bad = "\xff";
    struct Case {
        const char* name;
        Message message;
    };
    const Case encodeCases[] = {
        {"header value", Response("r", 200, {{"A", std::string("ok" + bad)}}, {})},
        {"header value in a list",
         Response("r", 200, {{"A", std::vector<std::string>{"x", bad}}}, {})},
        {"header name", Response("r", 200, {{bad, std::string("v")}}, {})},
        {"identifier", Response(bad, 200, {}, {})},
    };
    // Both encoders get the same messages, so the checks on id, header names and header values
    // hold for requests and responses alike.
    for (const auto& c : encodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(EncodeHttpResponseMessage(c.message).has_value());
        EXPECT_FALSE(EncodeHttpForwardMessage(c.message).has_value());
    }
    Message request;
    request.Method = "G" + bad;
    EXPECT_FALSE(EncodeHttpForwardMessage(request).has_value());
    std::string out;
    EXPECT_FALSE(AppendChunkedMessage({bad, 0, 1, {}, "t"}, out).has_value());
    EXPECT_FALSE(AppendChunkedMessage({"s", 0, 1, {}, bad}, out).has_value());
    // Bytes fields take anything.
    EXPECT_TRUE(EncodeHttpResponseMessage(Response("r", 200, {}, Bytes{bad})).has_value());

    // Valid encodings with one marker byte turned into an invalid one.
    auto corrupt = [](std::string encoded, char marker) {
        // Replaces the first occurrence, one byte for one, so the lengths around it stay right and
        // only the UTF-8 check can refuse the result. The marker has to be in the encoding, and
        // first in the place meant; hence letters that do not turn up earlier.
        encoded[encoded.find(marker)] = '\xff';
        return encoded;
    };
    const auto response = [&](HeaderMap h) {
        return Encoded(EncodeHttpResponseMessage(Response("r", 200, std::move(h), Bytes{"zzz"})));
    };
    EXPECT_FALSE(
        DecodeHttpResponseMessage(corrupt(response({{"A", std::string("Q")}}), 'Q')).has_value());
    EXPECT_FALSE(
        DecodeHttpResponseMessage(corrupt(response({{"Q", std::string("v")}}), 'Q')).has_value());
    Message req;
    req.ID = "r";
    req.Method = "Q";
    req.Headers = {{"H", std::string("V")}};
    const std::string encodedRequest = Encoded(EncodeHttpForwardMessage(req));
    // In turn the method, the header name, the header value and the id.
    for (char marker : {'Q', 'H', 'V', 'r'}) {
        SCOPED_TRACE(marker);
        EXPECT_FALSE(DecodeHttpForwardMessage(corrupt(encodedRequest, marker)).has_value());
    }
    std::string chunk;
    ASSERT_TRUE(AppendChunkedMessage({"Q", 0, 1, "zz", "T"}, chunk).has_value());
    EXPECT_FALSE(DecodeChunkedMessage(corrupt(chunk, 'Q')).has_value());
    EXPECT_FALSE(DecodeChunkedMessage(corrupt(chunk, 'T')).has_value());
    // The same damage in data is accepted, because data is bytes and not text.
    EXPECT_TRUE(DecodeChunkedMessage(corrupt(chunk, 'z')).has_value());
}

TEST(ChunkedMessageDecoding, SkipsUnknownFieldsAndRefusesBrokenInput) {
    // Unknown fields of every wire type, and field 2 sent with the wrong wire type, are skipped.
    const std::string withExtras = std::string(
        "\x0a\x01s"                             // 1: "s"
        "\x48\x96\x01"                          // 9: varint 150
        "\x55\x01\x02\x03\x04"                  // 10: fixed32
        "\x59\x01\x02\x03\x04\x05\x06\x07\x08"  // 11: fixed64
        "\x63\x08\x01\x64"                      // 12: group holding 1: varint 1
        "\x12\x01\x07"                          // 2 as bytes: not the declared type, skipped
        "\x18\x02"                              // 3: 2
        "\x22\x02hi"                            // 4: "hi"
        "\x2a\x01t",                            // 5: "t"
        36);
    // A tag is the field number times 8 plus the wire type: 0x48 is 72 = 9 * 8 + 0, a varint, and
    // 0x12 is 18 = 2 * 8 + 2, bytes. The given length 36 is the sum of the rows,
    // 3+3+5+9+4+3+2+4+3, and has to follow any change to them.
    auto c = DecodeChunkedMessage(withExtras);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->sequence_id, "s");
    // Field 2 was sent as bytes and skipped, so the index keeps its default and does not become 7.
    EXPECT_EQ(c->chunk_index, 0);
    EXPECT_EQ(c->total_chunks, 2);
    EXPECT_EQ(c->data, "hi");
    EXPECT_EQ(c->message_type, "t");
    // The piece is a view into the frame, not a copy.
    EXPECT_GE(c->data.data(), withExtras.data());
    EXPECT_LT(c->data.data(), withExtras.data() + withExtras.size());

    // In order: a length of 5 with one byte left, a tag without its value, a varint longer than
    // ten bytes, a group that is not closed, a group end without a start, field number 0, and wire
    // type 7, which does not exist.
    for (const std::string& broken :
         {std::string("\x0a\x05s", 3), std::string("\x18", 1),
          std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),
          std::string("\x63\x08\x01", 3), std::string("\x64", 1), std::string("\x00\x01", 2),
          std::string("\x0f", 1)}) {
        SCOPED_TRACE(Hex(broken));
        EXPECT_FALSE(DecodeChunkedMessage(broken).has_value());
    }
}

TEST(ChunkedMessageDecoding, WhatCountsAsAChunk) {
    // A whole forwarded request is put through the chunk decoder too, and must fail IsChunk
    // whatever the decoder makes of it.
    std::string forward = Encoded(EncodeHttpForwardMessage([] {
        Message m;
        m.ID = "r1";
        m.Method = "GET";
        m.Body = Bytes{"body"};
        return m;
    }()));
    struct Case {
        const char* name;
        std::string frame;
        bool chunk;
    };
    // The encoder takes an empty id, an empty type and a total of 0 or -2 without an error;
    // telling such a message from a chunk is left to IsChunk.
    auto encode = [](ChunkedMessage c) {
        std::string out;
        EXPECT_TRUE(AppendChunkedMessage(c, out).has_value());
        return out;
    };
    const Case cases[] = {
        {"a whole forwarded request", forward, false},
        {"a piece", encode({"s", 0, 1, "d", "http_request"}), true},
        {"no sequence id", encode({"", 0, 1, "d", "http_request"}), false},
        {"zero total", encode({"s", 0, 0, "d", "http_request"}), false},
        {"negative total", encode({"s", 0, -2, "d", "http_request"}), false},
        {"no type", encode({"s", 0, 1, "d", ""}), false},
        {"not decodable", std::string("\xff", 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A chunk needs a successful decode, a sequence id, a total above 0 and a message type;
        // the cases built with encode take away one of these at a time.
        EXPECT_EQ(IsChunk(DecodeChunkedMessage(c.frame)), c.chunk);
    }
}

TEST(HeaderConversion, ToStringArrays) {
    // Text becomes a list of one, even when empty, and a list is kept, even when empty. A JSON
    // array keeps only its strings, so [1,"t",true,"u"] gives t and u; when none are left, as with
    // [1,2] or [], the header is dropped, and so are a JSON number and null. Names that differ by
    // case stay separate.
    const HeaderMap headers = {
        {"Text", std::string("v")},
        {"EmptyText", std::string("")},
        {"List", std::vector<std::string>{"a", "b"}},
        {"EmptyList", std::vector<std::string>{}},
        {"Mixed", json::parse(R"([1,"t",true,"u"])")},
        {"Numbers", json::parse(R"([1,2])")},
        {"EmptyArray", json::array()},
        {"Number", json::value(3)},
        {"Null", json::value(nullptr)},
        {"text", std::string("w")},
    };
    const StringArrayMap expected = {
        {"Text", {"v"}},   {"EmptyText", {""}},   {"List", {"a", "b"}},
        {"EmptyList", {}}, {"Mixed", {"t", "u"}}, {"text", {"w"}},
    };
    EXPECT_EQ(ConvertHeadersToStringArrayMap(headers), expected);
    EXPECT_TRUE(ConvertHeadersToStringArrayMap({}).empty());
}

TEST(HeaderConversion, FromStringArrays) {
    // A header without values is dropped, but an empty string is a value: B keeps both "1" and "".
    const StringArrayMap arrays = {{"A", {}}, {"B", {"1", ""}}, {"b", {"2"}}};
    const HeaderMap expected = {{"B", std::vector<std::string>{"1", ""}},
                                {"b", std::vector<std::string>{"2"}}};
    EXPECT_EQ(ConvertStringArrayMapToHeaders(arrays), expected);
    // An empty list survives one way and is dropped on the way back.
    const StringArrayMap there =
        ConvertHeadersToStringArrayMap({{"A", std::vector<std::string>{}}});
    EXPECT_EQ(there, (StringArrayMap{{"A", {}}}));
    EXPECT_TRUE(ConvertStringArrayMapToHeaders(there).empty());
}

TEST(ContentType, BinaryTypes) {
    // Upper and lower case are treated alike. A match need not begin the string, as
    // x-application/wasm and text/x-font/woff show, nor end it, as application/zip-compressed
    // shows, while application/fon, one letter short of font, is not enough.
    const std::pair<const char*, bool> cases[] = {
        {"Image/PNG", true},
        {"image/svg+xml", true},
        {"text/html; charset=utf-8", false},
        {"", false},
        {"application/zip-compressed", true},
        {"APPLICATION/OCTET-STREAM", true},
        {"application/json", false},
        {"application/x-font-woff2", true},
        {"x-application/wasm; q=1", true},
        {"audio/mpeg", true},
        {"application/gzip", true},
        {"application/x-tar", true},
        {"text/plain", false},
        {"text/x-font/woff", true},
        {"application/fon", false},
    };
    for (const auto& [type, binary] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(IsBinaryContentType(type), binary);
    }
}

}  // namespace
}  // namespace tarnix::protocol
