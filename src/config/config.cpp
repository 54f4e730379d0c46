/*
 * Turns the command line, a few environment values and the clock into a run configuration or an
 * orderly end of the process. ReadStartupInputs collects the outside values and DecideStartup
 * works on them without printing, logging or exiting: it records texts, status and warnings in a
 * StartupDecision. NewConfig then carries that decision out. Inside DecideStartup the order
 * matters: flags come first, positional arguments fill what they left open, defaults follow, and
 * the local mode's overrides come last.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "config/build_info.hpp"
#include "config/flags.hpp"
#include "config/ping_interval.hpp"
#include "log/log.hpp"

namespace tarnix::config {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultLocalPort = 3000;
constexpr std::int64_t kMaxConnections = 4;
// What the local run mode accepts for the ping interval; the default is the longest.
constexpr std::int64_t kMinPingIntervalMs = 10;
constexpr std::int64_t kMaxPingIntervalMs = 30000;

// A decimal integer as scanf's "%d" reads it: leading blanks and a sign allowed, anything after
// the digits ignored. No digits or a value beyond 64 bits is no number.
bool ScanDecimal(std::string_view s, std::int64_t& value) {
    std::size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::uint64_t n = 0;
    // A negative number may reach one further than a positive one: 2^63 is the magnitude of the
    // smallest 64-bit value.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        auto d = static_cast<std::uint64_t>(s[i] - '0');
        // Tested before multiplying, so `n` cannot wrap. With the positive limit
        // 9223372036854775807, n = 922337203685477580 may still take the digit 7 but not 8; the
        // negative limit allows the 8.
        if (n > (limit - d) / 10) return false;
        n = n * 10 + d;
    }
    if (digits == 0) return false;
    if (negative) {
        // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
        value = n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(n);
    } else {
        value = static_cast<std::int64_t>(n);
    }
    return true;
}

// "host:port" with a plain host name or address, or a bracketed IPv6 address, and a port from
// 1 to 65535. Nothing that could change the meaning of the addresses built around it (a path,
// credentials, blanks) gets through.
bool IsHostAndPort(std::string_view value) {
    // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". An IPv6
    // address without brackets keeps colons in its host part and is refused by the plain-name
    // check below.
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view host = value.substr(0, colon);
    const std::string_view port = value.substr(colon + 1);
    auto isAlnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (host.front() == '[') {
        // Fewer than three characters would be "[]" or a lone bracket, with no address inside.
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!isAlnum(c) && c != ':' && c != '.' && c != '%') return false;
        }
    } else {
        for (char c : host) {
            if (!isAlnum(c) && c != '.' && c != '-') return false;
        }
    }
    int number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars skips no blanks and takes no plus sign, and `end` must reach the end of the text,
    // so "80x", "+80" and an empty port are all refused. A number too large for int fails through
    // `ec`.
    return ec == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
}

std::string MissingSubdomainText() {
    return fmt::format(
        "\033[31mError: Subdomain is required.\033[0m\n"
        "\033[33mUsage:\033[0m\n"
        "  {0} \033[36m<port> <subdomain>\033[0m\n"
        "  \033[90mor\033[0m\n"
        "  {0} \033[36m-port <port> -subdomain <subdomain>\033[0m\n",
        kProgramName);
}

}  // namespace

bool IsLocalModeValue(std::string_view mode) { return mode == "local"; }

ServiceAddressChoice LocalServiceAddress(std::string_view value) {
    ServiceAddressChoice chosen;
    // An empty value means the variable is unset, so the default stands without a warning.
    if (value.empty()) return chosen;
    if (IsHostAndPort(value)) {
        chosen.address = std::string(value);
    } else {
        // The {:?} format quotes and escapes the value, so control characters in it cannot disturb
        // the log line.
        chosen.warning = fmt::format(
            "Ignoring PELMAR_SERVICE_ADDR={:?}: not a host:port with a port from 1 to 65535",
            value);
    }
    return chosen;
}

PingIntervalChoice LocalPingInterval(std::string_view value) {
    PingIntervalChoice chosen;
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole text must be the number and lie within the limits: "10" and "30000" pass, while
    // "9", "30001" and "15s" keep the default interval with a warning. An empty value also fails
    // here, but silently.
    if (ec == std::errc() && end == value.data() + value.size() && ms >= kMinPingIntervalMs &&
        ms <= kMaxPingIntervalMs) {
        chosen.interval = std::chrono::milliseconds(ms);
    } else if (!value.empty()) {
        chosen.warning = fmt::format(
            "Ignoring PELMAR_PING_INTERVAL_MS={:?}: not a whole number of milliseconds from {} to "
            "{}",
            value, kMinPingIntervalMs, kMaxPingIntervalMs);
    }
    return chosen;
}

StartupDecision DecideStartup(const std::vector<std::string>& argv, const StartupInputs& inputs) {
    StartupDecision d;
    Config& cfg = d.config;
    std::int64_t sessionMinutes = 0;

    // Each registration stores a pointer into `cfg` or to `sessionMinutes` and writes the default
    // there at once, so both must stay in place until Parse has returned.
    FlagSet flags;
    flags.StringVar(&cfg.Subdomain, "subdomain", "", "Subdomain to use for tunnel");
    flags.Int64Var(&cfg.LocalPort, "port", 0, "Local port to tunnel");
    flags.StringVar(&cfg.ClientID, "client-id", "", "Client ID (auto-generated if not provided)");
    flags.Int64Var(&cfg.Connections, "connections", 2,
                   "Number of parallel connections (1-4, default: 2)");
    flags.Int64Var(&sessionMinutes, "session-timeout", 60,
                   "Session timeout in minutes before pausing (default: 60)");
    flags.BoolVar(&cfg.UseAuth, "auth", false, "Prompt for authentication credentials");
    flags.BoolVar(&cfg.ShowVersion, "version", false, "Show version information");

    const std::string program = argv.empty() ? std::string(kProgramName) : argv.front();
    std::vector<std::string> args;
    if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

    auto parsed = flags.Parse(args);
    if (parsed.outcome == FlagSet::Outcome::Help) {
        d.action = StartupDecision::Action::Exit;
        d.status = 0;
        // Requested help goes to standard error like the listing after a flag error; only the
        // status, 0 or 2, tells them apart.
        d.err = flags.Usage(program);
        return d;
    }
    if (parsed.outcome == FlagSet::Outcome::Error) {
        d.action = StartupDecision::Action::Exit;
        d.status = 2;
        d.err = parsed.error + "\n" + flags.Usage(program);
        return d;
    }
    const auto& positional = parsed.args;

    // Minutes to nanoseconds; a count beyond the duration's range saturates instead of wrapping.
    constexpr std::int64_t kMaxMinutes = std::numeric_limits<std::int64_t>::max() / 60'000'000'000;
    // The limit is 153722867 minutes: that count still converts, and 153722868 becomes
    // Duration::max().
    if (sessionMinutes > kMaxMinutes) {
        cfg.SessionTimeout = Duration::max();
    } else if (sessionMinutes < -kMaxMinutes) {
        cfg.SessionTimeout = Duration::min();
    } else {
        cfg.SessionTimeout = std::chrono::minutes(sessionMinutes);
    }

    // A port flag wins over the first positional argument; "-port 0" counts as not given. Because
    // ScanDecimal ignores what follows the digits, "8080x" gives 8080, while "abc" or "0" leaves
    // the port to the default below.
    if (!positional.empty() && cfg.LocalPort == 0) {
        std::int64_t port = 0;
        if (ScanDecimal(positional[0], port) && port > 0) cfg.LocalPort = port;
    }
    // The subdomain is the second positional argument even when a flag already supplied the port.
    if (positional.size() >= 2 && cfg.Subdomain.empty()) cfg.Subdomain = positional[1];
    if (cfg.LocalPort == 0) cfg.LocalPort = kDefaultLocalPort;

    // Signing in or showing the version needs no subdomain. This comes before the connection
    // checks, so a missing subdomain is reported first when both are wrong.
    if (cfg.Subdomain.empty() && !cfg.UseAuth && !cfg.ShowVersion) {
        d.action = StartupDecision::Action::Exit;
        d.status = 1;
        d.out = MissingSubdomainText();
        return d;
    }

    // The time comes from `inputs` rather than the clock, which keeps the result repeatable:
    // 1700000000 gives "client-1700000000".
    if (cfg.ClientID.empty()) cfg.ClientID = fmt::format("client-{}", inputs.nowUnixSeconds);

    // Too few connections end the start, too many are only reduced: 0 is fatal, 9 runs as 4 with a
    // warning.
    if (cfg.Connections < 1) {
        d.action = StartupDecision::Action::Fatal;
        d.status = 1;
        d.fatalLog = "Connections must be at least 1";
        return d;
    }
    if (cfg.Connections > kMaxConnections) {
        d.warnings.push_back(
            fmt::format("Maximum {0} connections allowed, setting to {0}", kMaxConnections));
        cfg.Connections = kMaxConnections;
    }

    cfg.PingInterval = 30s;
    cfg.HTTPTimeout = 30s;
    cfg.ReconnectDelay = 5s;
    // Only the exact text "true" counts; "1" and "TRUE" leave protobuf on.
    cfg.ProtobufDisabled = inputs.protobufDisabledEnv == "true";
    cfg.Service.Local = inputs.localMode;
    // Outside the local mode both environment values are ignored without a warning, and the 30 s
    // ping interval set above stands.
    if (inputs.localMode) {
        auto chosen = LocalPingInterval(inputs.pingIntervalEnv);
        cfg.PingInterval = chosen.interval;
        if (!chosen.warning.empty()) d.warnings.push_back(std::move(chosen.warning));
        auto address = LocalServiceAddress(inputs.serviceAddressEnv);
        cfg.Service.Address = std::move(address.address);
        if (!address.warning.empty()) d.warnings.push_back(std::move(address.warning));
    }
    return d;
}

StartupInputs ReadStartupInputs() {
    auto env = [](const char* name) {
        // getenv returns null for an unset variable, from which a std::string must not be built;
        // unset and empty therefore look the same from here on.
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    StartupInputs inputs;
    inputs.protobufDisabledEnv = env("PROTOBUF_DISABLED");
    inputs.nowUnixSeconds = static_cast<std::int64_t>(std::time(nullptr));
    inputs.localMode = IsLocalModeValue(env("PELMAR_MODE"));
    inputs.pingIntervalEnv = env("PELMAR_PING_INTERVAL_MS");
    inputs.serviceAddressEnv = env("PELMAR_SERVICE_ADDR");
    return inputs;
}

Config NewConfig(const std::vector<std::string>& argv, const StartupInputs& inputs) {
    StartupDecision d = DecideStartup(argv, inputs);
    switch (d.action) {
        case StartupDecision::Action::Run:
            break;
        case StartupDecision::Action::Fatal:
            // Were this call to return, control would run on into the Exit case, which ends with
            // the same status 1.
            log::Fatalf("{}", d.fatalLog);
        case StartupDecision::Action::Exit:
            std::fwrite(d.out.data(), 1, d.out.size(), stdout);
            std::fwrite(d.err.data(), 1, d.err.size(), stderr);
            std::fflush(nullptr);
            log::Flush();
            std::exit(d.status);
    }
    // Reached for Action::Run only, so warnings gathered before a fatal or exit decision are not
    // logged.
    for (const auto& w : d.warnings) log::Warnf("{}", w);
    // A member of a local object is not moved implicitly; without std::move the configuration
    // would be copied.
    return std::move(d.config);
}

}  // namespace tarnix::config
