// The web console in a real browser: tarnix-devserver serves the inspect page on localhost:3000,
// tarnix runs its inspector, and headless Chromium, driven over its DevTools protocol, loads the
// page. A request that goes through the tunnel must appear as a row with its response, and the
// row's Replay button must bring a replay row.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_client.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using testing::LocalHttpServer;
using testing::Process;
using testing::ServerRequest;
using testing::ServerResponse;

// The inspector's feed accepts pages from this origin in the local run mode.
constexpr const char* kConsolePage = "http://localhost:3000/console/inspect?subdomain=demo";

// The first path that exists wins; when neither does, the result is an empty string, which the
// test turns into a failure rather than a skip.
std::string FindChromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

// Polls `done` until it holds or the time is up; its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The limit bounds the waiting, not the run time of `done`, whose own duration comes on top.
    // With a limit of 250 ms and a quick `done` that stays false, the checks fall at about 0, 100,
    // 200 and 300 ms, and one last check follows once the deadline is seen to have passed. So
    // `done` may run twice in a row and has to tolerate repeated calls. An exception from it ends
    // the wait at once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A failed transfer becomes nullopt, which lets the polling callers treat a server that is not up
// yet as "try again". Callers look at the HTTP status themselves.
std::optional<net::CurlResponse> Get(const std::string& url) {
    net::CurlRequest request;
    request.url = url;
    request.timeout = 10s;
    // Callers judge the status of the very address they asked for, not that of a page it redirects
    // to.
    request.followRedirects = false;
    auto response = net::CurlPerform(request);
    if (!response) return std::nullopt;
    return *response;
}

/// One DevTools protocol connection to a page target. Each call waits at most 10 s for its
/// answer (the socket's own time limits); events that arrive meanwhile are dropped.
class DevToolsPage {
  public:
    explicit DevToolsPage(const std::string& wsUrl) : ws_(ioc_) {
        const auto url = boost::urls::parse_uri(wsUrl);
        if (!url) throw std::runtime_error("bad DevTools address " + wsUrl);
        const std::string host(url->host()), port(url->port());
        tcp::resolver resolver(ioc_);
        asio::connect(ws_.next_layer(), resolver.resolve(host, port));
        const timeval limit{10, 0};
        const int fd = ws_.next_layer().native_handle();
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // A result arrives as one message holding the whole serialised value, and a message over
        // the limit fails the read. The limit here is 67,108,864 bytes.
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.handshake(host + ":" + port, std::string(url->path()));
    }

    // Sends one command and blocks until its answer comes. Calls run strictly one after another on
    // one socket, so at most one answer is outstanding. A protocol error is thrown with the method
    // name in front, and a failed read or write throws as well.
    json::value Call(const std::string& method, json::object params) {
        // The first call sends id 1, the next id 2, and so on. The answer repeats the id, which is
        // how the loop below recognises it.
        const auto id = ++lastId_;
        const auto text = json::serialize(
            json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
        ws_.write(asio::buffer(text));
        for (;;) {
            // A fresh buffer for each message, because a read appends to what the buffer already
            // holds and the parse below expects exactly one JSON document.
            beast::flat_buffer buffer;
            ws_.read(buffer);
            auto message = json::parse(beast::buffers_to_string(buffer.data())).as_object();
            // Events have no id, so that test comes first; at() would throw on them.
            if (!message.contains("id") || message.at("id").to_number<std::int64_t>() != id) {
                continue;
            }
            if (message.contains("error")) {
                throw std::runtime_error(method + ": " + json::serialize(message.at("error")));
            }
            return message.at("result");
        }
    }

    /// The value of a JavaScript expression in the page (JSON-serialisable values only).
    json::value Eval(const std::string& expression) {
        // returnByValue asks for the value itself as JSON instead of a handle to an object in the
        // page, and awaitPromise makes a promise settle before the answer is sent.
        auto result =
            Call("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        const auto& r = result.as_object();
        // A script that throws still yields a successful protocol answer, so Call does not notice
        // it. Without this check a broken script would look like an odd value.
        if (r.contains("exceptionDetails")) {
            throw std::runtime_error("page threw: " + json::serialize(r.at("exceptionDetails")));
        }
        const auto& value = r.at("result").as_object();
        // An expression that gives undefined comes back without a "value" key; it is reported here
        // as JSON null.
        return value.contains("value") ? value.at("value") : json::value();
    }

  private:
    // Declared before ws_, which is constructed from it and has to be destroyed first. The
    // operations used here are all blocking, so nothing runs this context.
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::int64_t lastId_ = 0;
};

// The rows of the page's list, newest first, as plain data.
constexpr const char* kRowsScript = R"js(
  [...document.querySelectorAll("#requests details.row")].map(row => ({
    id: row.dataset.id,
    replay: row.classList.contains("replay"),
    method: row.querySelector(".method").textContent,
    path: row.querySelector(".path").textContent,
    status: row.querySelector(".status").textContent,
    bodies: [...row.querySelectorAll("pre.body")].map(p => p.textContent),
    headers: row.querySelector(".detail").textContent,
  }))
)js";

// One element of the array kRowsScript returns, with the same field names. In `bodies` the
// request's body comes first and the response's second; `headers` holds the text of the whole
// detail section, not just header lines.
struct Row {
    std::string id;
    bool replay = false;
    std::string method, path, status, headers;
    std::vector<std::string> bodies;
};

// Takes a new snapshot of the list at each call. A missing key or a value of another type throws,
// so a change to the objects built in kRowsScript has to be made here too. An empty list gives an
// empty vector.
std::vector<Row> Rows(DevToolsPage& page) {
    std::vector<Row> rows;
    const auto found = page.Eval(kRowsScript);
    for (const auto& v : found.as_array()) {
        const auto& o = v.as_object();
        Row r;
        r.id = json::value_to<std::string>(o.at("id"));
        r.replay = o.at("replay").as_bool();
        r.method = json::value_to<std::string>(o.at("method"));
        r.path = json::value_to<std::string>(o.at("path"));
        r.status = json::value_to<std::string>(o.at("status"));
        r.headers = json::value_to<std::string>(o.at("headers"));
        for (const auto& b : o.at("bodies").as_array()) {
            r.bodies.push_back(json::value_to<std::string>(b));
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// Markup in the answer: the page must show it as text, never build elements from it.
constexpr const char* kAnswer = "<b id=\"injected\">hello from the app</b>";

// Gives every request the same answer, readiness probes included. The text/html type makes the
// body something a browser would normally render, which gives the later markup check its point.
ServerResponse App(const ServerRequest&) {
    ServerResponse r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    r.body = kAnswer;
    return r;
}

// The processes start in order of dependence: local server, tunnel service, client, browser. Each
// stage waits for a visible sign of readiness before the next one uses it. Locals are destroyed in
// reverse order, so the temporary directory outlives the processes that write their output and
// profile into it.
TEST(ConsoleInBrowser, RequestRowAppearsAndReplayBringsAReplayRow) {
    const auto chromium = FindChromium();
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/install-deps adds it)";
    testing::TempDir home;
    LocalHttpServer app(App);
    const auto inspectPort = testing::UnusedPort();

    auto output = [&](const char* name) {
        Process::Options options;
        options.outputFile = home.path() / name;
        return options;
    };
    // No -inspect-secret: the page has to learn the generated one from the devserver.
    // The tunnel service on a free port; its web console on 3000, the origin the feed accepts.
    Process service({testing::BuiltBinary("tarnix-devserver").string(), "-port", "0", "-inspect",
                     "-inspect-port", std::to_string(inspectPort), "-console-port", "3000"},
                    output("service.out"));
    // The console port is fixed because kConsolePage names it, so 3000 has to be free on the
    // machine. The tunnel port was requested as 0 and is known only from the service's output,
    // which is read after this wait.
    ASSERT_TRUE(service.WaitForOutput("console listening on 127.0.0.1:3000", 10s))
        << service.Output();
    const std::uint16_t servicePort = testing::ListeningPort(service.Output());
    ASSERT_NE(servicePort, 0) << service.Output();
    const std::string serviceAddress = "127.0.0.1:" + std::to_string(servicePort);
    const std::string publicUrl = "http://" + serviceAddress;

    Process::Options clientOptions = output("client.out");
    clientOptions.env = {{"HOME", home.path().string()},
                         {"PELMAR_MODE", "local"},
                         {"PELMAR_SERVICE_ADDR", serviceAddress},
                         {"TERM", "dumb"}};
    // Keeps a value set in the shell that runs the tests from reaching the client.
    clientOptions.unsetEnv.push_back("PROTOBUF_DISABLED");
    clientOptions.pipe = true;
    // The name "demo" has to match the subdomain in kConsolePage, or the page would ask for a
    // different tunnel.
    Process client({testing::BuiltBinary("tarnix").string(), std::to_string(app.port()), "demo"},
                   clientOptions);
    // No answer, a 502 or a 504 counts as not ready; any other status ends the wait.
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto r = Get(publicUrl + "/__ready");
            return r && r->status != 502 && r->status != 504;
        },
        20s))
        << client.Output();
    // Probes sent while waiting may have reached the local server, and their number varies with
    // timing. The count is kept so the final check can allow for them.
    const auto warmUp = app.Requests().size();

    // Loopback only: every other host name fails to resolve, and the background services that
    // would call out are off.
    const auto profile = home.path() / "chromium";
    // HOME and the profile both lie in the temporary directory, so the run starts without earlier
    // browser state and a port file found there can only come from this browser.
    Process::Options browserOptions = output("chromium.out");
    browserOptions.env = {{"HOME", home.path().string()}};
    Process browser({chromium,
                     "--headless",
                     "--no-sandbox",
                     "--disable-gpu",
                     "--disable-dev-shm-usage",
                     "--no-first-run",
                     "--no-default-browser-check",
                     "--disable-extensions",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--disable-default-apps",
                     "--no-pings",
                     "--disable-domain-reliability",
                     "--disable-breakpad",
                     "--disable-crash-reporter",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                     "--remote-debugging-address=127.0.0.1",
                     "--remote-debugging-port=0",
                     "--user-data-dir=" + profile.string(),
                     kConsolePage},
                    browserOptions);

    // Chromium writes its DevTools port into the profile once it listens.
    std::string devtoolsPort;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Until the file exists cat exits with an error, and the wait goes on. The port is the
            // first line of the file; requiring the newline avoids taking a half-written number,
            // such as "92" for "9222".
            auto r = testing::Run({"/bin/cat", (profile / "DevToolsActivePort").string()});
            if (r.exitStatus != 0 || r.out.find('\n') == std::string::npos) return false;
            devtoolsPort = r.out.substr(0, r.out.find('\n'));
            return !devtoolsPort.empty();
        },
        30s))
        << browser.Output();
    std::string pageSocket;
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto r = Get("http://127.0.0.1:" + devtoolsPort + "/json/list");
            if (!r || r->status != 200) return false;
            const auto targets = json::parse(r->body);
            for (const auto& target : targets.as_array()) {
                const auto& t = target.as_object();
                // The browser can list other targets besides the page. The socket address is
                // tested with contains() before it is read further down, and the prefix comparison
                // leaves the query string out of account.
                if (t.at("type") == "page" && t.contains("webSocketDebuggerUrl") &&
                    json::value_to<std::string>(t.at("url"))
                        .starts_with("http://localhost:3000/console/inspect")) {
                    pageSocket = json::value_to<std::string>(t.at("webSocketDebuggerUrl"));
                    return true;
                }
            }
            return false;
        },
        20s))
        << browser.Output();
    DevToolsPage page(pageSocket);

    // The public request goes out only after the feed is open, so the test does not depend on
    // whether the page shows records from before it connected.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // While the page is still loading the element may be missing. The optional access
            // turns that into an empty string; a plain access would throw in the page, and Eval
            // would end the test instead of trying again.
            return page.Eval("document.getElementById('state')?.dataset.state ?? ''") == "open";
        },
        30s))
        << "the page did not reach the feed: "
        << page.Eval("document.getElementById('state').textContent") << "\nclient:\n"
        << client.Output();

    // The query and the header mark this request, so that both can be recognised in the row and
    // again in the replay.
    net::CurlRequest publicRequest;
    publicRequest.url = publicUrl + "/watch/me?x=1";
    publicRequest.headers = {"X-Console-Test: first"};
    publicRequest.timeout = 20s;
    auto answer = net::CurlPerform(publicRequest);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, kAnswer);

    std::vector<Row> rows;
    ASSERT_TRUE(WaitUntil(
        [&] {
            rows = Rows(page);
            // A row may show up before its response does, so the status is part of the condition.
            // The exact count also requires that the readiness probes left no row: with two rows
            // the wait would time out.
            return rows.size() == 1 && rows[0].status == "200";
        },
        20s))
        << "rows: " << rows.size();
    // A copy, because the replay wait below assigns `rows` anew and a reference into it would
    // dangle.
    const Row forwarded = rows[0];
    EXPECT_FALSE(forwarded.replay);
    EXPECT_EQ(forwarded.method, "GET");
    EXPECT_EQ(forwarded.path, "/watch/me?x=1");
    ASSERT_EQ(forwarded.bodies.size(), 2u) << "request and response sections";
    EXPECT_EQ(forwarded.bodies[1], kAnswer) << "the response body, as text";
    EXPECT_NE(forwarded.headers.find("X-Console-Test"), std::string::npos);
    // The answer's markup carries the id "injected", so an element with that id would exist if the
    // page had inserted the body as HTML.
    EXPECT_EQ(page.Eval("document.getElementById('injected') === null"), true)
        << "record data was parsed as markup";

    // The script reports false for a missing or disabled button, so a click that could do nothing
    // fails here rather than as a timeout later. The click returns at once; the replay row arrives
    // afterwards.
    EXPECT_EQ(page.Eval(R"js(
        (() => {
          const button = document.querySelector("#requests details.row .replay-button");
          if (!button || button.disabled) return false;
          button.click();
          return true;
        })()
    )js"),
              true);
    ASSERT_TRUE(WaitUntil(
        [&] {
            rows = Rows(page);
            // The list is newest first, so the replay has to be at index 0 and the forwarded row
            // moves to index 1. Checking the size first keeps the indexing valid.
            return rows.size() == 2 && rows[0].replay && rows[0].status == "200";
        },
        20s))
        << "rows: " << rows.size()
        << ", notice: " << page.Eval("document.getElementById('notice').textContent");
    EXPECT_TRUE(rows[0].id.starts_with("replay-")) << rows[0].id;
    EXPECT_EQ(rows[0].method, "GET");
    EXPECT_EQ(rows[0].path, "/watch/me?x=1");
    ASSERT_EQ(rows[0].bodies.size(), 2u);
    EXPECT_EQ(rows[0].bodies[1], kAnswer);
    EXPECT_EQ(rows[1].id, forwarded.id) << "the forwarded row stays";

    // The replay reached the local server straight from tarnix, with the request's own header.
    const auto seen = app.Requests();
    // Exactly two requests came after the warm-up: the forwarded one and its replay. With 3 probes
    // counted earlier, 5 are expected, and the last of them is the replay.
    ASSERT_EQ(seen.size(), warmUp + 2);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, "/watch/me?x=1");
    EXPECT_EQ(seen.back().Header("X-Console-Test"), "first");

    // Processes stop in the reverse of their start order, so the client is not still running when
    // its service goes away. The browser only has to exit in time, whatever its code; client and
    // service must exit with 0, and a wait that times out fails the comparison too.
    browser.Signal(SIGTERM);
    EXPECT_TRUE(browser.Wait(10s).has_value());
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(5s), 0);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5s), 0);
}

}  // namespace
}  // namespace tarnix
