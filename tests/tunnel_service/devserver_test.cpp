// The built tarnix-devserver driven from outside: a scripted tunnel client on its WebSocket
// endpoint and plain HTTP clients on its public side, all on one io_context per test.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "devserver_process.hpp"
#include "protocol/binary.hpp"
#include "protocol/chunking.hpp"
#include "protocol/encoding.hpp"
#include "protocol/message.hpp"
#include "support/test_support.hpp"

namespace tarnix::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using protocol::Message;

// Operations awaited with this token return their error code in a tuple instead of throwing. The
// helpers pass the code to Require, which adds the name of the step that failed.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Ends a script at once by throwing; RunScript turns the exception into a test failure.
// GoogleTest's ASSERT macros cannot do this here, because they expand to a plain return, which a
// coroutine may not contain.
void Require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

/// Runs one test script on a fresh loop; fails the test when it throws or has not finished
/// within the hang guard. Tasks the script left running are dropped with the loop.
void RunScript(asio::awaitable<void> script) {
    // Local to the call, so its destructor destroys coroutines that are still suspended, such as a
    // ServeAs loop waiting for its next request.
    asio::io_context ioc;
    bool finished = false;
    std::string error;
    // Called both when the script returns and when it throws; the exception pointer is null in the
    // first case. The text is kept and compared after the loop, so the failure shows what Require
    // reported.
    asio::co_spawn(ioc, std::move(script), [&](std::exception_ptr e) {
        finished = true;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                error = ex.what();
            }
        }
        // Without this, a task left waiting on a socket would count as work and keep run_for busy
        // for the full 60 s.
        ioc.stop();
    });
    ioc.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(finished) << "the script did not finish within 60 s";
    EXPECT_EQ(error, "");
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    // The generator's output is fixed by the standard, so one seed gives the same bytes on every
    // run and a failure can be repeated. The cast keeps the low 8 bits of each number, so all byte
    // values can occur, zero included.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// ---- the public side ------------------------------------------------------------------------

Request MakeRequest(http::verb method, std::string target, std::string body = {},
                    std::string host = "localhost") {
    Request req(method, target, 11);
    req.set(http::field::host, host);
    req.body() = std::move(body);
    // Must follow the body assignment, since it derives Content-Length from the body: "hello"
    // gives 5.
    req.prepare_payload();
    return req;
}

/// One keep-alive connection to the public side.
class PublicClient {
  public:
    explicit PublicClient(asio::any_io_executor ex) : socket_(std::move(ex)) {}

    asio::awaitable<void> Connect(std::uint16_t port) {
        auto [ec] = co_await socket_.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUse);
        Require(!ec, "public connect: " + ec.message());
    }
    asio::awaitable<Response> Send(Request req) {
        auto [wec, wn] = co_await http::async_write(socket_, req, kUse);
        Require(!wec, "public write: " + wec.message());
        http::response_parser<http::string_body> parser;
        // Beast stops a response body at 8 MiB by default. The limit is raised so that it is the
        // service, not this client, that bounds the sizes under test.
        parser.body_limit(64 * 1024 * 1024);
        // An answer to HEAD may announce a length, 12345 in one script, with no bytes after it.
        // Without skip the parser would wait for a body that never comes.
        parser.skip(req.method() == http::verb::head);
        auto [rec, rn] = co_await http::async_read(socket_, buffer_, parser, kUse);
        Require(!rec, "public read: " + rec.message());
        co_return parser.release();
    }

  private:
    tcp::socket socket_;
    // Kept between calls because a read may take in bytes past the end of one response. They
    // belong to the next one on the same connection and would be lost with a local buffer.
    beast::flat_buffer buffer_;
};

// One request on a connection of its own. The client lives in this coroutine's frame, so its
// socket closes once the response has been returned.
asio::awaitable<Response> Fetch(std::uint16_t port, Request req) {
    PublicClient client(co_await asio::this_coro::executor);
    co_await client.Connect(port);
    co_return co_await client.Send(std::move(req));
}

// ---- the tunnel side ------------------------------------------------------------------------

struct Frame {
    bool text = false;
    std::string data;
};

/// A scripted tunnel client speaking the client's half of the tunnel protocol.
class TunnelClient {
  public:
    explicit TunnelClient(asio::any_io_executor ex) : ws_(std::move(ex)) {}

    /// Connects and upgrades. Returns 0 when the upgrade is accepted, else the refusal status.
    asio::awaitable<unsigned> Open(std::uint16_t port, std::string token = {}) {
        auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUse);
        Require(!ec, "tunnel connect: " + ec.message());
        // Beast's default limit for an incoming message is 16 MiB; this keeps the client from
        // being the side that refuses a large one.
        ws_.read_message_max(64 * 1024 * 1024);
        // Has to be set before the handshake, since it edits the upgrade request. An empty token
        // leaves the Authorization field out altogether, which tests a missing token and not an
        // empty one.
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
            if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        }));
        websocket::response_type res;
        auto [hec] = co_await ws_.async_handshake(res, "localhost", "/-.-/ws/connect", kUse);
        if (!hec) co_return 0;
        Require(res.result_int() != 0, "tunnel handshake: " + hec.message());
        co_return res.result_int();
    }

    /// Sends the tunnel request and reads the two answers; returns "connection_established".
    asio::awaitable<Message> Bind(std::string subdomain) {
        Message request;
        request.Type = "tunnel_request";
        request.Subdomain = subdomain;
        request.LocalPort = 3000;
        co_await Send(request);
        // The two answers are read in a fixed order. Both must be taken off the connection here,
        // or the next read, which expects a forwarded request, would get tunnel_created.
        Message established = co_await ReadJson();
        Require(established.Type == "connection_established",
                "expected connection_established, got " + established.Type);
        Message created = co_await ReadJson();
        Require(created.Type == "tunnel_created", "expected tunnel_created, got " + created.Type);
        co_return established;
    }

    asio::awaitable<void> Send(const Message& message) {
        // The frame type is a setting of the stream and stays until changed. Send and SendBinary
        // each set it before writing, so calls to them can be mixed freely.
        ws_.text(true);
        // The marshalled text is a temporary of the whole co_await expression and lives until the
        // write has completed. Building the buffer in an earlier statement would leave it pointing
        // at freed memory.
        auto [ec, n] =
            co_await ws_.async_write(asio::buffer(protocol::MarshalMessage(message)), kUse);
        Require(!ec, "tunnel write: " + ec.message());
    }
    asio::awaitable<void> SendBinary(std::string bytes) {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kUse);
        Require(!ec, "tunnel write: " + ec.message());
    }

    asio::awaitable<Frame> Read() {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, kUse);
        Require(!ec, "tunnel read: " + ec.message());
        co_return Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }
    asio::awaitable<Message> ReadJson() {
        Frame frame = co_await Read();
        // A binary frame here means the service is using the other mode, so the script stops
        // rather than trying to parse it.
        Require(frame.text, "expected a text frame");
        auto message = protocol::UnmarshalMessage(frame.data);
        Require(message.has_value(), "undecodable message: " + frame.data.substr(0, 200));
        co_return std::move(*message);
    }

    /// Reads one forwarded request in the protobuf mode, joining chunks as the client does.
    /// `chunks` counts the chunk frames it took.
    asio::awaitable<Message> ReadForwarded(int* chunks = nullptr) {
        // Reads until one request is whole. A frame that does not decode as a chunk is taken as a
        // complete request; a chunk goes to the assembler, and the loop goes on until the
        // assembler reports completion.
        for (;;) {
            Frame frame = co_await Read();
            Require(!frame.text, "expected a binary frame, got " + frame.data.substr(0, 200));
            auto chunk = protocol::DecodeChunkedMessage(frame.data);
            if (!protocol::IsChunk(chunk)) {
                auto request = protocol::DecodeHttpForwardMessage(frame.data);
                Require(request.has_value(), "undecodable forwarded request");
                co_return std::move(*request);
            }
            // A request that fits in a single frame leaves the caller's counter untouched, so 0
            // means that it was not chunked.
            if (chunks) ++*chunks;
            Require(chunk->message_type == "http_request", "chunk type " + chunk->message_type);
            Require(chunk->data.size() <= protocol::kChunkSize, "chunk larger than 1 MiB");
            // The assembler belongs to the client and not to this call, so it holds the pieces of
            // a message until the last one is in. Its joined data is decoded just like a single
            // frame.
            auto added = assembler_.AddChunk(*chunk);
            Require(added.has_value(), "chunk assembly failed");
            if (!added->complete) continue;
            auto request = protocol::DecodeHttpForwardMessage(added->data);
            Require(request.has_value(), "undecodable assembled request");
            co_return std::move(*request);
        }
    }

    /// Sends a response as the client does in the protobuf mode: one frame, or chunks when
    /// its encoding is over 2 MiB. Returns the number of frames.
    asio::awaitable<int> Respond(const Message& response) {
        auto encoded = protocol::EncodeHttpResponseMessage(response);
        Require(encoded.has_value(), "cannot encode response");
        // The decision uses the encoded size, which includes the headers and field framing, and
        // not the size of the body alone.
        if (!protocol::ShouldChunk(encoded->size())) {
            co_await SendBinary(std::move(*encoded));
            co_return 1;
        }
        auto chunks = protocol::CreateChunks(*encoded, "http_response");
        Require(chunks.has_value(), "cannot chunk response");
        // Pieces go out one after another, each write awaited before the next begins, because a
        // WebSocket stream allows only one write at a time.
        for (const auto& chunk : *chunks) {
            std::string frame;
            Require(protocol::AppendChunkedMessage(chunk, frame).has_value(), "chunk encoding");
            co_await SendBinary(std::move(frame));
        }
        co_return static_cast<int>(chunks->size());
    }

    /// Drops the TCP link without a closing handshake.
    void Drop() {
        // The error is dropped on purpose: closing a socket whose other side has already gone may
        // fail, and the link is down either way.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

  private:
    websocket::stream<tcp::socket> ws_;
    protocol::ChunkAssembler assembler_;
};

// Builds an answer without an id. The id is known only once the request has been read, so
// AnswerNext and ServeAs fill it in before sending.
Message Answer(std::int64_t status, protocol::HeaderMap headers, std::string body) {
    Message m;
    m.Type = "http_response";
    m.StatusCode = status;
    m.Headers = std::move(headers);
    m.Body = protocol::Bytes{std::move(body)};
    return m;
}

/// Reads one forwarded request (protobuf mode), answers it with `answer` and returns it.
asio::awaitable<Message> AnswerNext(std::shared_ptr<TunnelClient> tunnel, Message answer,
                                    int* requestChunks, int* responseFrames) {
    Message request = co_await tunnel->ReadForwarded(requestChunks);
    // Answers are matched by id and not by order, so it has to be copied from the request that was
    // just read.
    answer.ID = request.ID;
    const int frames = co_await tunnel->Respond(answer);
    if (responseFrames) *responseFrames = frames;
    co_return request;
}

/// Answers every forwarded request with "<name> <path>" until the link goes away.
asio::awaitable<void> ServeAs(std::shared_ptr<TunnelClient> tunnel, std::string name) {
    // Has no exit of its own. When the link closes, the read fails, Require throws and the
    // coroutine ends with that exception, which the spawning script's handler ignores.
    for (;;) {
        Message request = co_await tunnel->ReadForwarded();
        Message answer = Answer(200, protocol::HeaderMap(), name + " " + request.RequestPath);
        answer.ID = request.ID;
        co_await tunnel->Respond(answer);
    }
}

// Shared ownership, because a script and the coroutines it spawns use the same client, and a
// spawned one may still be suspended on it after the script's own reference is gone.
std::shared_ptr<TunnelClient> NewTunnel(const asio::any_io_executor& ex) {
    return std::make_shared<TunnelClient>(ex);
}

// Brings the forms a header value can take to one list of strings: a list as it is, a single text
// as a list of one, and a JSON array element by element. A missing header gives an empty list; a
// JSON value that is not an array ends the script.
std::vector<std::string> Values(const protocol::HeaderMap& headers, const std::string& name) {
    auto it = headers.find(name);
    if (it == headers.end()) return {};
    if (auto* list = std::get_if<std::vector<std::string>>(&it->second)) return *list;
    if (auto* text = std::get_if<std::string>(&it->second)) return {*text};
    // A JSON array read from a text frame stays a JSON value.
    const auto& json = std::get<boost::json::value>(it->second);
    Require(json.is_array(), "header " + name + " is neither a text nor a list");
    std::vector<std::string> out;
    for (const auto& v : json.get_array()) out.emplace_back(v.as_string());
    return out;
}

// Collects every field with this name in the order received, ignoring case. A repeated field gives
// several entries and an absent one an empty list, which is how the scripts check that a field was
// not sent.
std::vector<std::string> Values(const Response& res, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& f : res) {
        if (beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
    }
    return out;
}

// ---- the API and the endpoint's guard -------------------------------------------------------

asio::awaitable<void> ApiScript(std::uint16_t port) {
    const auto ex = co_await asio::this_coro::executor;
    // One request object serves three calls. set replaces the Authorization field, so each call
    // carries exactly one token.
    Request api = MakeRequest(http::verb::get, "/-.-/api/tunnels/demo");
    EXPECT_EQ((co_await Fetch(port, api)).result_int(), 401u) << "no token";
    api.set(http::field::authorization, "Bearer nope");
    EXPECT_EQ((co_await Fetch(port, api)).result_int(), 401u) << "wrong token";
    api.set(http::field::authorization, "Bearer s3cret");
    Response record = co_await Fetch(port, api);
    EXPECT_EQ(record.result_int(), 200u);
    // Every member checked as written: a missing "paused" would decode as false too.
    const auto json = boost::json::parse(record.body());
    // The whole object is compared, so an extra member fails the test just as a missing or wrong
    // one does.
    EXPECT_EQ(json, boost::json::parse(R"({"success":true,"data":{
        "subdomain":"demo","region":"eu","authType":"Basic","basicAuthUsername":"u",
        "basicAuthPassword":"p","enabled":true,"paused":false,"inspectPort":4100,
        "inspectEnabled":true,"inspectSecret":"sh"}})"));

    const std::vector<std::string> badTokens = {"", "nope"};
    // The tunnel endpoint must refuse both a missing and a wrong token, as the API did above. A
    // fresh client is used for each try, since a refused upgrade leaves its connection unusable
    // for another.
    for (const auto& token : badTokens) {
        TunnelClient refused(ex);
        EXPECT_EQ(co_await refused.Open(port, token), 401u) << "token '" << token << "'";
    }
    TunnelClient accepted(ex);
    EXPECT_EQ(co_await accepted.Open(port, "s3cret"), 0u);
    Message established = co_await accepted.Bind("demo");
    EXPECT_EQ(established.Region, "eu");
}

TEST(DevServerTest, ApiRecordAndTokenGuard) {
    DevServerProcess server({"-token", "s3cret", "-region", "eu", "-auth-type", "Basic",
                             "-basic-user", "u", "-basic-password", "p", "-inspect",
                             "-inspect-port", "4100", "-inspect-secret", "sh", "-console-port",
                             "0"});
    RunScript(ApiScript(server.port()));
    // 0 shows that the service handled SIGTERM and left in order; if the signal itself had ended
    // it, the result would be 143.
    EXPECT_EQ(server.Signal(SIGTERM), 0);
}

// ---- update objects ---------------------------------------------------------------------------

asio::awaitable<void> UpdateScript(std::uint16_t port, bool served) {
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // %2F in the target is a slash inside the object name, so latest%2Fmanifest.json names a file
    // in the subdirectory latest. Two bucket names appear and both reach the same directory. The
    // 404 rows cover a missing file, a request without alt=media, a name that climbs out of the
    // directory, and a directory in place of a file.
    const std::vector<Case> cases = {
        {"/v0/b/rel/o/latest%2Fmanifest.json?alt=media", 200, R"({"build_time":5})"},
        {"/v0/b/other/o/builds%2Flinux%2Ftarnix?alt=media", 200,
         std::string("\x7f"
                     "ELF\0x",
                     6)},
        {"/v0/b/rel/o/latest%2Fmissing.json?alt=media", 404, "no such object\n"},
        {"/v0/b/rel/o/latest%2Fmanifest.json", 404, "no such object\n"},
        {"/v0/b/rel/o/..%2Fsecret?alt=media", 404, "no such object\n"},
        {"/v0/b/rel/o/latest%2Fdir?alt=media", 404, "no such object\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = co_await Fetch(port, MakeRequest(http::verb::get, c.target));
        // Without an update directory every row expects the same 404 and text, including those
        // whose files exist on disk.
        EXPECT_EQ(r.result_int(), served ? c.status : 404u);
        EXPECT_EQ(r.body(), served ? c.body : "no such object\n");
    }
}

TEST(DevServerTest, ServesUpdateObjectsFromItsDirectory) {
    testing::TempDir root;
    const auto dir = root.path() / "updates";
    std::filesystem::create_directories(dir / "latest" / "dir");
    std::filesystem::create_directories(dir / "builds" / "linux");
    std::ofstream(dir / "latest" / "manifest.json") << R"({"build_time":5})";
    // The literal is split because E is a hex digit and would otherwise be read as part of \x7f.
    // The explicit length 6 keeps the zero byte and the x after it, which a plain C string would
    // lose.
    std::ofstream(dir / "builds" / "linux" / "tarnix", std::ios::binary) << std::string(
        "\x7f"
        "ELF\0x",
        6);
    // A real file sits just outside the served directory, so the 404 for ..%2Fsecret shows that
    // the path was refused and not merely that nothing was found.
    std::ofstream(root.path() / "secret") << "outside";
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "with -update-dir" : "without");
        DevServerProcess server(served ? std::vector<std::string>{"-update-dir", dir.string()}
                                       : std::vector<std::string>{});
        RunScript(UpdateScript(server.port(), served));
        EXPECT_EQ(server.Signal(SIGTERM), 0);
    }
}

// ---- the web console ------------------------------------------------------------------------

std::uint16_t ConsolePort(const DevServerProcess& server) {
    constexpr std::string_view kLine = "console listening on 127.0.0.1:";
    // The console's line may come after the one the constructor waits for, so it is awaited
    // separately. 0 tells the caller that it did not appear in time.
    if (!server.WaitForOutput(kLine)) return 0;
    const auto output = server.Output();
    return static_cast<std::uint16_t>(std::stoi(output.substr(output.find(kLine) + kLine.size())));
}

asio::awaitable<void> ConsoleScript(std::uint16_t port, std::uint16_t consolePort) {
    const auto page = co_await Fetch(
        consolePort, MakeRequest(http::verb::get, "/console/inspect?subdomain=demo"));
    EXPECT_EQ(page.result_int(), 200u);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("<title>Inspect</title>"), std::string::npos);

    // The page must find exactly the secret and port that tarnix gets from the tunnel record.
    const auto info = co_await Fetch(
        consolePort, MakeRequest(http::verb::get, "/console/api/inspect?subdomain=demo"));
    EXPECT_EQ(info.result_int(), 200u);
    // Fetched from the main port while the inspector data came from the console port. Comparing
    // the two ties the page's view to the record that the client reads.
    const auto record = co_await Fetch(port, MakeRequest(http::verb::get, "/-.-/api/tunnels/demo"));
    const auto json = boost::json::parse(info.body()).as_object();
    const auto data = boost::json::parse(record.body()).at("data").as_object();
    EXPECT_EQ(json.at("inspectSecret"), data.at("inspectSecret"));
    EXPECT_EQ(json.at("inspectSecret").as_string().size(), 32u) << "a generated secret";
    // The same setting shows up differently on the two sides: the record keeps the configured 0,
    // while the console gives 4000, the port that the page has to contact.
    EXPECT_EQ(data.at("inspectPort"), 0) << "record as configured";
    EXPECT_EQ(json.at("inspectPort"), 4000) << "what the client makes of port 0";

    const auto other =
        co_await Fetch(consolePort, MakeRequest(http::verb::get, "/-.-/api/tunnels/demo"));
    EXPECT_EQ(other.result_int(), 404u) << "the console listener serves the console only";
}

TEST(DevServerTest, ConsoleServesThePageAndTheRecordsInspector) {
    // No secret is passed, so the service has to generate one. ConsoleScript relies on this when
    // it expects 32 characters.
    DevServerProcess server({"-inspect", "-console-port", "0"});
    const auto consolePort = ConsolePort(server);
    ASSERT_NE(consolePort, 0) << server.Output();
    // Both listeners asked for a free port. Equal numbers would mean that the main listener's line
    // had been taken for the console's.
    ASSERT_NE(consolePort, server.port());
    RunScript(ConsoleScript(server.port(), consolePort));
    EXPECT_EQ(server.Signal(SIGTERM), 0);
}

// Runs the program to its end instead of as a server. Each bad command line must fail before
// anything is printed to standard output, with its error line first and the usage listing directly
// after it.
TEST(DevServerTest, FlagErrorsEndWithStatusTwoAndTheListing) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // 70000 lies above 65535, the largest port number. The rows also mix the spellings -port 0 and
    // --port=70000, since both forms are accepted.
    const std::vector<Case> cases = {
        {{"-bogus"}, "flag provided but not defined: -bogus\n"},
        {{"--port=70000"}, "invalid port 70000: not in 0-65535\n"},
        {{"-port", "0", "extra"}, "unexpected argument: extra\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> argv{BuiltBinary("tarnix-devserver").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = testing::Run(argv);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_TRUE(r.err.starts_with(c.error + "Usage of ")) << r.err;
        EXPECT_NE(r.err.find("  -json\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// ---- the session ----------------------------------------------------------------------------

asio::awaitable<void> SessionScript(std::uint16_t port, const DevServerProcess* server) {
    const auto ex = co_await asio::this_coro::executor;
    TunnelClient first(ex);
    EXPECT_EQ(co_await first.Open(port), 0u) << "no token needed without -token";
    // Sends the request by hand instead of through Bind, because every field of the first answer
    // is to be checked here.
    Message request;
    request.Type = "tunnel_request";
    request.Subdomain = "demo";
    request.LocalPort = 3000;
    co_await first.Send(request);
    Message established = co_await first.ReadJson();
    EXPECT_EQ(established.Type, "connection_established");
    EXPECT_NE(established.ConnectionID, "");
    EXPECT_EQ(established.ClientIP, "127.0.0.1");
    EXPECT_EQ(established.Region, "ap");
    EXPECT_EQ((co_await first.ReadJson()).Type, "tunnel_created");

    TunnelClient second(ex);
    co_await second.Open(port);
    // Two connections may hold the same subdomain at once. The service tells them apart by
    // connection id, so the ids must differ.
    EXPECT_NE((co_await second.Bind("demo")).ConnectionID, established.ConnectionID);

    // The service answers none of these; the next frame is the pong.
    const std::vector<std::string> types = {"tunnel_pause", "tunnel_resume", "cache_cleanup",
                                            "ping"};
    // ping comes last on purpose. If the service answered any of the first three, that answer
    // would arrive before the pong and fail the next check.
    for (const auto& type : types) {
        Message m;
        m.Type = type;
        m.Subdomain = "demo";
        co_await first.Send(m);
    }
    Message pong = co_await first.ReadJson();
    EXPECT_EQ(pong.Type, "pong");
    EXPECT_EQ(pong.Region, "ap");
    // The log line travels through a pipe and a reader thread, so it may turn up after the pong
    // and has to be awaited. The pause message was sent before the cleanup, so its line can then
    // be looked up directly.
    EXPECT_TRUE(server->WaitForOutput("tunnel demo: cache_cleanup")) << server->Output();
    EXPECT_NE(server->Output().find("tunnel demo: tunnel_pause"), std::string::npos);
}

TEST(DevServerTest, SessionMessagesAndPing) {
    DevServerProcess server({"-region", "ap"});
    RunScript(SessionScript(server.port(), &server));
    // Uses SIGINT where the other tests use SIGTERM, so both ways of stopping the service are
    // covered.
    EXPECT_EQ(server.Signal(SIGINT), 0);
}

// ---- protobuf mode --------------------------------------------------------------------------

asio::awaitable<void> ProtobufScript(std::uint16_t port) {
    const auto ex = co_await asio::this_coro::executor;
    auto tunnel = NewTunnel(ex);
    co_await tunnel->Open(port);
    co_await tunnel->Bind("demo");
    PublicClient client(ex);
    co_await client.Connect(port);

    Request post = MakeRequest(http::verb::post, "/submit?x=1", "hello");
    // insert adds a further field under the same name; set would replace the first and leave
    // nothing repeated to check.
    post.insert("X-Multi", "a");
    post.insert("X-Multi", "b");
    // (Braced lists stay out of co_await expressions: GCC 12 cannot keep them in the frame.)
    const protocol::HeaderMap replyHeaders = {
        {"X-Reply", std::vector<std::string>{"1", "2"}},
        {"Connection", std::vector<std::string>{"close"}},
        {"Transfer-Encoding", std::vector<std::string>{"chunked"}},
        {"Content-Length", std::vector<std::string>{"999"}}};
    // The two sides must run together: Send waits for the answer, and AnswerNext waits for the
    // request that Send writes. Awaiting them one after the other would never finish. If one of
    // them throws, && cancels the other.
    auto [created, forwarded] =
        co_await (client.Send(post) &&
                  AnswerNext(tunnel, Answer(201, replyHeaders, "created"), nullptr, nullptr));
    EXPECT_NE(forwarded.ID, "");
    EXPECT_EQ(forwarded.Method, "POST");
    EXPECT_EQ(forwarded.RequestPath, "/submit?x=1");
    EXPECT_EQ(Values(forwarded.Headers, "X-Multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<protocol::Bytes>(forwarded.Body).value, "hello");
    EXPECT_EQ(created.result_int(), 201u);
    EXPECT_EQ(Values(created, "X-Reply"), (std::vector<std::string>{"1", "2"}));
    // Fields that describe the connection or the framing are the service's own business. The
    // tunnel claimed chunked encoding and a length of 999, but the public answer carries 7, the
    // size of "created".
    EXPECT_EQ(Values(created, "Transfer-Encoding"), std::vector<std::string>{});
    EXPECT_EQ(Values(created, "Content-Length"), std::vector<std::string>{"7"});
    EXPECT_TRUE(created.keep_alive()) << "the tunnel's Connection field must not leak";
    EXPECT_EQ(created.body(), "created");

    // Same public connection again: keep-alive, and a fresh request id.
    auto [empty, second] =
        co_await (client.Send(MakeRequest(http::verb::get, "/again")) &&
                  AnswerNext(tunnel, Answer(204, protocol::HeaderMap(), ""), nullptr, nullptr));
    EXPECT_EQ(empty.result_int(), 204u);
    EXPECT_EQ(empty.body(), "");
    EXPECT_NE(second.ID, forwarded.ID);

    // HEAD: no body follows, but the length is the local server's.
    const protocol::HeaderMap lengthOnly = {{"Content-Length", std::vector<std::string>{"12345"}}};
    // The answer has an empty body but a Content-Length of 12345. For HEAD that number must get
    // through unchanged and not be replaced by the 0 bytes actually held.
    auto [headResponse, headRequest] =
        co_await (client.Send(MakeRequest(http::verb::head, "/file")) &&
                  AnswerNext(tunnel, Answer(200, lengthOnly, ""), nullptr, nullptr));
    EXPECT_EQ(headRequest.Method, "HEAD");
    EXPECT_EQ(Values(headResponse, "Content-Length"), std::vector<std::string>{"12345"});
    EXPECT_EQ(headResponse.body(), "");

    // Large both ways: over 2 MiB the request arrives in 1 MiB chunks, and the answer may too.
    const std::string upload = RandomBytes(3 * 1024 * 1024 + 17, 1);
    const std::string download = RandomBytes(5 * 1024 * 1024 + 3, 2);
    int requestChunks = 0;
    int responseFrames = 0;
    const protocol::HeaderMap pngHeaders = {
        {"Content-Type", std::vector<std::string>{"image/png"}}};
    auto [big, bigRequest] = co_await (
        client.Send(MakeRequest(http::verb::put, "/big", upload)) &&
        AnswerNext(tunnel, Answer(200, pngHeaders, download), &requestChunks, &responseFrames));
    EXPECT_EQ(requestChunks, 4);
    EXPECT_EQ(responseFrames, 6);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(std::get<protocol::Bytes>(bigRequest.Body).value == upload);
    EXPECT_EQ(big.result_int(), 200u);
    EXPECT_EQ(big.body().size(), download.size());
    EXPECT_TRUE(big.body() == download);
}

TEST(DevServerTest, ProtobufModeForwardsAndAnswers) {
    DevServerProcess server({});
    RunScript(ProtobufScript(server.port()));
    EXPECT_EQ(server.Signal(SIGTERM), 0);
}

// ---- answers the service must pass on with care ------------------------------------------------

asio::awaitable<void> CarefulAnswersScript(std::uint16_t port, const DevServerProcess* server) {
    const auto ex = co_await asio::this_coro::executor;
    auto tunnel = NewTunnel(ex);
    co_await tunnel->Open(port);
    co_await tunnel->Bind("demo");

    // 204 and 304 carry no content: no Content-Length, and the connection's next answer is
    // read where it begins.
    PublicClient client(ex);
    // The next three requests share this connection. A stray body byte or a wrong length after the
    // 204 or the 304 would shift the start of the following answer, and the plain 200 at the end
    // would not parse.
    co_await client.Connect(port);
    const protocol::HeaderMap etag = {{"ETag", std::vector<std::string>{"\"v1\""}}};
    auto [noContent, r1] = co_await (client.Send(MakeRequest(http::verb::delete_, "/item")) &&
                                     AnswerNext(tunnel, Answer(204, {}, ""), nullptr, nullptr));
    EXPECT_EQ(noContent.result_int(), 204u);
    EXPECT_EQ(Values(noContent, "Content-Length"), std::vector<std::string>{});
    auto [notModified, r2] = co_await (client.Send(MakeRequest(http::verb::get, "/page")) &&
                                       AnswerNext(tunnel, Answer(304, etag, ""), nullptr, nullptr));
    EXPECT_EQ(notModified.result_int(), 304u);
    EXPECT_EQ(Values(notModified, "Content-Length"), std::vector<std::string>{});
    EXPECT_EQ(Values(notModified, "ETag"), std::vector<std::string>{"\"v1\""});
    auto [ok, r3] = co_await (client.Send(MakeRequest(http::verb::get, "/next")) &&
                              AnswerNext(tunnel, Answer(200, {}, "next"), nullptr, nullptr));
    EXPECT_EQ(ok.result_int(), 200u);
    EXPECT_EQ(Values(ok, "Content-Length"), std::vector<std::string>{"4"});
    EXPECT_EQ(ok.body(), "next");

    // An answer past what the server joins per connection fails the request at once, with a
    // line, and the connection goes on.
    int frames = 0;
    // 130u << 20 is 130 MiB, just above the 128 MiB the service joins for one connection. The
    // request runs on a connection of its own, apart from the keep-alive client above.
    auto [huge, r4] = co_await (
        Fetch(port, MakeRequest(http::verb::get, "/huge")) &&
        AnswerNext(tunnel, Answer(200, {}, std::string(130u << 20, 'h')), nullptr, &frames));
    EXPECT_EQ(huge.result_int(), 502u);
    EXPECT_EQ(huge.body(),
              "the tunnel's answer is too large: this server joins at most 128 MiB of answers per "
              "tunnel connection\n");
    // At 1 MiB a piece the answer takes at least 130 frames. A count above 128 shows that the
    // tunnel side could write all of them although the public request had failed before the end.
    EXPECT_GT(frames, 128);
    EXPECT_TRUE(server->WaitForOutput(" of " + r4.ID + " dropped: "));
    // Goes over the same tunnel, which proves that dropping the oversized answer neither closed
    // the link nor left its pieces counted against the next answer.
    auto [after, r5] = co_await (Fetch(port, MakeRequest(http::verb::get, "/after")) &&
                                 AnswerNext(tunnel, Answer(200, {}, "after"), nullptr, nullptr));
    EXPECT_EQ(after.body(), "after");
}

TEST(DevServerTest, NoContentAnswersAndAnswersPastTheBound) {
    DevServerProcess server({});
    RunScript(CarefulAnswersScript(server.port(), &server));
    EXPECT_EQ(server.Signal(SIGTERM), 0);
}

// ---- routing --------------------------------------------------------------------------------

asio::awaitable<void> RoutingScript(std::uint16_t port, const DevServerProcess* server) {
    const auto ex = co_await asio::this_coro::executor;
    auto ignore = [](std::exception_ptr) {};
    std::vector<std::shared_ptr<TunnelClient>> links;
    std::vector<std::string> ids;
    const std::vector<std::pair<std::string, std::string>> plan = {
        {"alpha", "a1"}, {"alpha", "a2"}, {"beta", "b1"}};
    for (const auto& [subdomain, name] : plan) {
        auto link = NewTunnel(ex);
        co_await link->Open(port);
        ids.push_back((co_await link->Bind(subdomain)).ConnectionID);
        // Started only after Bind has returned. Both read from the same stream, and a stream
        // allows just one read at a time.
        asio::co_spawn(ex, ServeAs(link, name), ignore);
        links.push_back(link);
    }
    // A plain function that returns Fetch's coroutine. The port and host are passed on by value,
    // so nothing refers back to the lambda while the request is suspended.
    auto get = [port](std::string host) {
        return Fetch(port, MakeRequest(http::verb::get, "/p", {}, std::move(host)));
    };

    // The host differs in case from the bound name and carries a port. Only the first label
    // counts, compared without regard to case, so this reaches beta.
    EXPECT_EQ((co_await get("Beta.localhost:8080")).body(), "b1 /p");
    std::set<std::string> served;
    // Four requests over two connections. Collecting the bodies in a set checks that both were
    // used without fixing which one comes first.
    for (int i = 0; i < 4; ++i) served.insert((co_await get("alpha.localhost")).body());
    EXPECT_EQ(served, (std::set<std::string>{"a1 /p", "a2 /p"})) << "round robin";
    Response unknown = co_await get("gamma.localhost");
    EXPECT_EQ(unknown.result_int(), 502u) << "two tunnels, none named gamma";
    EXPECT_EQ(unknown.body(), "no tunnel named gamma is connected\n");

    links[2]->Drop();
    // The service notices a dropped link in its own time. Waiting for its log line makes sure that
    // beta is gone before the next request; without that, gamma could still be refused because two
    // tunnels exist.
    Require(server->WaitForOutput("tunnel beta: connection " + ids[2] + " closed"), "beta closed");
    const std::string any = (co_await get("gamma.localhost")).body();
    // Alpha's two connections count as one tunnel, so with beta gone every host goes there, and
    // either connection may answer.
    EXPECT_TRUE(any == "a1 /p" || any == "a2 /p")
        << "the only tunnel left serves every host: " << any;

    links[0]->Drop();
    links[1]->Drop();
    // Both connections must be seen closing, or the request below could still be routed to a link
    // that is about to vanish.
    Require(server->WaitForOutput("tunnel alpha: connection " + ids[0] + " closed") &&
                server->WaitForOutput("tunnel alpha: connection " + ids[1] + " closed"),
            "alpha closed");
    Response none = co_await get("alpha.localhost");
    EXPECT_EQ(none.result_int(), 502u);
    EXPECT_EQ(none.body(), "no tunnel connected\n");
}

TEST(DevServerTest, RoutesByHostLabelAndRoundRobin) {
    DevServerProcess server({});
    RunScript(RoutingScript(server.port(), &server));
    EXPECT_EQ(server.Signal(SIGTERM), 0);
}

// ---- unanswered requests --------------------------------------------------------------------

asio::awaitable<Message> ReadAndMaybeDrop(std::shared_ptr<TunnelClient> tunnel, bool drop) {
    Message request = co_await tunnel->ReadForwarded();
    // Dropping the link only after the request has been read means that the service already holds
    // a public request waiting on this connection, which is the state the test needs.
    if (drop) tunnel->Drop();
    co_return request;
}

asio::awaitable<void> UnansweredScript(std::uint16_t port) {
    const auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ((co_await Fetch(port, MakeRequest(http::verb::get, "/"))).result_int(), 502u);

    auto tunnel = NewTunnel(ex);
    co_await tunnel->Open(port);
    co_await tunnel->Bind("demo");
    // The tunnel reads the request and stays silent with its link open, so only the response
    // timeout can end the wait, and the status is 504.
    auto [late, slow] = co_await (Fetch(port, MakeRequest(http::verb::get, "/slow")) &&
                                  ReadAndMaybeDrop(tunnel, false));
    EXPECT_EQ(late.result_int(), 504u);
    EXPECT_EQ(slow.RequestPath, "/slow");

    // The same silence, but with the link gone. The status and text differ from the timeout's,
    // which shows that the close itself ended the wait.
    auto [lost, dropped] = co_await (Fetch(port, MakeRequest(http::verb::get, "/dropped")) &&
                                     ReadAndMaybeDrop(tunnel, true));
    EXPECT_EQ(lost.result_int(), 502u) << "answered when the link goes, not after the timeout";
    EXPECT_EQ(lost.body(), "the tunnel connection closed before answering\n");
    EXPECT_EQ((co_await Fetch(port, MakeRequest(http::verb::get, "/"))).body(),
              "no tunnel connected\n");
}

TEST(DevServerTest, UnansweredRequestsGet504Or502) {
    // A timeout of 1 lets the 504 arrive well within the script's hang guard.
    DevServerProcess server({"-response-timeout", "1"});
    RunScript(UnansweredScript(server.port()));
    EXPECT_EQ(server.Signal(SIGTERM), 0);
}

// ---- JSON mode ------------------------------------------------------------------------------

/// The messages the client writes for one response in the JSON mode: the streamed series of
/// its chunk manager, with X-Chunk-Info, and a hash on every message when one is given.
std::vector<Message> ClientSeries(const std::string& id, std::int64_t status,
                                  protocol::HeaderMap headers, const std::string& bytes,
                                  bool binary, const std::string& hash = {}) {
    std::vector<Message> out;
    // The whole body is encoded before it is split, so the pieces are cuts of a single base64 text
    // and must be joined before decoding.
    const std::string value = binary ? protocol::Base64Encode(bytes) : bytes;
    for (auto& s :
         protocol::NewChunkManager().CreateChunks(id, status, headers, protocol::Text{value})) {
        Message m;
        m.Type = s.Type;
        m.ID = s.ID;
        m.Subdomain = "demo";
        m.StatusCode = s.StatusCode;
        m.Headers = s.Headers;
        // The start message and the end of a series in pieces carry no body. An end message
        // without chunk information is a complete answer by itself, so it keeps its body.
        if (s.Type != "http_response_start" && !(s.ChunkInfo && s.Type == "http_response_end")) {
            m.Body = protocol::Bytes{std::string(s.BodyBytes())};
        }
        if (!hash.empty()) {
            m.BodyHash = hash;
            // The size is that of the raw bytes, not of the longer base64 text.
            m.BodySize = static_cast<std::int64_t>(bytes.size());
        }
        if (s.ChunkInfo) {
            // Indexes count from 0 and the header from 1, so the first of two pieces is written as
            // 1/2.
            m.Headers["X-Chunk-Info"] = std::to_string(s.ChunkInfo->ChunkIndex + 1) + "/" +
                                        std::to_string(s.ChunkInfo->TotalChunks);
        }
        out.push_back(std::move(m));
    }
    return out;
}

/// Reads the next "http_request" text frame.
asio::awaitable<Message> ReadJsonRequest(std::shared_ptr<TunnelClient> tunnel) {
    Message request = co_await tunnel->ReadJson();
    Require(request.Type == "http_request", "expected http_request, got " + request.Type);
    co_return request;
}

/// Reads one request and sends `answer` (its ids filled in) as one series.
asio::awaitable<Message> AnswerJson(std::shared_ptr<TunnelClient> tunnel,
                                    std::vector<Message> answer) {
    Message request = co_await ReadJsonRequest(tunnel);
    for (auto& m : answer) {
        m.ID = request.ID;
        co_await tunnel->Send(m);
    }
    co_return request;
}

/// Reads two requests, then answers /big with `big` whose pieces have the whole answer to /small
/// in their midst. (Returns a value: Asio 1.81's `tuple && void` operator does not compile.)
asio::awaitable<bool> AnswerInterleaved(std::shared_ptr<TunnelClient> tunnel,
                                        std::vector<Message> big, std::vector<Message> small) {
    // Both public requests are in flight at once and may arrive in either order, so the ids are
    // sorted out by path before anything is answered.
    std::string bigId, smallId;
    for (int i = 0; i < 2; ++i) {
        Message request = co_await ReadJsonRequest(tunnel);
        (request.RequestPath == "/big" ? bigId : smallId) = request.ID;
    }
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Index 0 is the start and index 1 the first piece, so the small answer goes between the
        // two pieces. A service that kept a single unfinished answer per connection would mix them
        // up.
        if (i == 2) {
            for (auto& m : small) {
                m.ID = smallId;
                co_await tunnel->Send(m);
            }
        }
        big[i].ID = bigId;
        co_await tunnel->Send(big[i]);
    }
    co_return true;
}

asio::awaitable<void> JsonScript(std::uint16_t port) {
    const auto ex = co_await asio::this_coro::executor;
    auto tunnel = NewTunnel(ex);
    co_await tunnel->Open(port);
    co_await tunnel->Bind("demo");

    // The request as a text frame: repeated fields as lists, others as single texts.
    Request form = MakeRequest(http::verb::post, "/form?q=1", "name=value");
    form.insert("X-Multi", "a");
    form.insert("X-Multi", "b");
    const protocol::HeaderMap textHeaders = {{"Content-Type", std::string("text/plain")}};
    const protocol::HeaderMap pngHeaders = {{"Content-Type", std::string("image/png")}};
    const protocol::HeaderMap noHeaders;
    auto [done, request] = co_await (
        Fetch(port, form) && AnswerJson(tunnel, ClientSeries("", 200, textHeaders, "done", false)));
    EXPECT_NE(request.ID, "");
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.RequestPath, "/form?q=1");
    EXPECT_EQ(Values(request.Headers, "X-Multi"), (std::vector<std::string>{"a", "b"}));
    // A field that occurs once arrives as a plain text, not as a list of one, so the variant must
    // hold a string.
    EXPECT_TRUE(std::holds_alternative<std::string>(request.Headers.at("Host")));
    EXPECT_EQ(std::get<protocol::Text>(request.Body).value, "name=value");
    EXPECT_EQ(done.body(), "done");

    // A binary body of 1.5 MiB is base64 text of 2 MiB: a series of start, two pieces and end,
    // with a whole other response written between its pieces.
    const std::string image = RandomBytes(1536 * 1024, 3);
    auto big = ClientSeries("", 200, pngHeaders, image, true, std::string(64, 'a'));
    // AnswerInterleaved relies on this count: with four messages, index 2 is the second piece.
    Require(big.size() == 4, "expected a series of four messages");
    auto small = ClientSeries("", 202, textHeaders, "small", false);
    auto [bigResponse, smallResponse, answered] =
        co_await (Fetch(port, MakeRequest(http::verb::get, "/big")) &&
                  Fetch(port, MakeRequest(http::verb::get, "/small")) &&
                  AnswerInterleaved(tunnel, big, small));
    EXPECT_EQ(bigResponse.result_int(), 200u);
    EXPECT_EQ(bigResponse.body().size(), image.size());
    EXPECT_TRUE(bigResponse.body() == image);
    EXPECT_EQ(Values(bigResponse, "X-Chunk-Info"), std::vector<std::string>{});
    EXPECT_EQ(Values(bigResponse, "Content-Type"), std::vector<std::string>{"image/png"});
    EXPECT_EQ(smallResponse.result_int(), 202u);
    EXPECT_EQ(smallResponse.body(), "small");

    // A body sent once under its hash comes back for a message carrying only the hash.
    const std::string page(60000, 'p');
    const std::string hash(64, 'b');
    auto full = ClientSeries("", 200, noHeaders, page, false, hash);
    // Same messages with the same hash and size, but the body is removed. The answer to the
    // request can then only come from what the service kept from the first one, so the full series
    // has to be sent first.
    auto hashOnly = full;
    hashOnly[0].Body = std::monostate{};
    auto [first, r1] =
        co_await (Fetch(port, MakeRequest(http::verb::get, "/page")) && AnswerJson(tunnel, full));
    auto [again, r2] = co_await (Fetch(port, MakeRequest(http::verb::get, "/page")) &&
                                 AnswerJson(tunnel, hashOnly));
    EXPECT_TRUE(first.body() == page);
    EXPECT_EQ(again.result_int(), 200u);
    EXPECT_TRUE(again.body() == page);
    // The same holds for the hash of a body that came in pieces.
    auto imageAgain = ClientSeries("", 200, pngHeaders, "", true, std::string(64, 'a'));
    imageAgain[0].Body = std::monostate{};
    // The series was built from empty bytes, which set the size to 0. It is put back to 1,572,864,
    // the size of the image that the hash refers to.
    imageAgain[0].BodySize = static_cast<std::int64_t>(image.size());
    auto [cached, r3] = co_await (Fetch(port, MakeRequest(http::verb::get, "/big")) &&
                                  AnswerJson(tunnel, imageAgain));
    EXPECT_TRUE(cached.body() == image);

    // After cache_cleanup the service knows no hash any more.
    Message cleanup;
    cleanup.Type = "cache_cleanup";
    cleanup.Subdomain = "demo";
    // Nothing is sent back for this message, so the script does not wait. It travels on the same
    // connection as the next answer and therefore arrives before it.
    co_await tunnel->Send(cleanup);
    auto [forgotten, r4] = co_await (Fetch(port, MakeRequest(http::verb::get, "/page")) &&
                                     AnswerJson(tunnel, hashOnly));
    // With the body forgotten, a message holding only a hash cannot be resolved, and the public
    // side gets a 502 rather than an empty 200.
    EXPECT_EQ(forgotten.result_int(), 502u);

    // The client's failure answer carries plain text, not base64.
    Message failure;
    failure.Type = "http_response_end";
    failure.StatusCode = 500;
    failure.Body = protocol::Text{"Request failed: connection refused"};
    // Built with a count instead of a braced list, in line with the rule noted earlier about
    // braced lists in co_await expressions.
    const std::vector<Message> failureSeries(1, failure);
    auto [failed, r5] = co_await (Fetch(port, MakeRequest(http::verb::get, "/down")) &&
                                  AnswerJson(tunnel, failureSeries));
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(failed.body(), "Request failed: connection refused");

    // A request whose message would pass the client's 4 MiB read limit never goes out, nor one
    // whose body a JSON string cannot carry.
    Response tooLarge =
        co_await Fetch(port, MakeRequest(http::verb::post, "/upload", std::string(5 << 20, 'u')));
    EXPECT_EQ(tooLarge.result_int(), 413u);
    Response notText =
        co_await Fetch(port, MakeRequest(http::verb::post, "/bytes", std::string("ok\xff\xfe", 4)));
    EXPECT_EQ(notText.result_int(), 415u);
    EXPECT_EQ(notText.body(),
              "request body is not UTF-8 text: a JSON-mode tunnel carries request bodies as JSON "
              "strings, which hold UTF-8 text only\n");
    // The next frame the tunnel reads must be this request. Had either refused one been forwarded,
    // it would be first in line and show up in r6.
    auto [next, r6] = co_await (Fetch(port, MakeRequest(http::verb::get, "/next")) &&
                                AnswerJson(tunnel, ClientSeries("", 200, noHeaders, "ok", false)));
    EXPECT_EQ(r6.RequestPath, "/next") << "the refused request reached the tunnel";
    EXPECT_EQ(next.body(), "ok");
}

TEST(DevServerTest, JsonModeStreamsHashesAndLimits) {
    DevServerProcess server({"-json"});
    RunScript(JsonScript(server.port()));
    EXPECT_EQ(server.Signal(SIGTERM), 0);
}

}  // namespace
}  // namespace tarnix::testing
