// The real tarnix binary against the real local tunnel service and a real local web server:
// requests go in at the service's public port and must come out of the local server, and the
// answers must come back, byte for byte, in both response modes. Each test runs its own service
// on a free port and points tarnix at it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_client.hpp"
#include "support/files.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::Process;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::TerminalRestored;
using testing::WaitUntil;

// The port of the test's local service: 0 until it first starts, then kept, so that a restarted
// service is found where the client expects it.
std::uint16_t g_servicePort = 0;

std::string ServiceAddress() { return "127.0.0.1:" + std::to_string(g_servicePort); }
std::string PublicUrl() { return "http://" + ServiceAddress(); }

std::string Bytes(std::size_t n, bool binary, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 <>&\"\n";
    for (auto& c : out) {
        c = binary ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
    }
    return out;
}

// The local web server's answer: the request's body back (or, when X-Want-Size asks for it, a
// generated body of that size), with what it saw in headers.
ServerResponse Echo(const ServerRequest& request) {
    ServerResponse r;
    r.status = 200;
    if (request.Has("X-Want-Size")) {
        r.body =
            Bytes(std::stoul(request.Header("X-Want-Size")), request.Header("X-Want-Binary") == "1",
                  static_cast<unsigned>(std::stoul(request.Header("X-Want-Seed"))));
    } else {
        r.body = request.body;
    }
    r.headers.push_back({"Content-Type", request.Has("X-Want-Type") ? request.Header("X-Want-Type")
                                                                    : "application/octet-stream"});
    r.headers.push_back({"X-Seen-Method", request.method});
    r.headers.push_back({"X-Seen-Target", request.target});
    r.headers.push_back({"X-Seen-Host", request.Header("Host")});
    return r;
}

net::CurlResponse Send(const std::string& method, const std::string& path, const std::string& body,
                       std::vector<std::string> headers = {}) {
    net::CurlRequest request;
    request.method = method;
    request.url = PublicUrl() + path;
    request.body = body;
    request.headers = std::move(headers);
    request.headers.push_back("Expect:");
    request.timeout = 60s;
    request.followRedirects = false;
    auto response = net::CurlPerform(request);
    if (!response) {
        ADD_FAILURE() << method << " " << path << ": " << response.error().message();
        return {};
    }
    return *response;
}

std::string HeaderOf(const net::CurlResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return v;
        }
    }
    return {};
}

Process::Options OutputTo(const std::filesystem::path& file) {
    Process::Options options;
    options.outputFile = file;
    return options;
}

// Starts the local service with `extra` flags on the test's service port and notes the port it
// bound.
std::unique_ptr<Process> StartLocalService(const std::vector<std::string>& extra,
                                           const std::filesystem::path& output) {
    std::vector<std::string> argv = {testing::BuiltBinary("tarnix-devserver").string(), "-port",
                                     std::to_string(g_servicePort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto service = std::make_unique<Process>(argv, OutputTo(output));
    std::uint16_t port = 0;
    if (WaitUntil([&] { return (port = testing::ListeningPort(service->Output())) != 0; }, 10s)) {
        g_servicePort = port;
    } else {
        ADD_FAILURE() << "the local service did not start:\n" << service->Output();
    }
    return service;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t seen = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
    return seen;
}

// Waits until the tunnel answers public requests (the service answers 502 while no tunnel is
// connected).
bool WaitForTunnel(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        net::CurlRequest probe;
        probe.url = PublicUrl() + "/__ready";
        probe.timeout = 5s;
        auto r = net::CurlPerform(probe);
        if (r && r->status != 502 && r->status != 504) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

struct Mode {
    const char* name;
    bool json;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class TunnelEndToEnd : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        g_servicePort = 0;
        app_ = std::make_unique<LocalHttpServer>(Echo);
        StartService();
        StartClient({"-connections", "2", std::to_string(app_->port()), "demo"});
        ASSERT_TRUE(WaitForTunnel(20s)) << "client output:\n" << client_->Output();
    }

    void TearDown() override {
        if (client_ && client_->Running()) {
            client_->Signal(SIGTERM);
            EXPECT_EQ(client_->Wait(5s), 0);
        }
        client_.reset();
        service_.reset();
    }

    void StartService(std::vector<std::string> extra = {}) {
        if (GetParam().json) extra.insert(extra.begin(), "-json");
        service_ = StartLocalService(
            extra, home_.path() / ("service-" + std::to_string(++services_) + ".out"));
    }

    // Standard output on a pipe (the plain console) or on a terminal of its own.
    void StartClient(std::vector<std::string> args, bool terminal = false) {
        std::vector<std::string> argv = {testing::BuiltBinary("tarnix").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Process::Options options;
        options.env = {{"HOME", home_.path().string()},
                       {"PELMAR_MODE", "local"},
                       {"PELMAR_SERVICE_ADDR", ServiceAddress()},
                       {"TERM", "dumb"}};
        if (GetParam().json) {
            options.env["PROTOBUF_DISABLED"] = "true";
        } else {
            options.unsetEnv.push_back("PROTOBUF_DISABLED");
        }
        options.outputFile = home_.path() / ("client-" + std::to_string(++clients_) + ".out");
        options.terminal = terminal;
        options.pipe = !terminal;
        client_ = std::make_unique<Process>(argv, options);
    }

    std::string ClientOutput() const {
        testing::RunResult r = testing::Run(
            {"/bin/cat",
             (home_.path() / ("client-" + std::to_string(clients_) + ".out")).string()});
        return r.out;
    }

    std::string LogFile() const {
        testing::RunResult r =
            testing::Run({"/bin/cat", (home_.path() / ".tarnix/logs/tarnix-client.log").string()});
        return r.out;
    }

    testing::TempDir home_;
    int services_ = 0;
    int clients_ = 0;
    std::unique_ptr<LocalHttpServer> app_;
    std::unique_ptr<Process> service_;
    std::unique_ptr<Process> client_;
};

TEST_P(TunnelEndToEnd, BodiesAndMethodsArriveByteExactBothWays) {
    struct Case {
        const char* method;
        std::size_t size;
        bool binary;
    };
    const std::vector<Case> cases = {
        {"GET", 0, false},
        {"POST", 1, false},
        {"PUT", 1000, true},
        {"PATCH", 65536, false},
        {"DELETE", 1, true},
        {"POST", 1048577, true},
        {"POST", 2097153, false},
        {"PUT", 5 * 1048576 + 3, true},
        {"POST", 12 * 1048576, true},
        {"OPTIONS", 10, false},
    };
    // The JSON mode carries request bodies as JSON text inside one frame of at most 4 MiB: there
    // the request bodies are text and the bigger sizes travel as answers only.
    const bool json = GetParam().json;
    constexpr std::size_t kJsonRequestLimit = 3 * 1048576;
    unsigned seed = 1;
    for (const auto& c : cases) {
        const bool requestBinary = c.binary && !json;
        const bool answerOnly = json && c.size > kJsonRequestLimit;
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size) +
                     (c.binary ? " binary" : " text") + (answerOnly ? " answer only" : ""));
        const std::string path = "/echo/" + std::to_string(seed) + "?q=a%20b&x=1";
        std::string body;
        std::string expected;
        std::vector<std::string> headers;
        if (answerOnly) {
            body = Bytes(1000, false, seed);
            expected = Bytes(c.size, c.binary, seed + 1000);
            headers = {"X-Want-Size: " + std::to_string(c.size),
                       std::string("X-Want-Binary: ") + (c.binary ? "1" : "0"),
                       "X-Want-Seed: " + std::to_string(seed + 1000)};
        } else {
            body = Bytes(c.size, requestBinary, seed);
            expected = body;
        }
        ++seed;
        auto r = Send(c.method, path, body, headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(HeaderOf(r, "X-Seen-Method"), c.method);
        EXPECT_EQ(HeaderOf(r, "X-Seen-Target"), path);
        EXPECT_EQ(HeaderOf(r, "X-Seen-Host"), "localhost:" + std::to_string(app_->port()));
        EXPECT_EQ(r.body.size(), expected.size());
        EXPECT_TRUE(r.body == expected) << "response body differs";
        auto seen = app_->Requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back().body == body) << "request body differs";
    }

    // A text answer with its own content type and a HEAD request.
    auto text = Send("POST", "/page.html", "<p>hello & welcome</p>",
                     {"X-Want-Type: text/html; charset=utf-8"});
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.body, "<p>hello & welcome</p>");
    EXPECT_EQ(HeaderOf(text, "Content-Type"), "text/html; charset=utf-8");
    auto head = Send("HEAD", "/", "");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_P(TunnelEndToEnd, SixtyFourConcurrentRequestsOverTwoConnections) {
    constexpr int kRequests = 64;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([i, &good] {
            const std::string body = "request-" + std::to_string(i) +
                                     std::string(static_cast<std::size_t>(i) * 1000, 'x');
            net::CurlRequest request;
            request.method = "POST";
            request.url = PublicUrl() + "/concurrent/" + std::to_string(i);
            request.body = body;
            request.headers = {"Expect:"};
            request.timeout = 60s;
            auto r = net::CurlPerform(request);
            if (r && r->status == 200 && r->body == body) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kRequests);
}

TEST_P(TunnelEndToEnd, ReconnectsAfterTheServiceRestarts) {
    // An answer big enough to be remembered by its content hash, sent before and after: the new
    // service has never seen it, so the client must send it whole again.
    const std::vector<std::string> big = {"X-Want-Size: 60000", "X-Want-Binary: 0",
                                          "X-Want-Seed: 7"};
    const std::string bigBody = Bytes(60000, false, 7);
    ASSERT_EQ(Send("GET", "/before", "").status, 200);
    EXPECT_TRUE(Send("GET", "/big", "", big).body == bigBody);
    EXPECT_TRUE(Send("GET", "/big", "", big).body == bigBody);
    service_->Signal(SIGKILL);
    service_->Wait(5s);
    StartService();
    ASSERT_TRUE(WaitForTunnel(30s)) << "client output:\n" << client_->Output();
    auto r = Send("POST", "/after", "again");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "again");
    for (int i = 0; i < 2; ++i) {
        auto again = Send("GET", "/big", "", big);
        EXPECT_EQ(again.status, 200);
        EXPECT_TRUE(again.body == bigBody) << "answer " << i << " after the restart differs";
    }
    EXPECT_NE(LogFile().find("Connection lost"), std::string::npos);
}

// The service starts refusing the client (here: it now wants a token the client does not
// have): the refused upgrade ends the process with status 1 after the set-up instructions: on
// a terminal with the terminal given back first, off one after the plain error line.
TEST_P(TunnelEndToEnd, RefusedWhileRunningEndsWithStatusOneAndTheInstructions) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "plain");
        if (terminal) {
            StartService();
            StartClient({std::to_string(app_->port()), "demo"}, /*terminal=*/true);
            ASSERT_TRUE(WaitForTunnel(20s)) << client_->Output();
        }
        service_->Signal(SIGKILL);
        service_->Wait(5s);
        StartService({"-token", "only-this-one"});
        auto status = client_->Wait(20s);
        ASSERT_TRUE(status.has_value()) << client_->Output();
        EXPECT_EQ(*status, 1);
        client_.reset();  // the copier of the output ends with the child
        const std::string out = ClientOutput();
        const auto instructions = out.rfind("Authentication Required");
        ASSERT_NE(instructions, std::string::npos) << out;
        EXPECT_NE(out.find("Run: tarnix --auth", instructions), std::string::npos) << out;
        const auto before =
            terminal ? out.rfind("\x1b[?1049l") : out.rfind("Authentication Failed\n");
        ASSERT_NE(before, std::string::npos) << out;
        EXPECT_LT(before, instructions) << "the instructions come last, on the normal screen";
        if (!terminal) {
            EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        }
        EXPECT_NE(LogFile().find("websocket: bad handshake"), std::string::npos);
        service_->Signal(SIGKILL);
        service_->Wait(5s);
    }
}

bool StartsWithTimeAndLevel(const std::string& line) {
    const std::string_view stamp = "9999-99-99T99:99:99.999+99:99 ";
    if (!testing::StartsWithShape(line, stamp)) return false;
    const std::string_view rest = std::string_view(line).substr(stamp.size());
    for (std::string_view level : {"INFO    ", "SUCCESS ", "WARN    ", "ERROR   "}) {
        if (rest.starts_with(level)) return rest.size() > level.size() && rest[level.size()] != ' ';
    }
    return false;
}

// Off a terminal the output is the lines from before the console, then one plain line per
// event: the ready line with the public address, one line per request with its status and
// duration (also for an answer streamed in pieces), and not one escape sequence.
TEST_P(TunnelEndToEnd, PlainLinesOffATerminal) {
    ASSERT_TRUE(client_->WaitForOutput(" Tunnel ready url=" + PublicUrl() + "\n", 10s))
        << client_->Output();
    const std::vector<std::string> big = {"X-Want-Size: 5000000", "X-Want-Binary: 1",
                                          "X-Want-Seed: 3"};
    ASSERT_EQ(Send("GET", "/plain/1", "").status, 200);
    ASSERT_EQ(Send("POST", "/plain/2?x=1", "body").status, 200);
    ASSERT_EQ(Send("GET", "/plain/big", "", big).body.size(), 5000000u);
    const std::vector<std::string> wanted = {"SUCCESS GET /plain/1 status=200 duration_ms=",
                                             "SUCCESS POST /plain/2?x=1 status=200 duration_ms=",
                                             "SUCCESS GET /plain/big status=200 duration_ms="};
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string out = client_->Output();
            return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                return out.find(w) != std::string::npos;
            });
        },
        10s))
        << client_->Output();
    client_->Signal(SIGTERM);
    ASSERT_EQ(client_->Wait(5s), 0);
    client_.reset();
    const std::string out = ClientOutput();

    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    // Before the console: the set-up instructions (no token is stored) and the fetch.
    const std::string head =
        "🔄 Fetching tunnel configuration for subdomain: demo\n"
        "✅ Tunnel configuration fetched successfully\n\n";
    const auto console = out.find(head);
    ASSERT_NE(console, std::string::npos) << out;
    EXPECT_LT(out.find("Authentication Required"), console);
    std::istringstream lines(out.substr(console + head.size()));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(StartsWithTimeAndLevel(line)) << line;
    }
    EXPECT_GT(count, 5);
    for (const std::string& w : wanted) EXPECT_EQ(Occurrences(out, w), 1u) << w;
    for (const char* path : {"/plain/1 ", "/plain/2?x=1 ", "/plain/big "}) {
        EXPECT_EQ(Occurrences(out, path), 1u) << "one line per request: " << path;
    }
    EXPECT_TRUE(out.ends_with(" Tunnel status status=Disconnected\n")) << out;
}

// SIGINT ends the plain console's run, SIGTERM the full screen's.
TEST_P(TunnelEndToEnd, InterruptAndTerminateEndCleanlyWithTheTerminalRestored) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
        if (signo == SIGTERM) {
            std::filesystem::remove(home_.path() / ".tarnix/logs/tarnix-client.log");
            StartClient({std::to_string(app_->port()), "demo"}, /*terminal=*/true);
            ASSERT_TRUE(WaitForTunnel(20s)) << client_->Output();
        }
        ASSERT_EQ(Send("GET", "/before-signal", "").status, 200);
        client_->Signal(signo);
        auto started = std::chrono::steady_clock::now();
        auto status = client_->Wait(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
        const std::string log = LogFile();
        auto shutdown = log.find("Shutdown signal received...");
        auto terminated = log.rfind("Client terminated");
        ASSERT_NE(shutdown, std::string::npos) << log;
        ASSERT_NE(terminated, std::string::npos) << log;
        EXPECT_LT(shutdown, terminated);
        // "Client terminated" is the last line.
        EXPECT_EQ(log.find('\n', terminated), log.size() - 1);
        client_.reset();  // the copier of the output ends with the child
        if (signo == SIGTERM) {
            EXPECT_TRUE(TerminalRestored(ClientOutput())) << ClientOutput();
        } else {
            EXPECT_EQ(ClientOutput().find('\x1b'), std::string::npos)
                << "plain: " << ClientOutput();
        }
    }
}

// The service says the tunnel moved to another region: the connection that heard it closes and
// comes back after the redial delay, and the tunnel serves again.
TEST_P(TunnelEndToEnd, AnotherRegionInAPongReconnects) {
    service_->Signal(SIGKILL);
    service_->Wait(5s);
    StartService({"-move-region", "elsewhere"});
    ASSERT_TRUE(service_->WaitForOutput("the tunnel moved to region elsewhere", 30s))
        << service_->Output();
    const std::string mismatch =
        "Region mismatch detected: tunnel is now in region 'elsewhere' but client is connected to "
        "'local'. Reconnecting...";
    ASSERT_TRUE(WaitUntil([&] { return LogFile().find(mismatch) != std::string::npos; }, 10s))
        << LogFile();
    // The connection that heard it closes, and joins again: both are bound once more. The other
    // one may not have come back from the restart yet when the first hears of the move.
    ASSERT_TRUE(service_->WaitForOutput(" closed (", 10s)) << service_->Output();
    auto rejoined = [&] {
        const std::string out = service_->Output();
        return out.find(", 2 connected)", out.find(" closed (")) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(rejoined, 15s)) << service_->Output();
    auto r = Send("POST", "/after-move", "moved");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "moved");
}

// A negative inactivity period pauses the tunnel at once: public requests find no tunnel. The
// resume key of the console brings it back, and a new (again negative) period pauses it again.
TEST_P(TunnelEndToEnd, PausedByInactivityAndResumedFromTheConsole) {
    client_->Signal(SIGTERM);
    ASSERT_EQ(client_->Wait(5s), 0);
    std::filesystem::remove(home_.path() / ".tarnix/logs/tarnix-client.log");
    StartClient({"-session-timeout", "-1", std::to_string(app_->port()), "demo"},
                /*terminal=*/true);
    ASSERT_TRUE(client_->WaitForOutput("Press 'r' to resume", 20s)) << client_->Output();
    auto waitLog = [&](const std::string& text, std::size_t count) {
        return WaitUntil([&] { return Occurrences(LogFile(), text) >= count; }, 15s);
    };
    ASSERT_TRUE(waitLog("Activity timer expired - pausing connections", 1)) << LogFile();
    std::this_thread::sleep_for(2500ms);  // longer than the redial delay: still no tunnel
    EXPECT_EQ(Send("GET", "/while-paused", "").status, 502);
    EXPECT_EQ(LogFile().find("Resuming"), std::string::npos);

    client_->Type("r");
    ASSERT_TRUE(client_->WaitForOutput("Resuming tunnel connections", 10s)) << client_->Output();
    EXPECT_TRUE(waitLog("Activity timer expired - pausing connections", 2)) << LogFile();
    client_->Type("q");
    EXPECT_EQ(client_->Wait(5s), 0);
}

// A local server that switches protocols (a dev server's hot-reload socket) gives no answer a
// public client can use: the exchange failed, the client gets 500 at once with the reason, and
// the request's line is an error.
TEST_P(TunnelEndToEnd, SwitchingProtocolsIsAFailedExchange) {
    app_->SetHandler([](const ServerRequest&) {
        ServerResponse r;
        r.raw = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
        return r;
    });
    net::CurlRequest request;
    request.url = PublicUrl() + "/hot-reload";
    request.timeout = 10s;  // the answer comes at once, or not at all
    auto r = net::CurlPerform(request);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body,
              "Local server switched protocols (101 Switching Protocols): the tunnel carries "
              "plain HTTP requests only");
    EXPECT_TRUE(client_->WaitForOutput(" ERROR   GET /hot-reload status=500 ", 10s))
        << client_->Output();
}

// Requests come in pieces in the protobuf mode only (in the JSON mode a request is one frame of
// at most 4 MiB, and the service refuses larger ones itself).
class TunnelEndToEndPieces : public TunnelEndToEnd {};

// An upload past what a connection joins in memory is answered 413 at once, not left to the
// service's time-out, and the drop is an error line of the plain output.
TEST_P(TunnelEndToEndPieces, UploadPastTheReassemblyBoundIsAnswered413AtOnce) {
    net::CurlRequest request;
    request.method = "POST";
    request.url = PublicUrl() + "/big-upload";
    request.body = std::string(200u << 20, 'u');
    request.headers = {"Expect:", "Content-Type: application/octet-stream"};
    request.timeout = 60s;
    auto r = net::CurlPerform(request);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 413) << "not the service's 504 after its time-out";
    EXPECT_EQ(r->body,
              "Request too large: the tunnel client reassembles at most 128 MiB of request data "
              "per connection");
    EXPECT_TRUE(client_->WaitForOutput(" Request too large: POST /big-upload details=", 10s))
        << client_->Output();
    EXPECT_NE(client_->Output().find(" ERROR   Connection "), std::string::npos)
        << client_->Output();
    for (const ServerRequest& seen : app_->Requests()) {
        EXPECT_NE(seen.target, "/big-upload") << "the dropped request reached the local server";
    }
    // The connection goes on serving.
    auto after = Send("POST", "/after-upload", "small");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "small");
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelEndToEnd,
                         ::testing::Values(Mode{"protobuf", false}, Mode{"json", true}),
                         [](const auto& param) { return std::string(param.param.name); });
INSTANTIATE_TEST_SUITE_P(Modes, TunnelEndToEndPieces, ::testing::Values(Mode{"protobuf", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// What the select-graphic-rendition sequences of an output ask for.
struct Attributes {
    bool colour = false;
    bool bold = false;
    bool escape = false;  // any escape character at all
};

Attributes AttributesOf(const std::string& out) {
    Attributes a;
    a.escape = out.find('\x1b') != std::string::npos;
    for (std::size_t at = out.find("\x1b["); at != std::string::npos;
         at = out.find("\x1b[", at + 1)) {
        const std::size_t end = out.find_first_not_of("0123456789;", at + 2);
        if (end == std::string::npos || out[end] != 'm') continue;
        std::istringstream params(out.substr(at + 2, end - at - 2));
        for (std::string p; std::getline(params, p, ';');) {
            const int n = p.empty() ? 0 : std::stoi(p);
            a.bold = a.bold || n == 1;
            a.colour = a.colour || (n >= 30 && n <= 38) || (n >= 90 && n <= 97);
        }
    }
    return a;
}

// Colour on the screen follows TERM and NO_COLOR; the plain lines have none whatever the
// environment says.
TEST(TunnelEndToEndColour, FollowsTermAndNoColorAndPlainHasNone) {
    testing::TempDir home;
    LocalHttpServer app(Echo);
    g_servicePort = 0;
    const auto service = StartLocalService({}, home.path() / "service.out");
    ASSERT_NE(g_servicePort, 0);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool terminal;
        Attributes want;
    };
    const Case cases[] = {
        {"256 colours", {{"TERM", "xterm-256color"}}, true, {true, true, true}},
        {"dumb terminal",
         {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}},
         true,
         {false, false, true}},
        {"NO_COLOR keeps bold",
         {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}},
         true,
         {false, true, true}},
        {"plain",
         {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
         false,
         {false, false, false}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process::Options options;
        options.env = c.env;
        options.env["HOME"] = home.path().string();
        options.env["PELMAR_MODE"] = "local";
        options.env["PELMAR_SERVICE_ADDR"] = ServiceAddress();
        for (const char* name : {"NO_COLOR", "COLORTERM", "PROTOBUF_DISABLED"}) {
            if (!c.env.contains(name)) options.unsetEnv.push_back(name);
        }
        options.outputFile = home.path() / ("client-" + std::to_string(++run) + ".out");
        options.terminal = c.terminal;
        options.pipe = !c.terminal;
        auto client = std::make_unique<Process>(
            std::vector<std::string>{testing::BuiltBinary("tarnix").string(),
                                     std::to_string(app.port()), "demo"},
            options);
        ASSERT_TRUE(WaitForTunnel(20s)) << client->Output();
        ASSERT_EQ(Send("GET", "/colour", "").status, 200);
        ASSERT_TRUE(client->WaitForOutput("GET /colour", 10s)) << client->Output();
        client->Signal(SIGTERM);
        ASSERT_EQ(client->Wait(5s), 0);
        client.reset();
        const std::string out = testing::Run({"/bin/cat", options.outputFile.string()}).out;
        const Attributes got = AttributesOf(out);
        EXPECT_EQ(got.colour, c.want.colour) << out;
        EXPECT_EQ(got.bold, c.want.bold) << out;
        EXPECT_EQ(got.escape, c.want.escape) << out;
    }
}

// A token the service refuses: the record cannot be fetched, the user is told what to check
// and how to set up a token, and the process ends with status 1.
TEST(TunnelEndToEndAuth, RefusedTokenEndsWithStatusOneAndTheInstructions) {
    testing::TempDir home;
    g_servicePort = 0;
    const auto service = StartLocalService({"-token", "right"}, home.path() / "service.out");
    ASSERT_NE(g_servicePort, 0);

    std::filesystem::create_directories(home.path() / ".tarnix");
    { std::ofstream(home.path() / ".tarnix" / "credentials") << "wrong\n"; }
    testing::RunOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"PELMAR_MODE", "local"},
                   {"PELMAR_SERVICE_ADDR", ServiceAddress()}};
    options.timeout = 15s;
    auto withWrong =
        testing::Run({testing::BuiltBinary("tarnix").string(), "3999", "demo"}, options);
    EXPECT_EQ(withWrong.exitStatus, 1);
    EXPECT_NE(
        withWrong.out.find("❌ ERROR: Failed to fetch tunnel configuration for subdomain 'demo'"),
        std::string::npos)
        << withWrong.out;

    std::filesystem::remove(home.path() / ".tarnix" / "credentials");
    auto withNone =
        testing::Run({testing::BuiltBinary("tarnix").string(), "3999", "demo"}, options);
    EXPECT_EQ(withNone.exitStatus, 1);
    EXPECT_NE(withNone.out.find("Authentication Required"), std::string::npos) << withNone.out;
    EXPECT_NE(withNone.out.find("Failed to fetch tunnel configuration"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
