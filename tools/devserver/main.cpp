// tarnix-devserver: a local stand-in for the hosted tunnel service, for the client's local run
// mode, the tests and the benchmarks.

#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/flags.hpp"
#include "console.hpp"
#include "line_log.hpp"
#include "server.hpp"

namespace {

using tarnix::devserver::Options;

// Raw values as given on the command line. Numbers stay 64 bits wide until main has checked their
// range.
struct Flags {
    std::int64_t port = 0;
    std::string region;
    std::string moveRegion;
    std::string authType;
    std::string token;
    bool inspect = false;
    std::int64_t inspectPort = 0;
    std::string inspectSecret;
    std::int64_t consolePort = 0;
    bool json = false;
    std::string basicUser;
    std::string basicPassword;
    std::int64_t responseTimeout = 0;
    std::string updateDir;
    std::string tlsCert;
    std::string tlsKey;
};

// Returns 2 for main to pass on, apart from the 1 used for failures at startup.
int UsageError(const tarnix::config::FlagSet& flags, const std::string& program,
               const std::string& error) {
    fmt::print(stderr, "{}\n{}", error, flags.Usage(program));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe or socket would otherwise end the process; ignored, the write fails
    // with EPIPE, and LineLog::Flush drops the text.
    std::signal(SIGPIPE, SIG_IGN);
    // Bodies of many MiB come and go all the time; without this every one is a fresh mapping
    // (or heap memory given back and taken again), and the page faults cost more than the
    // copies. The server keeps what it once needed instead.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    const std::string program = argc > 0 ? argv[0] : "tarnix-devserver";

    Flags f;
    tarnix::config::FlagSet flags;
    // The flags are given the addresses of f's fields, so f has to stay alive and in place until
    // Parse is done.
    flags.Int64Var(&f.port, "port", 8080, "Port to listen on at 127.0.0.1 (0 picks a free port)");
    flags.StringVar(&f.region, "region", "local", "Region named by the tunnel record and pongs");
    flags.StringVar(&f.moveRegion, "move-region", "",
                    "Once, right after a tunnel is created, send a pong naming this region");
    flags.StringVar(&f.authType, "auth-type", "None",
                    "Authentication type of the tunnel record (None, Basic, ApiKey)");
    flags.StringVar(&f.token, "token", "",
                    "Bearer token that the API and the tunnel endpoint require (none when empty)");
    flags.BoolVar(&f.inspect, "inspect", false, "Enable the inspector in the tunnel record");
    flags.Int64Var(&f.inspectPort, "inspect-port", 0,
                   "Inspector port of the tunnel record (0 leaves the client's default)");
    flags.StringVar(&f.inspectSecret, "inspect-secret", "",
                    "Inspector secret of the tunnel record (a random one when empty)");
    flags.Int64Var(&f.consolePort, "console-port", 3000,
                   "With -inspect, port of the web console at 127.0.0.1 (0 picks a free port)");
    flags.BoolVar(&f.json, "json", false,
                  "Forward requests as JSON text frames (for clients with PROTOBUF_DISABLED=true)");
    flags.StringVar(&f.basicUser, "basic-user", "", "Basic auth user name of the tunnel record");
    flags.StringVar(&f.basicPassword, "basic-password", "",
                    "Basic auth password of the tunnel record");
    flags.Int64Var(&f.responseTimeout, "response-timeout", 30,
                   "Seconds a public request waits for the tunnel before it gets 504");
    flags.StringVar(&f.updateDir, "update-dir", "",
                    "Serve update downloads /v0/b/<bucket>/o/<escaped path>?alt=media from "
                    "this directory");
    flags.StringVar(&f.tlsCert, "tls-cert", "",
                    "With -tls-key, serve everything over TLS with this PEM certificate chain");
    flags.StringVar(&f.tlsKey, "tls-key", "",
                    "With -tls-cert, the PEM private key of the certificate");

    // With argc 0 both ends are argv, which gives an empty list; skipping the program name
    // unconditionally would start past the end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = flags.Parse(args);
    using Outcome = tarnix::config::FlagSet::Outcome;
    if (parsed.outcome == Outcome::Help) {
        fmt::print(stderr, "{}", flags.Usage(program));
        return 0;
    }
    if (parsed.outcome == Outcome::Error) return UsageError(flags, program, parsed.error);
    // No positional arguments exist, so a stray word stops the program instead of being ignored.
    if (!parsed.args.empty()) {
        return UsageError(flags, program, fmt::format("unexpected argument: {}", parsed.args[0]));
    }
    // Has to precede the cast to 16 bits below, where 70000 would silently become 4464. 0 is
    // allowed and asks for a free port.
    if (f.port < 0 || f.port > 65535) {
        return UsageError(flags, program, fmt::format("invalid port {}: not in 0-65535", f.port));
    }
    if (f.consolePort < 0 || f.consolePort > 65535) {
        return UsageError(flags, program,
                          fmt::format("invalid console port {}: not in 0-65535", f.consolePort));
    }
    if (f.responseTimeout < 1) {
        return UsageError(
            flags, program,
            fmt::format("invalid response timeout {}: at least 1 second", f.responseTimeout));
    }

    // True when exactly one is set. Both empty means no TLS, both set means TLS.
    if (f.tlsCert.empty() != f.tlsKey.empty()) {
        return UsageError(flags, program, "-tls-cert and -tls-key go together");
    }

    Options options;
    options.port = static_cast<std::uint16_t>(f.port);
    options.region = f.region;
    options.moveRegion = f.moveRegion;
    options.authType = f.authType;
    options.token = f.token;
    options.inspect = f.inspect;
    // 0 goes on as 0; RouteConsole turns it into 4000 when it answers the page.
    options.inspectPort = f.inspectPort;
    // A built-in secret would let any local page that knows it read every tunnel's traffic.
    options.inspectSecret = f.inspect && f.inspectSecret.empty()
                                ? tarnix::devserver::RandomInspectSecret()
                                : f.inspectSecret;
    options.json = f.json;
    options.basicUser = f.basicUser;
    options.basicPassword = f.basicPassword;
    options.responseTimeout = std::chrono::seconds(f.responseTimeout);
    options.updateDir = f.updateDir;
    options.tlsCert = f.tlsCert;
    options.tlsKey = f.tlsKey;

    // The hint 1 promises that a single thread runs the loop, as LineLog and ConsoleServer
    // require. Order matters here: locals are destroyed in reverse, so log outlives server and
    // console, which refer to it, and ioc outlives all three.
    boost::asio::io_context ioc(1);
    tarnix::devserver::LineLog log(ioc.get_executor());
    tarnix::devserver::Server server(ioc, options, log);
    // Done before Listen, so a certificate that cannot be loaded ends the program before the port
    // is opened.
    if (auto loaded = server.LoadTls(); !loaded) {
        fmt::print(stderr, "tarnix-devserver: {}\n", loaded.error().message());
        return 1;
    }
    if (auto ec = server.Listen()) {
        fmt::print(stderr, "tarnix-devserver: cannot listen on 127.0.0.1:{}: {}\n", f.port,
                   ec.message());
        return 1;
    }
    // Null means that no console runs; the start and the shutdown below both test it.
    std::unique_ptr<tarnix::devserver::ConsoleServer> console;
    if (options.inspect) {
        // Built from options, not f, so the page gets the same secret, random or given, as the
        // server.
        console = std::make_unique<tarnix::devserver::ConsoleServer>(
            ioc,
            tarnix::devserver::InspectSettings{true, options.inspectPort, options.inspectSecret},
            log);
        // The tunnel service is useful without its console: a taken port only costs the page.
        if (auto ec = console->Listen(static_cast<std::uint16_t>(f.consolePort))) {
            fmt::print(stderr,
                       "tarnix-devserver: console not started: cannot listen on 127.0.0.1:{}: {}\n",
                       f.consolePort, ec.message());
            console.reset();
        }
    }
    // Port() rather than f.port: with -port 0 only the former is the port really bound.
    log.Linef("listening on 127.0.0.1:{}", server.Port());
    log.Linef("mode {}, region {}{}{}", options.json ? "json" : "protobuf", options.region,
              options.token.empty() ? "" : ", token required",
              options.tlsCert.empty() ? "" : ", TLS");
    if (console) {
        log.Linef(
            "console listening on 127.0.0.1:{}: "
            "http://localhost:{}/console/inspect?subdomain=<name>",
            console->Port(), console->Port());
        console->Start();
    }
    // The log's timer cannot fire until ioc.run, so the lines are written now for whoever waits
    // for them. The sockets named there already listen, so a client may connect at once and is
    // queued until accepting starts.
    log.Flush();
    server.Start();

    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Captures by reference hold because the loop runs only inside main, while these locals exist.
    // The wait is for one signal and is not renewed.
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        log.Linef("signal {}: shutting down", signal);
        // Stop closes every socket at once; nothing is left worth running the loop for.
        server.Stop();
        if (console) console->Stop();
        // Makes run return without working through the completions that the closes queued; this is
        // what ends main.
        ioc.stop();
    });
    ioc.run();
    // The loop is over, so the timer that would write the shutdown line no longer fires.
    log.Flush();
    return 0;
}
