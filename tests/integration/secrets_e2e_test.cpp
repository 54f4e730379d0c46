// No secret in the clear: a user stores a token with -auth and runs a tunnel protected by Basic
// credentials, on a terminal and with plain output, through a few requests. Neither the token nor
// the Basic password may appear in the log, on the screen, in the plain output or in the service's
// output; the one place the token is kept is its own credentials file, private to the user.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "net/curl_client.hpp"
#include "support/files.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;

constexpr const char* kToken = "tok-5c1e9a77f2d04b38";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pw-91d3e6b2c7a8";

// The port of the test's local service, a free one.
std::uint16_t g_servicePort = 0;

std::string ServiceAddress() { return "127.0.0.1:" + std::to_string(g_servicePort); }

long Send(const std::string& method, const std::string& path, const std::string& body = {}) {
    net::CurlRequest request;
    request.method = method;
    request.url = "http://" + ServiceAddress() + path;
    request.body = body;
    request.headers = {"Expect:"};
    request.timeout = 10s;
    auto response = net::CurlPerform(request);
    return response ? response->status : 0;
}

class SecretsEndToEnd : public ::testing::Test {
  protected:
    Process::Options ClientOptions(const std::string& output, bool terminal) const {
        Process::Options options;
        options.env = {{"HOME", home_.path().string()},
                       {"PELMAR_MODE", "local"},
                       {"PELMAR_SERVICE_ADDR", ServiceAddress()},
                       {"TERM", "dumb"}};
        options.unsetEnv.push_back("PROTOBUF_DISABLED");
        options.outputFile = home_.path() / output;
        options.terminal = terminal;
        options.pipe = !terminal;
        options.columns = 160;
        return options;
    }

    // One run of the tunnel through a few requests, ended as a user ends it.
    void RunTunnel(const std::string& output, bool terminal) {
        SCOPED_TRACE(output);
        Process client(
            {testing::BuiltBinary("tarnix").string(), std::to_string(app_.port()), "demo"},
            ClientOptions(output, terminal));
        ASSERT_TRUE(testing::WaitUntil(
            [] {
                const long status = Send("GET", "/__ready");
                return status != 0 && status != 502 && status != 504;
            },
            20s))
            << client.Output();
        EXPECT_EQ(Send("GET", "/page?q=1"), 200);
        EXPECT_EQ(Send("POST", "/form", "name=value"), 200);
        EXPECT_EQ(Send("PUT", "/upload", std::string(300000, 'u')), 200);
        client.Signal(SIGTERM);
        EXPECT_EQ(client.Wait(5s), 0);
    }

    testing::TempDir home_;
    testing::LocalHttpServer app_;
};

TEST_F(SecretsEndToEnd, TokenAndBasicPasswordStayOutOfEveryOutput) {
    Process::Options serviceOptions;
    serviceOptions.outputFile = home_.path() / "service.out";
    Process service(
        {testing::BuiltBinary("tarnix-devserver").string(), "-port", "0", "-token", kToken,
         "-auth-type", "Basic", "-basic-user", kUser, "-basic-password", kPassword},
        serviceOptions);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return (g_servicePort = testing::ListeningPort(service.Output())) != 0; }, 10s))
        << service.Output();

    // The token goes in at the prompt, as a user types it.
    {
        Process auth({testing::BuiltBinary("tarnix").string(), "-auth"},
                     ClientOptions("auth.out", true));
        ASSERT_TRUE(auth.WaitForOutput("Authorization Token: ", 10s)) << auth.Output();
        auth.Type(std::string(kToken) + "\r");
        EXPECT_EQ(auth.Wait(10s), 0) << auth.Output();
    }
    const fs::path dir = home_.path() / ".tarnix";
    EXPECT_EQ(testing::ModeOf(dir), 0700u);
    EXPECT_EQ(testing::ModeOf(dir / "credentials"), 0600u);
    EXPECT_EQ(testing::ReadAll(dir / "credentials").find(kToken), 0u);

    RunTunnel("screen.out", true);
    RunTunnel("plain.out", false);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5s), 0);

    // The runs did use the token (the service refuses the tunnel without it) and did serve.
    std::size_t served = 0;
    for (const auto& request : app_.Requests()) served += request.target != "/__ready" ? 1 : 0;
    ASSERT_EQ(served, 6u);
    std::vector<fs::path> outputs = {home_.path() / "auth.out", home_.path() / "screen.out",
                                     home_.path() / "plain.out", home_.path() / "service.out"};
    for (const auto& entry : fs::recursive_directory_iterator(dir / "logs")) {
        if (entry.is_regular_file()) outputs.push_back(entry.path());
    }
    const std::string log = testing::ReadAll(dir / "logs" / "tarnix-client.log");
    EXPECT_NE(log.find("with Bearer token authentication"), std::string::npos);
    for (const auto& path : outputs) {
        const std::string text = testing::ReadAll(path);
        EXPECT_FALSE(text.empty()) << path;
        EXPECT_EQ(text.find(kToken), std::string::npos) << "token in " << path;
        EXPECT_EQ(text.find(kPassword), std::string::npos) << "Basic password in " << path;
    }
}

}  // namespace
}  // namespace tarnix
