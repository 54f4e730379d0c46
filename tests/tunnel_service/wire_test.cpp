// The devserver's pure helpers: how JSON-mode bodies are decoded back into the bytes the local
// server sent, routing by the Host header, and the response head it writes.

#include "wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"

namespace tarnix::devserver {
namespace {

using protocol::Base64Encode;
using protocol::HeaderMap;

// The bytes the local server sent, as the client cut and encoded them into body pieces.
std::vector<std::string> ClientPieces(const std::string& bodyValue, std::size_t pieceSize) {
    // Each slice is encoded on its own and carries its own padding. A 16-character base64 text cut
    // at 5 gives slices of 5, 5, 5 and 1 characters, and each slice of 5 encodes to 8 characters
    // ending in one "=".
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < bodyValue.size(); i += pieceSize) {
        pieces.push_back(Base64Encode(bodyValue.substr(i, pieceSize)));
    }
    if (pieces.empty()) pieces.push_back("");
    return pieces;
}

TEST(DevServerJsonBodyTest, DecodesWhatTheClientEncoded) {
    // The explicit length is needed because the first byte is NUL. Ten also takes in the literal's
    // closing NUL, so the data has a zero byte at both ends.
    const std::string binary("\x00\x01\xfe\xff\x80 png", 10);
    struct Case {
        const char* name;
        HeaderMap headers;
        std::string bodyValue;  // what the client chunked: the bytes, or their base64 text
        std::size_t pieceSize;
        std::string want;
    };
    // The "GZIP" row shows that the encoding's value is matched by exact case although header
    // names are not: "zz" is sent as "eno=" encoded once more, and the single decode must stop at
    // "eno=".
    const std::vector<Case> cases = {
        {"text body: one decode",
         {{"Content-Type", std::string("text/plain")}},
         "hello",
         64,
         "hello"},
        {"binary content type: base64 of base64",
         {{"Content-Type", std::string("application/octet-stream")}},
         Base64Encode(binary),
         64,
         binary},
        {"pieces cut inside a base64 quantum still join",
         {{"Content-Type", std::string("image/png")}},
         Base64Encode(binary),
         5,
         binary},
        {"gzip encoding: base64 of base64",
         {{"Content-Type", std::string("text/html")}, {"Content-Encoding", std::string("gzip")}},
         Base64Encode(binary),
         64,
         binary},
        {"br encoding given as a list",
         {{"Content-Encoding", std::vector<std::string>{"br"}}},
         Base64Encode(binary),
         64,
         binary},
        {"header names in any letter case",
         {{"content-type", std::string("font/woff2")}},
         Base64Encode(binary),
         64,
         binary},
        {"encoding other than exactly gzip/deflate/br: one decode",
         {{"Content-Encoding", std::string("GZIP")}},
         Base64Encode("zz"),
         64,
         Base64Encode("zz")},
        {"no headers, empty body", {}, "", 64, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        for (const auto& piece : ClientPieces(c.bodyValue, c.pieceSize)) {
            AppendJsonBodyPiece(piece, joined);
        }
        // The second decode has to wait for the joined text: with slices of 5, a single piece ends
        // in the middle of a base64 group of four.
        EXPECT_EQ(FinishJsonBody(std::move(joined), c.headers), c.want);
    }
}

TEST(DevServerJsonBodyTest, PlainTextErrorAnswersPassUnchanged) {
    // The client's own failure answers carry their text without base64.
    for (std::string text : {"Request failed: connection refused", "Failed to read response: x"}) {
        std::string joined;
        // Spaces and the colon lie outside the base64 alphabet, so the text cannot be decoded and
        // is appended as it stands. Without headers no second decode follows.
        AppendJsonBodyPiece(text, joined);
        EXPECT_EQ(FinishJsonBody(std::move(joined), {}), text);
    }
}

TEST(DevServerBase64Test, RejectsWhatIsNotPaddedStandardBase64) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // "YW-_" uses the URL-safe alphabet, which is refused. The last row is valid for its first
    // eight characters and only goes wrong at the text after the padding.
    const std::vector<Case> cases = {
        {"", true, ""},      {"YQ==", true, "a"}, {"YWI=", true, "ab"}, {"YWJj", true, "abc"},
        {"YQ", false, ""},   {"YQ=", false, ""},  {"Y===", false, ""},  {"=YWJ", false, ""},
        {"YW=j", false, ""}, {"YW J", false, ""}, {"YW-_", false, ""},  {"YWJjYQ==YQ==", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The prefix checks two rules at once: decoded bytes go after what the string already
        // holds, and a refused text leaves it untouched, with no partial output.
        std::string out = "kept";
        EXPECT_EQ(AppendBase64Decoded(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? "kept" + c.bytes : "kept");
    }
}

// The label ends at the first dot, or at the port's colon when no dot comes before it, as in
// "localhost:8080".
TEST(DevServerHostLabelTest, TakesTheLoweredFirstLabel) {
    EXPECT_EQ(HostLabel("Demo.localhost:8080"), "demo");
    EXPECT_EQ(HostLabel("demo.eu.example.dev"), "demo");
    EXPECT_EQ(HostLabel("localhost:8080"), "localhost");
    EXPECT_EQ(HostLabel(""), "");
}

TEST(DevServerResponseHeadTest, DropsConnectionFieldsAndSetsTheLength) {
    // Both Set-Cookie fields must survive, in order. The given length of 999 yields to the 7
    // passed in, and X-Evil is dropped whole because its CR LF would start a header line of its
    // own.
    const std::vector<Field> fields = {
        {"Content-Type", "text/plain"},
        {"Set-Cookie", "a=1"},
        {"Set-Cookie", "b=2"},
        {"Connection", "close"},
        {"Transfer-Encoding", "chunked"},
        {"content-length", "999"},
        {"X-Chunk-Info", "1/0"},
        {"Keep-Alive", "5"},
        {"X-Evil", "a\r\nX-Injected: 1"},
    };
    std::string head;
    AppendResponseHead(201, fields, 7, false, head);
    EXPECT_EQ(head,
              "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\n"
              "Set-Cookie: b=2\r\nContent-Length: 7\r\n\r\n");
    head.clear();
    // A status without a known reason phrase is still written, and a zero length is stated rather
    // than left out.
    AppendResponseHead(299, {}, 0, true, head);
    EXPECT_EQ(head, "HTTP/1.1 299 Unknown\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(DevServerUpdateObjectTest, DecodesTheObjectPathAndRefusesEscapes) {
    struct Case {
        const char* target;
        std::optional<std::string> path;
    };
    // The rules apply to the decoded path, so "..%2Fetc" is caught as a ".." segment. Single dots,
    // empty segments, a leading slash, NUL and broken escapes are refused as well.
    const std::vector<Case> cases = {
        {"/v0/b/rel/o/latest%2Fmanifest.json?alt=media", "latest/manifest.json"},
        {"/v0/b/rel/o/a%20b%2fc.sha256?alt=media", "a b/c.sha256"},
        {"/v0/b/rel/o/plain?alt=media", "plain"},
        {"/v0/b/rel/o/plain", std::nullopt},
        {"/v0/b/rel/o/plain?alt=json", std::nullopt},
        {"/v0/b//o/plain?alt=media", std::nullopt},
        {"/v0/b/rel/x/plain?alt=media", std::nullopt},
        {"/v0/b/rel/o/?alt=media", std::nullopt},
        {"/v0/b/rel/o/..%2Fetc%2Fpasswd?alt=media", std::nullopt},
        {"/v0/b/rel/o/a%2F.%2Fb?alt=media", std::nullopt},
        {"/v0/b/rel/o/a%2F%2Fb?alt=media", std::nullopt},
        {"/v0/b/rel/o/%2Fetc%2Fpasswd?alt=media", std::nullopt},
        {"/v0/b/rel/o/a%00b?alt=media", std::nullopt},
        {"/v0/b/rel/o/a%2?alt=media", std::nullopt},
        {"/v0/b/rel/o/a%zz?alt=media", std::nullopt},
        {"/v1/b/rel/o/plain?alt=media", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(UpdateObjectPath(c.target), c.path);
    }
}

}  // namespace
}  // namespace tarnix::devserver
