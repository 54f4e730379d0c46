// The tarnix entry point: start-up in a fixed order, then the tunnel.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "config/build_info.hpp"
#include "config/config.hpp"
#include "config/home.hpp"
#include "console/console.hpp"
#include "log/log.hpp"

namespace tarnix {
namespace {

// The log goes to ~/.tarnix/logs/tarnix-client.log alone; without a home directory the same
// layout is used below the working directory.
log::LogConfig StartupLogConfig() {
    const bool local = config::IsLocalMode();
    auto home = config::UserHomeDir();
    std::filesystem::path base = home ? *home : std::filesystem::path(".");
    log::LogConfig lc;
    lc.Level = local ? "debug" : "info";
    lc.Format = "text";
    lc.Development = local;
    lc.ServiceName = "tarnix-client";
    lc.FilePath = (base / ".tarnix" / "logs" / "tarnix-client.log").lexically_normal().string();
    lc.FileOnly = true;
    lc.MaxSizeMB = 10;
    lc.MaxBackups = 7;
    lc.MaxAgeDays = 7;
    return lc;
}

// With -auth: prompt and store (a failed prompt ends the process). Otherwise the stored token,
// or the set-up instructions and no token. Sets `done` when -auth alone has finished its job.
std::optional<auth::Credentials> ObtainCredentials(const config::Config& cfg, bool& done) {
    done = false;
    if (cfg.UseAuth) {
        auto prompted = auth::PromptForCredentials();
        if (!prompted) {
            const Error err = prompted.error();
            log::Fatalf("Failed to get credentials: {}", err);
        }
        if (auto saved = auth::SaveCredentials(*prompted); !saved) {
            const Error err = saved.error();
            log::Warnf("Warning: Failed to save credentials: {}", err);
        } else {
            log::Infof("Authorization token saved successfully");
        }
        if (cfg.Subdomain.empty()) {
            log::Infof(
                "Authentication setup complete. You can now use the client with your tunnels.");
            done = true;
        }
        return std::move(*prompted);
    }
    auto loaded = auth::LoadCredentials();
    if (!loaded) {
        auth::PrintAuthSetupInstructions();
        return std::nullopt;
    }
    log::Infof("Using stored authorization token");
    return std::move(*loaded);
}

int Run(int argc, char** argv) {
    log::InitializeWithConfig(StartupLogConfig());
    log::SetExitHook(&console::RestoreTerminalNow);

    config::Config cfg = config::NewConfig(std::vector<std::string>(argv, argv + argc));

    if (cfg.ShowVersion) {
        fmt::print("Build Number: {}\n", config::BuildTime);
        fmt::print("Git Commit: {}\n", config::GitCommit);
        std::fflush(stdout);
        return 0;
    }

    bool done = false;
    std::optional<auth::Credentials> credentials = ObtainCredentials(cfg, done);
    if (done) return 0;

    // Next: update check, client service, signals and the time-bounded shutdown.
    (void)credentials;
    std::fputs("tarnix: the tunnel itself is not built yet\n", stderr);
    return 1;
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) {
    int status = tarnix::Run(argc, argv);
    std::fflush(nullptr);
    tarnix::log::Flush();
    return status;
}
