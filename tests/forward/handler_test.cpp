/*
 * Drives the request handler against a local HTTP server and checks what the server received, what
 * goes back to the tunnel, what the inspector feed was told and what was logged. The fixture owns
 * the event loop, the recording feed and the log file; Make() must build the handler before
 * Process() or Stream() runs a coroutine on that loop. Process() yields one whole reply, while
 * Stream() collects the records handed to a send function. Table tests reuse one server for their
 * cases, so feed_ is cleared before each case.
 */
#include "forward/handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "log/log.hpp"
#include "protocol/encoding.hpp"
#include "support/local_http_server.hpp"
#include "support/test_support.hpp"

namespace tarnix::forward {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::HeaderMap;
using protocol::Message;
using protocol::StreamingMessage;
using testing::LocalHttpServer;
using testing::ServerRequest;
using testing::ServerResponse;

// Repeats the alphabet, so Letters(28) ends in "zab". The content depends on the position, which
// lets a comparison notice a lost byte or a piece joined in the wrong place, not just a wrong
// length.
std::string Letters(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The values cover
// the full byte range, including zero and bytes that are not valid UTF-8 text.
std::string RandomBytes(std::size_t n) {
    std::mt19937 gen(11);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// EVP_Digest sets n to the digest length, 32 for SHA-256, so the result is 64 lower-case hex
// characters. The width of two in the format keeps the leading zero of small bytes: 0x0a becomes
// "0a".
std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The bytes a body value or streamed record carries, whatever form holds them.
std::string BytesOf(const protocol::BodyValue& body) {
    // Forms other than Bytes and Text fall through to an empty string. A test that cares which
    // form a body has must check the alternative itself, as the holds_alternative assertions do.
    if (const auto* b = std::get_if<protocol::Bytes>(&body)) return b->value;
    if (const auto* t = std::get_if<protocol::Text>(&body)) return t->value;
    return {};
}
// A record with bodyOwner set gets its bytes from PieceText(), and its Body is not looked at.
// Reading Body alone would miss the content of such records when a series is joined.
std::string BytesOf(const StreamingMessage& m) {
    if (m.bodyOwner) return m.PieceText();
    return BytesOf(m.Body);
}

// Holds copies, because the feed's arguments are references that need not outlive the call. The
// fields stand in the order in which BroadcastRequest() fills them by aggregate initialisation, so
// reordering them breaks that call.
struct FeedRequest {
    std::string id, method, path;
    HeaderMap headers;
    std::int64_t size;
    std::string body;
};
struct FeedResponse {
    std::string id;
    std::int64_t status;
    HeaderMap headers;
    std::string body;
    std::int64_t size;
};

// Stores calls in the order they arrive and has no lock, so calls must not overlap. The handler
// keeps being given the address of the fixture's feed_, which is why tests empty it with an
// assignment instead of replacing the object.
class RecordingFeed : public InspectorFeed {
  public:
    void BroadcastRequest(const std::string& id, const std::string& method, const std::string& path,
                          const HeaderMap& headers, std::int64_t bodySize,
                          const std::string& body) override {
        requests.push_back({id, method, path, headers, bodySize, body});
    }
    // The body comes before its size here, while BroadcastRequest() takes the size first.
    // FeedResponse follows this order, so the two records cannot share one field layout.
    void BroadcastResponse(const std::string& id, std::int64_t statusCode, const HeaderMap& headers,
                           const std::string& body, std::int64_t bodySize) override {
        responses.push_back({id, statusCode, headers, body, bodySize});
    }
    std::vector<FeedRequest> requests;
    std::vector<FeedResponse> responses;
};

struct LogLine {
    std::string level;
    std::string msg;
    // ExpectLogsInOrder() searches with this operator, so an expected line must match in both
    // level and full message text.
    friend bool operator==(const LogLine&, const LogLine&) = default;
};
LogLine Info(std::string m) { return {"info", std::move(m)}; }
LogLine Warning(std::string m) { return {"warning", std::move(m)}; }
LogLine Err(std::string m) { return {"error", std::move(m)}; }

// Fills in the fixed ID "req-1" that the reply, feed and log assertions look for. Method and path
// are taken as given, even when empty or malformed, so that the handler's own treatment of them is
// what gets tested.
Message Request(std::string method, std::string path, HeaderMap headers = {},
                protocol::BodyValue body = {}) {
    Message m;
    m.Type = "http_request";
    m.ID = "req-1";
    m.Method = std::move(method);
    m.RequestPath = std::move(path);
    m.Headers = std::move(headers);
    m.Body = std::move(body);
    return m;
}

ServerResponse Answer(int status, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    // HTTP gives 204 and 304 answers no body, so the server must not frame one. Otherwise the
    // client could take stray bytes for the start of another answer.
    if (status == 304 || status == 204) r.framing = ServerResponse::Framing::None;
    return r;
}

// Stands in for the tunnel's sending side in the streamed tests. It has to outlive the Stream()
// call that uses it, since the send function holds only a reference.
struct Recorder {
    std::vector<StreamingMessage> records;
    // The value is compared with the record count after a push, which is at least 1, so the
    // default of -1 lets every send succeed.
    int failAt = -1;  // 1-based position whose send fails
};

// The record is stored before the failure check, so a failing send still leaves its record behind:
// with failAt = 2, two records are kept and the second call returns the error. The recorder is a
// pointer, copied into the coroutine frame, and the record is held there by value, so neither
// depends on the caller's temporaries.
asio::awaitable<Result<void>> RecordSend(Recorder* recorder, StreamingMessage record) {
    recorder->records.push_back(std::move(record));
    if (static_cast<int>(recorder->records.size()) == recorder->failAt)
        co_return Error("tunnel write failed");
    co_return Result<void>();
}

// Shared setup for the handler tests. Each test gets its own directory, log file, loop and feed,
// so nothing recorded by one test can satisfy another's assertions.
class HandlerTest : public ::testing::Test {
  protected:
    // The members are built before this body runs, so dir_ already has a path for the log file.
    // Logging is set up here, ahead of Make(), so that lines from the first request on land in the
    // file that Logs() reads.
    HandlerTest() {
        log::LogConfig c;
        c.Level = "info";
        c.Format = "text";
        c.ServiceName = "tarnix-client";
        c.FilePath = (dir_.path() / "forward.log").string();
        c.FileOnly = true;
        log::InitializeWithConfig(c);
    }

    // The handler goes first, so that whatever it leaves pending can finish or be cancelled on the
    // loop. A loop that ran out of work stays stopped until restart(), hence the call before
    // run_for(). If work remains after two seconds, stopped() is false and the test fails.
    void TearDown() override {
        handler_.reset();
        ioc_.restart();
        ioc_.run_for(2s);
        EXPECT_TRUE(ioc_.stopped()) << "work left on the loop";
    }

    // Can be called again within a test to change the port or time limit; the earlier handler is
    // then destroyed. With withFeed false the handler gets a null feed pointer, which stands for
    // "no inspector".
    Handler& Make(std::int64_t port, config::Duration timeout = 5s, bool withFeed = true) {
        config::Config c;
        c.LocalPort = port;
        c.HTTPTimeout = timeout;
        handler_ = NewHandler(ioc_.get_executor(), c, withFeed ? &feed_ : nullptr);
        return *handler_;
    }

    template <class T>
    T Run(asio::awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        // The completion handler sets result even when the coroutine threw, with a default value
        // in v, so the loop below ends in both cases. That is why failure has to be tested before
        // result is used.
        asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e, T v) {
            failure = e;
            result.emplace(std::move(v));
        });
        // An earlier run may have left the loop stopped, and a stopped io_context would return at
        // once without running the new task.
        ioc_.restart();
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // Waiting in slices of 100 ms keeps the 30 second limit effective even when no handler
        // becomes ready. The loop also ends early if the io_context has no work left, which then
        // counts as not finished.
        while (!result && !ioc_.stopped() && std::chrono::steady_clock::now() < limit)
            ioc_.run_one_for(100ms);
        if (failure) std::rethrow_exception(failure);
        if (!result) {
            ADD_FAILURE() << "the task did not finish";
            return T{};
        }
        return std::move(*result);
    }

    // Runs the whole-reply mode. handler_ is dereferenced without a check, so Make() has to come
    // first.
    Message Process(Message request) { return Run(handler_->ProcessRequest(std::move(request))); }

    Result<void> Stream(Message request, Recorder& recorder) {
        // The lambda is a plain function that returns the coroutine made by RecordSend(). Making
        // the lambda itself a coroutine would tie its captures to the lambda object, which could
        // be gone when the coroutine resumes.
        Handler::SendFunc send = [&recorder](StreamingMessage m) {
            return RecordSend(&recorder, std::move(m));
        };
        return Run(handler_->ProcessRequestWithStreaming(std::move(send), std::move(request)));
    }

    // Log lines written since the last call.
    std::vector<LogLine> Logs() {
        // Buffered lines have to be in the file before it is read, or the newest ones would be
        // missing here and turn up in the next call's result.
        log::Flush();
        std::ifstream in(dir_.path() / "forward.log", std::ios::binary);
        std::vector<LogLine> lines;
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) {
            // The file is read from its start on each call, and lines counted earlier are skipped.
            // If 12 lines were seen before and the file now holds 20, the last 8 are returned and
            // logsSeen_ becomes 20.
            if (n++ < logsSeen_) continue;
            // The lines are read as JSON objects, and a line that does not parse, or lacks "level"
            // or "msg", throws and fails the test.
            const auto obj = boost::json::parse(line).as_object();
            lines.push_back(
                {std::string(obj.at("level").as_string()), std::string(obj.at("msg").as_string())});
        }
        logsSeen_ = n;
        return lines;
    }

    // Each expected line is found, in this order, among the lines written.
    static void ExpectLogsInOrder(const std::vector<LogLine>& lines,
                                  const std::vector<LogLine>& expected) {
        // The search resumes after the last match, so unrelated lines may stand in between, while
        // two equal expected lines need two written ones. A missing line does not move the
        // position, so the remaining expectations are still checked from where the last match left
        // off.
        std::size_t at = 0;
        for (const LogLine& want : expected) {
            auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), want);
            if (it == lines.end()) {
                ADD_FAILURE() << "missing or out of order: [" << want.level << "] " << want.msg;
                continue;
            }
            at = static_cast<std::size_t>(it - lines.begin()) + 1;
        }
    }
    static bool AnyLogContains(const std::vector<LogLine>& lines, std::string_view part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const LogLine& l) { return l.msg.find(part) != std::string::npos; });
    }

    // Members are destroyed in reverse order: the handler goes before the feed and the loop it was
    // given, and the directory last. Keep handler_ below feed_ and ioc_ when adding members.
    tarnix::testing::TempDir dir_;
    std::size_t logsSeen_ = 0;
    asio::io_context ioc_;
    RecordingFeed feed_;
    std::unique_ptr<Handler> handler_;
};

// What the local server receives: method, target, headers under canonical names, body.
TEST_F(HandlerTest, RequestReachesTheLocalServer) {
    struct Case {
        std::string name;
        Message request;
        std::string target;
        std::string method;
        // An absent field is expected as an empty list because Values() is compared directly with
        // this vector, so one comparison covers both the present and the absent case.
        std::map<std::string, std::vector<std::string>> fields;  // expected values; empty = absent
        std::string body;
        std::string feedBody;
        std::vector<LogLine> logs;
    };
    LocalHttpServer server;
    Make(server.port());
    const std::string png = RandomBytes(1000);
    // Mixes the forms a header value can take with odd spellings of the names. The map treats
    // "host" and "HOST" as two keys, which makes nine entries, the count expected in the log. Both
    // are replaced by the local address on the way to the server. From the JSON array only the
    // text item is forwarded, and the bare number is not forwarded at all, although both appear in
    // full in the log.
    HeaderMap mixed = {{"X-List", std::vector<std::string>{"a", "b"}},
                       {"x-json", boost::json::value(boost::json::array{1, "only-text", true})},
                       {"accept-ENCODING", std::string("gzip")},
                       {"host", std::string("public.example")},
                       {"HOST", std::vector<std::string>{"other.example"}},
                       {"Authorization", std::string("Bearer secret-token")},
                       {"cookie", std::vector<std::string>{"sid=secret-cookie"}},
                       {"Content-Type", std::string("text/plain")},
                       {"X-Number", boost::json::value(7)}};
    // The first case's log lines follow the byte order of the header names, so upper-case names
    // come before lower-case ones: X-Number precedes accept-ENCODING. A dropped JSON body still
    // leaves the POST with Content-Length 0, whereas the GET without a body has no such field. An
    // empty method and path become GET and "/" for the server, but the log keeps them empty. In
    // the escaped path "ü" is two UTF-8 bytes, hence %C3%BC.
    std::vector<Case> cases = {
        {"text body, every header form",
         Request("POST", "/echo?q=1", mixed, protocol::Text{"hello"}),
         "/echo?q=1",
         "POST",
         {{"X-List", {"a", "b"}},
          {"X-Json", {"only-text"}},
          {"Accept-Encoding", {"gzip"}},
          {"Host", {fmt::format("localhost:{}", server.port())}},
          {"Authorization", {"Bearer secret-token"}},
          {"Cookie", {"sid=secret-cookie"}},
          {"Content-Type", {"text/plain"}},
          {"X-Number", {}},
          {"User-Agent", {}}},
         "hello",
         "hello",
         {Info("🔄 Processing request: POST /echo?q=1"), Info("📡 Request ID: req-1"),
          Info(fmt::format("🎯 Local RequestPath: http://localhost:{}/echo?q=1", server.port())),
          Info("📋 Request headers count: 9"), Info("📋   Authorization: [REDACTED]"),
          Info("📋   Content-Type: text/plain"), Info("📋   HOST: [other.example]"),
          Info("📋   X-List: [a b]"), Info("📋   X-Number: 7"), Info("📋   accept-ENCODING: gzip"),
          Info("📋   cookie: [REDACTED]"), Info("📋   host: public.example"),
          Info("📋   x-json: [1 only-text true]"), Info("📝 Request body (string): 5 bytes"),
          Info("⏱️  Executing request to local server...")}},
        {"bytes body from a binary frame, list content type",
         Request("PUT", "/img", {{"Content-Type", std::vector<std::string>{"image/png"}}},
                 protocol::Bytes{png}),
         "/img",
         "PUT",
         {{"Content-Type", {"image/png"}}, {"Content-Length", {"1000"}}},
         png,
         png,
         {Info("📝 Request body ([]byte): 1000 bytes")}},
        {"JSON number body dropped",
         Request("POST", "/n", {}, boost::json::value(42)),
         "/n",
         "POST",
         {{"Content-Length", {"0"}}},
         "",
         "",
         {Warning("⚠️  Unknown body type: json.number")}},
        {"JSON object body dropped",
         Request("PATCH", "/o", {}, boost::json::value(boost::json::object{{"a", 1}})),
         "/o",
         "PATCH",
         {},
         "",
         "",
         {Warning("⚠️  Unknown body type: json.object")}},
        {"no method, no path, no body",
         Request("", ""),
         "/",
         "GET",
         {{"Content-Length", {}}},
         "",
         "",
         {Info("🔄 Processing request:  "), Info("📝 Request body: nil")}},
        {"blank and non-ASCII in the path are escaped",
         Request("GET", "/a b/ü?x=y z"),
         "/a%20b/%C3%BC?x=y%20z",
         "GET",
         {},
         "",
         "",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed_ = {};
        // The server keeps its requests across cases, so the check is that exactly one was added.
        // It also ensures that seen.back() below belongs to this case and not to an earlier one.
        const std::size_t before = server.Requests().size();
        Message reply = Process(c.request);
        EXPECT_EQ(reply.StatusCode, 200) << BytesOf(reply.Body);
        const auto seen = server.Requests();
        ASSERT_EQ(seen.size(), before + 1);
        const ServerRequest& r = seen.back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        for (const auto& [name, values] : c.fields) EXPECT_EQ(r.Values(name), values) << name;
        EXPECT_TRUE(r.body == c.body);
        ASSERT_EQ(feed_.requests.size(), 1u);
        EXPECT_EQ(feed_.requests[0].id, "req-1");
        // The feed is compared with the request as it was given, not with what the server saw: in
        // the case without a method the feed gets an empty string while the server gets GET.
        EXPECT_EQ(feed_.requests[0].method, c.request.Method);
        EXPECT_EQ(feed_.requests[0].path, c.request.RequestPath);
        EXPECT_EQ(feed_.requests[0].headers, c.request.Headers)
            << "the feed gets the headers as they came";
        EXPECT_EQ(feed_.requests[0].size, static_cast<std::int64_t>(c.feedBody.size()));
        EXPECT_TRUE(feed_.requests[0].body == c.feedBody);
        const auto logs = Logs();
        ExpectLogsInOrder(logs, c.logs);
        // The Authorization and cookie values both contain the word "secret", so a single search
        // covers both headers.
        EXPECT_FALSE(AnyLogContains(logs, "secret")) << "a credential reached the log";
    }
}

// What the tunnel gets back, what the inspector is shown, and what is logged about it.
TEST_F(HandlerTest, ResponseForms) {
    struct Case {
        std::string name;
        Message request;
        ServerResponse answer;
        std::map<std::string, std::vector<std::string>> headers;  // expected among the reply's
        // The feed's view can differ from the reply: gzip text is shown decompressed with its
        // decompressed size, and binary data is replaced by a notice. feedBody and feedSize are
        // therefore given apart from the answer.
        std::string feedBody;
        std::int64_t feedSize;
        std::vector<LogLine> logs;
        std::vector<std::string> absent;  // no log line contains these
    };
    LocalHttpServer server;
    Make(server.port());
    const std::string page = Letters(5000);
    const std::string gz = testing::GzipBytes(page);
    const std::string png = RandomBytes(3000);
    // The function text is 26 characters, so with 300 letters the script has 326, more than the
    // 200 the log preview shows. The short script "let a;" covers the preview without the trailing
    // dots.
    const std::string js = "function f() { return 1; }" + Letters(300);
    // The sizes sit on the limits: 102401 is one byte over what the feed shows, and the last two
    // bodies are 5 * 1024 * 1024 = 5242880 bytes and one more. Only the larger one triggers the
    // warning, whose "5.00 MB" is rounded, so the text alone does not show that the limit was
    // passed.
    const std::string big = Letters(102401);
    const std::string exact5 = Letters(5 * 1024 * 1024);
    const std::string over5 = Letters(5 * 1024 * 1024 + 1);
    // Gzip answers end in one of three ways for the feed: decompressed text, the body unchanged
    // because it does not start as gzip, or the body unchanged with a warning because it breaks
    // off. The tunnel gets the original bytes in each. "GZIP" in upper case counts as plain text
    // and "deflate" as compressed, and neither is decoded. In the first case X-Multi is sent twice
    // but counts as one header with two values, so three headers are logged.
    std::vector<Case> cases = {
        {"text",
         Request("GET", "/t"),
         Answer(200, "hello", {{"Content-Type", "text/plain"}, {"X-Multi", "a"}, {"X-Multi", "b"}}),
         {{"Content-Type", {"text/plain"}}, {"X-Multi", {"a", "b"}}, {"Content-Length", {"5"}}},
         "hello",
         5,
         {Info("✅ Response received: 200 200 OK"), Info("📄 Content-Type: text/plain"),
          Info("📏 Content-Length: 5"), Info("📖 Reading response body..."),
          Info("📦 Body size: 5 bytes"), Info("📋 Response headers collected: 3 headers"),
          Info("   Content-Length: []string = [5]"),
          Info("   Content-Type: []string = [text/plain]"), Info("   X-Multi: []string = [a b]"),
          Info("📝 Sending text response: text/plain, 5 bytes"),
          Info("🚀 Sending response: 200, 3 headers, body type: []byte"),
          Info("✅ Request req-1 completed (status: 200)")},
         {"🔓", "🔍", "🚨", "⚠️"}},
        {"no content type is text",
         Request("GET", "/n"),
         Answer(200, "plain"),
         {},
         "plain",
         5,
         {Info("📄 Content-Type: "), Info("📝 Sending text response: , 5 bytes")},
         {}},
        {"binary",
         Request("GET", "/i"),
         Answer(200, png, {{"Content-Type", "image/png"}}),
         {},
         "[Binary content - 3000 bytes]",
         3000,
         {Info("📦 Sending binary/compressed response: image/png, 3000 bytes (protobuf mode)")},
         {}},
        {"empty binary",
         Request("GET", "/e"),
         Answer(200, "", {{"Content-Type", "image/png"}}),
         {},
         "[Binary content - 0 bytes]",
         0,
         {},
         {}},
        {"gzip text: shown decompressed, sent compressed",
         Request("GET", "/gz"),
         Answer(200, gz, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}),
         {{"Content-Encoding", {"gzip"}}},
         page,
         5000,
         {Info(fmt::format("🔓 Decompressing gzip body for inspect (original size: {} bytes)",
                           gz.size())),
          Info("✅ Decompressed body size: 5000 bytes"),
          Info(fmt::format(
              "📦 Sending binary/compressed response: text/html, {} bytes (protobuf mode)",
              gz.size()))},
         {}},
        {"gzip with an empty body",
         Request("GET", "/gz0"),
         Answer(200, "", {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}),
         {},
         "",
         0,
         {Info("ℹ️  Body appears to be already decompressed")},
         {}},
        {"gzip that is not gzip",
         Request("GET", "/gzx"),
         Answer(200, "plain words", {{"Content-Encoding", "gzip"}}),
         {},
         "plain words",
         11,
         {Info("ℹ️  Body appears to be already decompressed")},
         {}},
        {"gzip cut short",
         Request("GET", "/gzc"),
         Answer(200, gz.substr(0, 40), {{"Content-Encoding", "gzip"}}),
         {},
         gz.substr(0, 40),
         40,
         {Warning("⚠️  Failed to decompress gzip body: gzip: unexpected EOF, using original")},
         {"✅ Decompressed"}},
        {"GZIP in upper case is not decoded",
         Request("GET", "/GZ"),
         Answer(200, gz, {{"Content-Type", "text/plain"}, {"Content-Encoding", "GZIP"}}),
         {},
         gz,
         static_cast<std::int64_t>(gz.size()),
         {Info(fmt::format("📝 Sending text response: text/plain, {} bytes", gz.size()))},
         {"🔓"}},
        {"deflate is compressed, not decoded",
         Request("GET", "/df"),
         Answer(200, "xyz", {{"Content-Encoding", "deflate"}}),
         {},
         "xyz",
         3,
         {Info("📦 Sending binary/compressed response: , 3 bytes (protobuf mode)")},
         {"🔓"}},
        {"feed cut at 100 KiB",
         Request("GET", "/big"),
         Answer(200, big, {{"Content-Type", "text/plain"}}),
         {},
         big.substr(0, 102400) + "\n\n[Content truncated - too large to display]",
         102401,
         {},
         {}},
        {"exactly 5 MiB: no warning",
         Request("GET", "/5"),
         Answer(200, exact5),
         {},
         exact5.substr(0, 102400) + "\n\n[Content truncated - too large to display]",
         static_cast<std::int64_t>(exact5.size()),
         {Info("📦 Body size: 5242880 bytes")},
         {"Large file"}},
        {"over 5 MiB: warning",
         Request("GET", "/5+"),
         Answer(200, over5),
         {},
         over5.substr(0, 102400) + "\n\n[Content truncated - too large to display]",
         static_cast<std::int64_t>(over5.size()),
         {Warning("⚠️  Large file detected: 5.00 MB - this may cause timeouts")},
         {}},
        {"javascript preview",
         Request("GET", "/app.js"),
         Answer(200, js, {{"Content-Type", "Application/JavaScript"}}),
         {},
         js,
         static_cast<std::int64_t>(js.size()),
         {Info("🔍 JS content preview: " + js.substr(0, 200) + "...")},
         {}},
        {"short javascript shown whole",
         Request("GET", "/s.js"),
         Answer(200, "let a;", {{"Content-Type", "text/javascript"}}),
         {},
         "let a;",
         6,
         {Info("🔍 JS content preview: let a;")},
         {}},
        {"302 passed through",
         Request("GET", "/old"),
         Answer(302, "", {{"Location", "/new"}}),
         {{"Location", {"/new"}}},
         "",
         0,
         {Info("✅ Response received: 302 302 Found"),
          Info("✅ Request req-1 completed (status: 302)")},
         {}},
        {"304 from the browser cache",
         Request("GET", "/c"),
         Answer(304, "", {{"Etag", "\"x\""}}),
         {{"Etag", {"\"x\""}}},
         "",
         0,
         {Info("💾 Response received: 304 304 Not Modified (Browser Cache)"),
          Info("💾 Request req-1 completed (status: 304)")},
         {}},
        {"404",
         Request("DELETE", "/missing?page=2"),
         Answer(404, "nope"),
         {},
         "nope",
         4,
         {Info("🚨 404 ERROR - File not found on local server!"),
          Info("🚨   Requested RequestPath: /missing?page=2"),
          Info(fmt::format("🚨   Local RequestPath: http://localhost:{}/missing?page=2",
                           server.port())),
          Info("🚨   Method: DELETE"),
          Info(fmt::format("🚨   Base RequestPath (no query): http://localhost:{}/missing",
                           server.port())),
          Info("⚠️ Request req-1 completed (status: 404)")},
         {}},
        {"Set-Cookie masked in the log only",
         Request("GET", "/login"),
         Answer(200, "", {{"Set-Cookie", "sid=secret-session"}}),
         {{"Set-Cookie", {"sid=secret-session"}}},
         "",
         0,
         {Info("   Set-Cookie: []string = [REDACTED]")},
         {"secret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda refers to the current case, which is fine because Process() has returned
        // before the next iteration replaces the handler.
        server.SetHandler([&](const ServerRequest&) { return c.answer; });
        feed_ = {};
        Message reply = Process(c.request);
        EXPECT_EQ(reply.Type, "http_response");
        EXPECT_EQ(reply.ID, "req-1");
        EXPECT_EQ(reply.StatusCode, c.answer.status);
        // The form matters as well as the content: an ordinary reply carries Bytes even when it is
        // text, while the handler's own failure replies carry Text.
        ASSERT_TRUE(std::holds_alternative<protocol::Bytes>(reply.Body));
        EXPECT_TRUE(BytesOf(reply.Body) == c.answer.body) << "the tunnel gets the body as read";
        // Whole replies leave the content hash and size unset whatever the body's length; the
        // streamed series fills them in for larger bodies.
        EXPECT_TRUE(reply.BodyHash.empty());
        EXPECT_EQ(reply.BodySize, 0);
        for (const auto& [name, values] : c.headers) {
            auto it = reply.Headers.find(name);
            // This has to stop the test on failure, since the next line dereferences the iterator.
            // In this mode a header value is a list even when it has one item, and std::get throws
            // for any other form.
            ASSERT_NE(it, reply.Headers.end()) << name;
            EXPECT_EQ(std::get<std::vector<std::string>>(it->second), values) << name;
        }
        ASSERT_EQ(feed_.responses.size(), 1u);
        EXPECT_EQ(feed_.responses[0].id, "req-1");
        EXPECT_EQ(feed_.responses[0].status, c.answer.status);
        // The feed must see the same headers as the tunnel, including an unmasked Set-Cookie;
        // masking applies to the log only.
        EXPECT_EQ(feed_.responses[0].headers, reply.Headers);
        EXPECT_EQ(feed_.responses[0].size, c.feedSize);
        EXPECT_TRUE(feed_.responses[0].body == c.feedBody) << feed_.responses[0].body.substr(0, 80);
        const auto logs = Logs();
        ExpectLogsInOrder(logs, c.logs);
        for (const auto& part : c.absent) EXPECT_FALSE(AnyLogContains(logs, part)) << part;
    }
}

// Every failure between the forwarder and the local server becomes a 500 answer naming it.
TEST_F(HandlerTest, FailuresBecome500) {
    struct Case {
        std::string name;
        // Chooses the port: the test server's when true, otherwise one with no listener, which
        // produces the refused connection.
        bool listening;
        Message request;
        ServerResponse answer;
        std::string bodyStart;
        std::vector<LogLine> logs;
        // Separates the two stages of failure. A request that cannot be built fails before the
        // feed is told, while a bad header value, a refused connection or a timeout shows up after
        // that.
        bool fed;  // the request reached the feed
    };
    // The delay of 3 s is well above the 500 ms limit given to Make() below, so the request times
    // out before an answer. The second answer holds 10000 bytes but is cut after 5000, so the
    // status arrives and the failure comes while the body is read.
    ServerResponse slow;
    slow.delay = 3s;
    ServerResponse cut;
    cut.body = Letters(10000);
    cut.cutAfter = 5000;
    const std::uint16_t refused = testing::UnusedPort();
    const std::string refusedText =
        fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", refused);
    // The texts tell the stages apart: "Failed to create request" for a bad path or method,
    // "Request failed" up to the answer's arrival, and "Failed to read response" once the body has
    // begun. Only the start is compared, because some messages go on with details that the table
    // leaves open.
    std::vector<Case> cases = {
        {"path without a leading slash",
         true,
         Request("GET", "abc"),
         {},
         "Failed to create request: ",
         {},
         false},
        {"method that is no token",
         true,
         Request("GE T", "/"),
         {},
         "Failed to create request: invalid method",
         {},
         false},
        {"control character in the path",
         true,
         Request("GET", "/a\r\nX-Evil: 1"),
         {},
         "Failed to create request: ",
         {},
         false},
        {"header value with CR LF",
         true,
         Request("GET", "/", {{"X-A", std::string("v\r\nX-Evil: 1")}}),
         {},
         "Request failed: invalid header field value",
         {},
         true},
        {"refused",
         false,
         Request("GET", "/"),
         {},
         "Request failed: " + refusedText,
         {Info("❌ Request failed: " + refusedText)},
         true},
        {"time limit before the answer",
         true,
         Request("GET", "/slow"),
         slow,
         "Request failed: timeout",
         {},
         true},
        {"closed mid-body",
         true,
         Request("GET", "/cut"),
         cut,
         "Failed to read response: unexpected EOF",
         {Info("❌ Failed to read response body: unexpected EOF")},
         true},
    };
    LocalHttpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetHandler([&](const ServerRequest&) { return c.answer; });
        // Each case gets a new handler, because the port differs between cases and is fixed when
        // the handler is built.
        Make(c.listening ? server.port() : refused, 500ms);
        feed_ = {};
        const std::size_t before = server.Requests().size();
        Message reply = Process(c.request);
        EXPECT_EQ(reply.Type, "http_response");
        EXPECT_EQ(reply.ID, "req-1");
        EXPECT_EQ(reply.StatusCode, 500);
        ASSERT_TRUE(std::holds_alternative<protocol::Text>(reply.Body));
        const std::string body = BytesOf(reply.Body);
        // rfind() with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(body.rfind(c.bodyStart, 0), 0u) << body;
        EXPECT_TRUE(reply.Headers.empty());
        EXPECT_EQ(feed_.requests.size(), c.fed ? 1u : 0u);
        // A failure goes back to the tunnel but is not reported to the feed as a response, even
        // when the feed was told of the request.
        EXPECT_TRUE(feed_.responses.empty());
        // The count must not have moved: the request has to be rejected before anything reaches
        // the server, or a CR LF in the path could add a header line there.
        if (!c.fed) {
            EXPECT_EQ(server.Requests().size(), before) << "a request that cannot be made was sent";
        }
        const auto logs = Logs();
        ExpectLogsInOrder(logs, c.logs);
        if (!c.fed) {
            EXPECT_FALSE(AnyLogContains(logs, "❌"));
        }
    }
}

// With no inspector, nothing is fed and the feed-only work (gzip) does not run.
TEST_F(HandlerTest, NoInspectorNoFeedSteps) {
    const std::string gz = testing::GzipBytes(Letters(3000));
    LocalHttpServer server([&](const ServerRequest&) {
        return Answer(200, gz, {{"Content-Encoding", "gzip"}});
    });
    // The third argument makes the handler run with a null feed. The answer is marked as gzip, so
    // with a feed the decompression would run and log its 🔓 line; the absence of that line shows
    // it was skipped.
    Make(server.port(), 5s, false);
    Message reply = Process(Request("GET", "/"));
    EXPECT_EQ(reply.StatusCode, 200);
    EXPECT_TRUE(BytesOf(reply.Body) == gz);
    EXPECT_FALSE(AnyLogContains(Logs(), "🔓"));
}

// The streamed series: how a body is split, encoded and hashed.
TEST_F(HandlerTest, StreamedSeries) {
    struct Case {
        std::string name;
        ServerResponse answer;
        std::vector<std::string> types;
        // For text this is the body itself, for binary and compressed answers its base64 form. The
        // series is joined before comparing, so the table does not fix how many bytes each record
        // holds.
        std::string wireBody;  // the joined bytes of the records' bodies
        bool hashed;
        std::vector<LogLine> logs;
    };
    // The lengths sit on both limits: hashing starts at 50 * 1024 = 51200 bytes, and one chunk
    // holds up to 1024 * 1024 = 1048576. One byte more needs two chunk records, framed by a start
    // and an end record, which makes the four types listed below.
    const std::string text51199 = Letters(51199);
    const std::string text51200 = Letters(51200);
    const std::string mib = Letters(1048576);
    const std::string mibPlus = Letters(1048577);
    // The raw 800000 bytes would fit in one chunk, but base64 turns each group of three bytes into
    // four characters: 266667 groups give 1066668, which is over 1048576. The case thus shows that
    // the split is made on the encoded length.
    const std::string bin = RandomBytes(800000);
    const std::string gz = testing::GzipBytes(Letters(4000));
    const std::string end = "http_response_end";
    const std::vector<std::string> four = {"http_response_start", "http_response_chunk",
                                           "http_response_chunk", end};
    std::vector<Case> cases = {
        {"empty body",
         Answer(200, "", {{"Content-Type", "text/plain"}}),
         {end},
         "",
         false,
         {Info("📦 Body size: 0 bytes"), Info("📝 Sending text response: text/plain, 0 bytes"),
          Info("📦 Created 1 chunks for response"),
          Info("📤 Sending chunk 1/1 (type: http_response_end)"),
          Info("✅ Streaming response completed for request req-1")}},
        {"just below the hash size", Answer(200, text51199), {end}, text51199, false, {}},
        {"hash from 51,200 bytes",
         Answer(200, text51200),
         {end},
         text51200,
         true,
         {Info(fmt::format("🔑 Computed content hash: {} (size: 51200 bytes)",
                           Sha256Hex(text51200).substr(0, 8)))}},
        {"exactly one chunk",
         Answer(200, mib),
         {end},
         mib,
         true,
         {Info("📦 Created 1 chunks for response")}},
        {"one byte over a chunk",
         Answer(200, mibPlus),
         four,
         mibPlus,
         true,
         {Info("📦 Created 4 chunks for response"),
          Info("📤 Sending chunk 1/4 (type: http_response_start)"),
          Info("📤 Sending chunk 2/4 (type: http_response_chunk)"),
          Info("📤 Sending chunk 3/4 (type: http_response_chunk)"),
          Info("📤 Sending chunk 4/4 (type: http_response_end)")}},
        {"binary split as base64",
         Answer(200, bin, {{"Content-Type", "application/octet-stream"}}),
         four,
         protocol::Base64Encode(bin),
         true,
         {Info("🔒 Encoded application/octet-stream response as base64: 800000 bytes -> 1066668 "
               "chars (JSON mode)")}},
        {"gzip sent as base64",
         Answer(200, gz, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}),
         {end},
         protocol::Base64Encode(gz),
         false,
         {Info(fmt::format(
             "🔒 Encoded text/plain response as base64: {} bytes -> {} chars (JSON mode)", gz.size(),
             protocol::Base64Encode(gz).size()))}},
    };
    LocalHttpServer server;
    Make(server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetHandler([&](const ServerRequest&) { return c.answer; });
        feed_ = {};
        Recorder recorder;
        Result<void> result = Stream(Request("GET", "/s"), recorder);
        // Has to stop the test here, because error() is meaningful only for a failed result and
        // the checks below assume a finished series.
        ASSERT_TRUE(result) << result.error().message();
        std::vector<std::string> types;
        std::string joined;
        for (const auto& r : recorder.records) {
            types.push_back(r.Type);
            joined += BytesOf(r);
            EXPECT_EQ(r.ID, "req-1");
            EXPECT_TRUE(r.Method.empty() && r.URL.empty());
            // The hash and size are repeated on every record and describe the body as the server
            // sent it. For the binary case that means 800000 bytes, not the 1066668 base64
            // characters on the wire.
            EXPECT_EQ(r.BodyHash, c.hashed ? Sha256Hex(c.answer.body) : "");
            EXPECT_EQ(r.BodySize, c.hashed ? static_cast<std::int64_t>(c.answer.body.size()) : 0);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_TRUE(joined == c.wireBody) << "records carry " << joined.size() << " bytes";
        // Status and headers are checked on the first record only. In a short series that is the
        // end record, which then has to carry them itself.
        const StreamingMessage& first = recorder.records.front();
        EXPECT_EQ(first.StatusCode, 200);
        // Streamed records hold each header as a single text, unlike whole replies, where the
        // values are lists.
        for (const auto& [name, value] : first.Headers)
            EXPECT_TRUE(std::holds_alternative<std::string>(value)) << name;
        ASSERT_EQ(feed_.responses.size(), 1u);
        // The feed's size is that of the body as received, also for gzip: the last case reports
        // the compressed length and not 4000. The whole-reply mode reports the decompressed size
        // instead.
        EXPECT_EQ(feed_.responses[0].size, static_cast<std::int64_t>(c.answer.body.size()));
        ExpectLogsInOrder(Logs(), c.logs);
    }
}

// Request headers in the streamed mode: lists of texts reach the local server as in the whole
// mode (they were dropped before); answers carry each header's first value as one text.
TEST_F(HandlerTest, StreamedHeadersBothWays) {
    LocalHttpServer server([](const ServerRequest&) {
        return Answer(
            200, "ok",
            {{"X-Multi", "first"}, {"X-Multi", "second"}, {"Content-Type", "text/plain"}});
    });
    Make(server.port());
    // Covers a list, a JSON array with a number in it and a single text, with names in mixed case.
    // The number 2 is left out on the way to the server, so x-json arrives as "j" alone. Host is
    // again replaced by the local address.
    HeaderMap headers = {{"X-List", std::vector<std::string>{"a", "b"}},
                         {"x-json", boost::json::value(boost::json::array{"j", 2})},
                         {"x-single", std::string("one")},
                         {"Host", std::string("public.example")},
                         {"Content-Type", std::string("text/plain")}};
    Recorder recorder;
    ASSERT_TRUE(Stream(Request("POST", "/h", headers, protocol::Text{"hello"}), recorder));
    // A copy is taken because Requests() is called on a temporary result here and the fields are
    // read in several statements below.
    const ServerRequest seen = server.Requests().at(0);
    EXPECT_EQ(seen.Values("X-List"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(seen.Values("X-Json"), std::vector<std::string>{"j"});
    EXPECT_EQ(seen.Values("X-Single"), std::vector<std::string>{"one"});
    EXPECT_EQ(seen.Values("Host"),
              std::vector<std::string>{fmt::format("localhost:{}", server.port())});
    EXPECT_FALSE(seen.Has("X-Body-Size")) << "the feed's field reached the local server";
    EXPECT_EQ(seen.body, "hello");

    ASSERT_EQ(recorder.records.size(), 1u);
    // Of the two X-Multi values only the first survives, since a streamed record has room for one
    // text per header.
    const HeaderMap& out = recorder.records[0].Headers;
    EXPECT_EQ(std::get<std::string>(out.at("X-Multi")), "first");
    EXPECT_EQ(std::get<std::string>(out.at("Content-Type")), "text/plain");

    ASSERT_EQ(feed_.requests.size(), 1u);
    HeaderMap fedHeaders = headers;
    // The feed gets the original headers plus this field, holding the length of "hello" as text.
    // It is added for the feed only, which the earlier check on the server's side confirms.
    fedHeaders["X-Body-Size"] = std::string("5");
    EXPECT_EQ(feed_.requests[0].headers, fedHeaders);
    EXPECT_EQ(feed_.requests[0].body, "hello");
    ASSERT_EQ(feed_.responses.size(), 1u);
    // Unlike the request's headers, the response's are shown to the feed in the reduced form, with
    // one text per name, just as the tunnel gets them.
    EXPECT_EQ(feed_.responses[0].headers, out);

    // Without a body there is no X-Body-Size in the feed, and only text bodies are sent.
    feed_ = {};
    Recorder again;
    ASSERT_TRUE(Stream(Request("POST", "/h", {}, protocol::Bytes{"raw"}), again));
    // The same kind of body is delivered in the whole-reply mode, where the PUT to /img arrives
    // intact, so the two modes must not be assumed to treat bodies alike. Index 1 is the second
    // request this server has seen.
    EXPECT_EQ(server.Requests().at(1).body, "");
    ASSERT_EQ(feed_.requests.size(), 1u);
    EXPECT_EQ(feed_.requests[0].headers.count("X-Body-Size"), 1u)
        << "a bytes body still counts for the feed";
    const auto logs = Logs();
    EXPECT_FALSE(AnyLogContains(logs, "📋")) << "streamed requests do not log their headers";
}

// Failures in the streamed mode: one 500 record, or a series cut short by a failed send.
TEST_F(HandlerTest, StreamedFailures) {
    const std::uint16_t refused = testing::UnusedPort();
    {
        // Nothing listens on this port, so the request can be built but not delivered. The handler
        // also serves the next block, where the path fails before any connection is tried.
        Make(refused);
        Recorder recorder;
        Result<void> result = Stream(Request("GET", "/"), recorder);
        EXPECT_TRUE(result) << "a failure reported through a sent record is no error";
        // A failure is one end record without a start or chunks, so a receiver waiting for the end
        // of the series is not left hanging. ChunkInfo stays unset because there is no series to
        // count.
        ASSERT_EQ(recorder.records.size(), 1u);
        const StreamingMessage& r = recorder.records[0];
        EXPECT_EQ(r.Type, "http_response_end");
        EXPECT_EQ(r.StatusCode, 500);
        EXPECT_FALSE(r.ChunkInfo.has_value());
        ASSERT_TRUE(std::holds_alternative<protocol::Text>(r.Body));
        const std::string text = fmt::format(
            "Request failed: dial tcp 127.0.0.1:{}: connect: connection refused", refused);
        EXPECT_EQ(BytesOf(r), text);
        ExpectLogsInOrder(
            Logs(),
            {Info("⏱️  Executing streaming request to local server..."),
             Err(fmt::format("❌ Request failed: dial tcp 127.0.0.1:{}: connect: connection refused",
                             refused))});
    }
    {
        // The error record's own send fails: that error is the result.
        Recorder recorder;
        // The first and only record is the error report. As it cannot be delivered, the caller
        // gets the send error instead of the reason why the request failed, which stands only in
        // the record's body.
        recorder.failAt = 1;
        Result<void> result = Stream(Request("GET", "no-slash"), recorder);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "tunnel write failed");
        ASSERT_EQ(recorder.records.size(), 1u);
        EXPECT_EQ(BytesOf(recorder.records[0]).rfind("Failed to create request: ", 0), 0u);
    }
    // One byte over a chunk gives a series of four records, so a failure at the second leaves two
    // that must not be sent.
    LocalHttpServer server([](const ServerRequest&) { return Answer(200, Letters(1048577)); });
    Make(server.port());
    Recorder recorder;
    // The second record is the first chunk, so the start record has already gone out when the send
    // fails. The caller learns of the break through the result.
    recorder.failAt = 2;
    Result<void> result = Stream(Request("GET", "/"), recorder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "tunnel write failed");
    // The count is 2 and not 1 because the recorder stores a record before reporting its failure.
    EXPECT_EQ(recorder.records.size(), 2u) << "records were sent after a failed send";
    // The block before did not read the log, so its lines are in this result too. The ordered
    // search skips them, and they contain neither of the texts that must be absent.
    const auto logs = Logs();
    // The "Sending" line is written before the attempt, so it appears for the failed chunk as well
    // and does not mean the chunk was delivered. That is why the absence of chunk 3's line shows
    // that the series stopped.
    ExpectLogsInOrder(logs, {Info("📤 Sending chunk 2/4 (type: http_response_chunk)"),
                             Err("❌ Failed to send chunk 2: tunnel write failed")});
    EXPECT_FALSE(AnyLogContains(logs, "📤 Sending chunk 3/4"));
    EXPECT_FALSE(AnyLogContains(logs, "Streaming response completed"));
}

}  // namespace
}  // namespace tarnix::forward
