// tarnix in the local run mode with no service address given: the tunnel record, the tunnel
// endpoint and the public address are all at localhost:8080. The one end-to-end test on that fixed
// port (ctest runs it apart from anything else that takes the port); the others run their
// service on a free port and name it in PELMAR_SERVICE_ADDR.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "net/curl_client.hpp"
#include "support/files.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::Process;

TEST(DefaultServiceAddress, LocalModeFindsItsServiceAtLocalhost8080) {
    testing::TempDir home;
    testing::LocalHttpServer app([](const testing::ServerRequest& request) {
        testing::ServerResponse r;
        r.body = "served " + request.target;
        return r;
    });

    Process::Options serviceOptions;
    serviceOptions.outputFile = home.path() / "service.out";
    Process service({testing::BuiltBinary("tarnix-devserver").string(), "-port", "8080"},
                    serviceOptions);
    ASSERT_TRUE(service.WaitForOutput("listening on 127.0.0.1:8080\n", 10s)) << service.Output();

    Process::Options clientOptions;
    clientOptions.env = {
        {"HOME", home.path().string()}, {"PELMAR_MODE", "local"}, {"TERM", "dumb"}};
    clientOptions.unsetEnv = {"PELMAR_SERVICE_ADDR", "PROTOBUF_DISABLED"};
    clientOptions.outputFile = home.path() / "client.out";
    clientOptions.pipe = true;
    Process client({testing::BuiltBinary("tarnix").string(), "-connections", "1",
                    std::to_string(app.port()), "demo"},
                   clientOptions);
    ASSERT_TRUE(client.WaitForOutput(" Tunnel ready url=http://localhost:8080\n", 20s))
        << client.Output();
    EXPECT_NE(client.Output().find(" details=ws://localhost:8080/-.-/ws/connect\n"),
              std::string::npos)
        << client.Output();

    net::CurlRequest request;
    request.url = "http://127.0.0.1:8080/through";
    request.timeout = 10s;
    auto response = net::CurlPerform(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "served /through");

    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(5s), 0);
}

}  // namespace
}  // namespace tarnix
