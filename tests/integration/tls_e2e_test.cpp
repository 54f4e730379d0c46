// The tarnix binary as released (no PELMAR_MODE: the service's real names, https and wss on port
// 443) against the local tunnel service speaking TLS. The test runs in network and mount
// namespaces of its own, where loopback is the only network and a hosts file bind-mounted over
// /etc/hosts sends the service's names to 127.0.0.1. The certificates are made for the run: the
// tunnel record (over libcurl) and the tunnel connections (over Beast and OpenSSL) must be
// refused for a certificate that is not trusted or that names another host, and accepted when
// SSL_CERT_FILE names the CA that signed the service's certificate.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/build_info.hpp"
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

const std::string kBase(config::kServiceBaseDomain);
const std::string kRegion = "eu";
const std::string kApiHost = "tunnel." + kBase;
const std::string kTunnelHost = "demo." + kRegion + "." + kBase;

// Moves this thread (and what it starts from now on) into new network and mount namespaces,
// brings loopback up there and lets `names` resolve to 127.0.0.1. Empty when done, else why not.
std::string EnterPrivateNetwork(const std::vector<std::string>& names, const fs::path& hosts) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return fmt::format("unshare: {} (the test needs root)", std::strerror(errno));
    }
    // Nothing mounted here may show outside.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fmt::format("making / private: {}", std::strerror(errno));
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
                     ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    const int upErrno = errno;
    if (fd >= 0) ::close(fd);
    if (!up) return fmt::format("bringing lo up: {}", std::strerror(upErrno));
    {
        std::ofstream out(hosts);
        out << "127.0.0.1 localhost\n";
        for (const auto& name : names) out << "127.0.0.1 " << name << "\n";
    }
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return fmt::format("bind-mounting the hosts file: {}", std::strerror(errno));
    }
    return {};
}

struct KeyPair {
    fs::path cert;
    fs::path key;
};

// A P-256 key and a certificate for it, made by the openssl tool: self-signed for a CA, else
// signed by `ca` for the DNS names `names`.
KeyPair MakeCertificate(const fs::path& dir, const std::string& name, const KeyPair* ca,
                        const std::vector<std::string>& names) {
    KeyPair pair{dir / (name + ".pem"), dir / (name + ".key")};
    std::vector<std::string> argv = {"/usr/bin/openssl",
                                     "req",
                                     "-x509",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-nodes",
                                     "-keyout",
                                     pair.key.string(),
                                     "-out",
                                     pair.cert.string(),
                                     "-days",
                                     "2",
                                     "-subj",
                                     "/CN=" + name};
    if (ca == nullptr) {
        argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign"});
    } else {
        std::string san = "subjectAltName=";
        for (const auto& n : names) san += (san.back() == '=' ? "DNS:" : ",DNS:") + n;
        argv.insert(argv.end(), {"-addext", san, "-addext", "basicConstraints=critical,CA:FALSE",
                                 "-addext", "extendedKeyUsage=serverAuth", "-CA", ca->cert.string(),
                                 "-CAkey", ca->key.string()});
    }
    testing::RunOptions options;
    options.env["OPENSSL_CONF"] = "/dev/null";  // no site settings in the certificates
    const auto made = testing::Run(argv, options);
    if (made.exitStatus != 0) {
        throw std::runtime_error("openssl req for " + name + " failed: " + made.err);
    }
    return pair;
}

class TlsProduction : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        const std::string storage(config::kObjectStorageHost);
        failure_ = new std::string(
            EnterPrivateNetwork({kApiHost, kTunnelHost, storage}, dir_->path() / "hosts"));
        if (!failure_->empty()) return;
        const fs::path d = dir_->path();
        testCa_ = MakeCertificate(d, "test-ca", nullptr, {});
        otherCa_ = MakeCertificate(d, "other-ca", nullptr, {});
        const std::vector<std::string> serviceNames = {kApiHost, "*." + kRegion + "." + kBase,
                                                       storage};
        trusted_ = MakeCertificate(d, "service", &testCa_, serviceNames);
        untrusted_ = MakeCertificate(d, "service-other-ca", &otherCa_, serviceNames);
        otherHost_ = MakeCertificate(d, "elsewhere", &testCa_, {"elsewhere." + kBase});
    }

    static void TearDownTestSuite() {
        delete failure_;
        delete dir_;
    }

    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    // The service on port 443, serving `served`; a running one is stopped first.
    void StartService(const KeyPair& served) {
        if (service_) {
            service_->Signal(SIGTERM);
            ASSERT_TRUE(service_->Wait(10s).has_value());
        }
        Process::Options options;
        options.outputFile = home_.path() / fmt::format("service-{}.out", ++services_);
        service_ = std::make_unique<Process>(
            std::vector<std::string>{testing::BuiltBinary("tarnix-devserver").string(), "-port",
                                     "443", "-region", kRegion, "-tls-cert", served.cert.string(),
                                     "-tls-key", served.key.string()},
            options);
        ASSERT_TRUE(service_->WaitForOutput("listening on 127.0.0.1:443", 10s))
            << service_->Output();
    }

    // tarnix as users run it, with SSL_CERT_FILE naming the test CA when `trustTestCa`. The local
    // mode's service address is set as well: production must not heed it.
    std::unique_ptr<Process> StartClient(bool trustTestCa, std::uint16_t localPort) {
        Process::Options options;
        options.env = {{"HOME", home_.path().string()},
                       {"TERM", "dumb"},
                       {"PELMAR_SERVICE_ADDR", "127.0.0.1:9"}};
        options.unsetEnv = {"PELMAR_MODE", "PROTOBUF_DISABLED", "SSL_CERT_DIR"};
        if (trustTestCa) {
            options.env["SSL_CERT_FILE"] = testCa_.cert.string();
        } else {
            options.unsetEnv.push_back("SSL_CERT_FILE");
        }
        options.outputFile = home_.path() / fmt::format("client-{}.out", ++clients_);
        options.pipe = true;
        return std::make_unique<Process>(
            std::vector<std::string>{testing::BuiltBinary("tarnix").string(), "-connections", "1",
                                     std::to_string(localPort), "demo"},
            options);
    }

    std::string LogFile() const {
        return testing::ReadAll(home_.path() / ".tarnix/logs/tarnix-client.log");
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline std::string* failure_ = nullptr;
    static inline KeyPair testCa_, otherCa_, trusted_, untrusted_, otherHost_;

    testing::TempDir home_;
    int services_ = 0;
    int clients_ = 0;
    std::unique_ptr<Process> service_;
};

TEST_F(TlsProduction, TunnelRecordOverHttpsNeedsATrustedCertificateForItsHost) {
    struct Case {
        const char* name;
        const KeyPair& served;
        bool trustTestCa;
        std::string refusal;  // the cause in the log; empty when the record is fetched
    };
    const std::string untrusted = "SSL certificate problem: unable to get local issuer certificate";
    const std::vector<Case> cases = {
        {"signed by the CA that SSL_CERT_FILE names", trusted_, true, ""},
        {"signed by the test CA, system store only", trusted_, false, untrusted},
        {"signed by another CA", untrusted_, true, untrusted},
        {"made for another host", otherHost_, true,
         fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                     kApiHost)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartService(c.served);
        if (HasFatalFailure()) return;
        fs::remove_all(home_.path() / ".tarnix");
        auto client = StartClient(c.trustTestCa, testing::UnusedPort());
        if (c.refusal.empty()) {
            EXPECT_TRUE(client->WaitForOutput("Tunnel configuration fetched successfully", 20s))
                << client->Output();
            EXPECT_TRUE(service_->WaitForOutput("GET /-.-/api/tunnels/demo 200", 5s))
                << service_->Output();
            // Stopped once it runs: a signal in the middle of start-up is not a clean shutdown.
            EXPECT_TRUE(service_->WaitForOutput("tunnel demo: connection", 20s))
                << service_->Output();
            client->Signal(SIGTERM);
            EXPECT_EQ(client->Wait(10s), 0) << client->Output() << "\nlog:\n" << LogFile();
            continue;
        }
        EXPECT_EQ(client->Wait(20s), 1) << client->Output();
        EXPECT_NE(client->Output().find(
                      "❌ ERROR: Failed to fetch tunnel configuration for subdomain 'demo'"),
                  std::string::npos)
            << client->Output();
        // The log's lines are JSON: the quotes around the address are escaped.
        const std::string logged = fmt::format(
            R"(Failed to fetch tunnel info: GET \"https://{}/-.-/api/tunnels/demo\": {})", kApiHost,
            c.refusal);
        EXPECT_NE(LogFile().find(logged), std::string::npos) << LogFile();
        EXPECT_EQ(service_->Output().find("/-.-/api/tunnels/demo"), std::string::npos)
            << "the request went through:\n"
            << service_->Output();
    }
}

// One tarnix run, while the service comes back with one certificate after another: each dial
// of the tunnel connection meets the certificate of the moment.
TEST_F(TlsProduction, TunnelConnectionOverWssNeedsATrustedCertificateForItsHost) {
    testing::LocalHttpServer app([](const testing::ServerRequest&) {
        testing::ServerResponse r;
        r.body = "served over wss";
        return r;
    });
    struct Case {
        const char* name;
        const KeyPair& served;
        std::string refusal;  // what the screen shows for the failed dial; empty when it connects
    };
    const std::string failed = "Connection 1: Reconnection failed";
    const std::vector<Case> cases = {
        {"signed by the CA that SSL_CERT_FILE names", trusted_, ""},
        {"signed by another CA", untrusted_,
         "tls: certificate verify failed (SSL routines): unable to get local issuer certificate"},
        {"made for another host", otherHost_,
         "tls: certificate verify failed (SSL routines): hostname mismatch"},
        {"the trusted certificate again", trusted_, ""},
    };
    std::unique_ptr<Process> client;
    const testing::ScopedEnv trust("SSL_CERT_FILE", testCa_.cert.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t seen = client ? client->Output().size() : 0;
        StartService(c.served);
        if (HasFatalFailure()) return;
        if (!client) client = StartClient(true, app.port());
        if (c.refusal.empty()) {
            ASSERT_TRUE(service_->WaitForOutput("tunnel demo: connection", 20s))
                << service_->Output() << "\nclient:\n"
                << client->Output();
            net::CurlRequest request;
            request.url = fmt::format("https://{}/hello", kTunnelHost);
            request.timeout = 20s;
            auto answer = net::CurlPerform(request);
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "served over wss");
            continue;
        }
        EXPECT_TRUE(testing::WaitUntil(
            [&] {
                const std::string fresh = client->Output().substr(seen);
                const auto at = fresh.find(failed);
                return at != std::string::npos && fresh.find(c.refusal, at) != std::string::npos;
            },
            20s))
            << client->Output().substr(seen);
        EXPECT_TRUE(service_->WaitForOutput("tls handshake failed", 5s)) << service_->Output();
        EXPECT_EQ(service_->Output().find("tunnel demo: connection"), std::string::npos)
            << service_->Output();
    }
    client->Signal(SIGTERM);
    EXPECT_EQ(client->Wait(10s), 0);
}

}  // namespace
}  // namespace tarnix
