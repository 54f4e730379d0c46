// The command line: the flag parser and the start-up decision built on it. Arguments come from
// whoever starts the program (scripts, service files), so odd ones must give an error line and
// status 2, never a crash. Numbers read back what they were given, and quoted values show what
// was typed without acting on the terminal.
//
// Input: the arguments after the program path, separated by NUL bytes.

#include "config/flags.hpp"

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "config/config.hpp"
#include "protocol/encoding.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {

void Flags(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> argv{"tarnix"};
    const std::string_view input = AsText(data, size);
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        argv.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        std::int64_t value = 0;
        config::NumberError error{};
        if (config::ParseInt64(arg, value, error)) {
            std::int64_t again = 0;
            Check(config::ParseInt64(std::to_string(value), again, error) && again == value,
                  "a number does not read back: " + arg);
        }
        const std::string quoted = config::Quote(arg);
        Check(base::IsValidUtf8(quoted), "quoted text is not UTF-8");
        for (const char c : quoted) {
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                  "quoted text holds a control character");
        }
    }

    config::StartupInputs inputs;
    inputs.nowUnixSeconds = 1'700'000'000;
    const config::StartupDecision d = config::DecideStartup(argv, inputs);
    using Action = config::StartupDecision::Action;
    switch (d.action) {
        case Action::Run:
            Check(d.config.Connections >= 1 && d.config.Connections <= 4,
                  "connections outside 1 to 4");
            Check(d.config.LocalPort != 0, "no local port");
            Check(!d.config.ClientID.empty(), "no client id");
            Check(!d.config.Subdomain.empty() || d.config.UseAuth || d.config.ShowVersion,
                  "run without a subdomain");
            break;
        case Action::Exit:
            Check(d.status == 0 || d.status == 1 || d.status == 2, "exit with another status");
            Check(!d.out.empty() || !d.err.empty(), "exit without a word");
            if (d.status == 2) {
                Check(d.err.find("Usage of tarnix:\n") != std::string::npos,
                      "syntax error without the usage");
                const std::string_view err = d.err;
                Check(err.starts_with("flag provided but not defined: -") ||
                          err.starts_with("invalid value \"") ||
                          err.starts_with("flag needs an argument: -") ||
                          err.starts_with("bad flag syntax: "),
                      "syntax error of an unknown kind");
            }
            break;
        case Action::Fatal:
            Check(d.status == 1 && !d.fatalLog.empty(), "fatal without status 1 and a line");
            break;
    }
}

}  // namespace tarnix::fuzz
