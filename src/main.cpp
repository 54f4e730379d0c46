// The tarnix entry point: start-up in a fixed order, then the tunnel.

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.hpp"
#include "config/build_info.hpp"
#include "config/config.hpp"
#include "config/home.hpp"
#include "console/console.hpp"
#include "inspect/server.hpp"
#include "log/log.hpp"
#include "net/task_group.hpp"
#include "service/client_service.hpp"
#include "tunnel/signals.hpp"
#include "update/update.hpp"

namespace tarnix {
namespace {

// Freed heap is kept for the next large answer (see main); this thread gives it back every few
// seconds when more than a little of it lies unused, so a burst of large answers does not leave
// tarnix big for good. Under a steady load of large answers that costs one refill per period,
// not one per answer.
class HeapTrimmer {
  public:
    HeapTrimmer() : thread_([this] { run(); }) {}
    ~HeapTrimmer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  private:
    static constexpr std::chrono::seconds kPeriod{5};
    static constexpr std::size_t kUnusedLimit = 2 << 20;

    void run() {
        std::unique_lock lock(mu_);
        while (!wake_.wait_for(lock, kPeriod, [this] { return stop_; })) {
            lock.unlock();
            if (mallinfo2().fordblks > kUnusedLimit) malloc_trim(0);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: started once the members it uses exist
};

// The log goes to ~/.tarnix/logs/tarnix-client.log alone; without a home directory the same
// layout is used below the working directory.
log::LogConfig StartupLogConfig(bool local) {
    auto home = config::UserHomeDir();
    std::filesystem::path base = home ? *home : std::filesystem::path(".");
    // The folder also holds the token: create it private before the log adds its own folder.
    ::mkdir((base / ".tarnix").c_str(), 0700);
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

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Runs the service until it ends or the context is cancelled; only an unexpected end is logged.
asio::awaitable<void> RunService(service::ClientService* svc, std::shared_ptr<tunnel::Signal> ctx) {
    auto result = co_await svc->StartWithContext(ctx);
    if (!result && !ctx->IsClosed()) {
        const Error err = result.error();
        log::Errorf("Client service error: {}", err);
    }
}

// The last way out, when even ending the run failed: the terminal is given back, the log kept.
[[noreturn]] void ExitNow(int status) {
    log::Flush();
    console::RestoreTerminalNow();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Stops the service within 500 ms and ends the process with `status`. The first call does it;
// a later one (a signal while a fault ends the run, or the other way round) returns at once.
asio::awaitable<void> EndRun(service::ClientService* svc, std::shared_ptr<tunnel::Signal> ctx,
                             int status) {
    if (ctx->IsClosed()) co_return;
    ctx->Close();

    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<tunnel::Signal>(executor);
    asio::co_spawn(executor, svc->Stop(), [done](std::exception_ptr e) {
        net::LogEscaped(e);
        done->Close();
    });
    asio::steady_timer deadline(executor, std::chrono::milliseconds(500));
    auto first =
        co_await (done->Wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
        log::Infof("Graceful shutdown completed");
    } else {
        log::Infof("Shutdown timeout reached, forcing exit");
    }
    log::Infof("Client terminated");
    // Whatever did not finish in time ends with the process; the terminal is given back first.
    ExitNow(status);
}

// The completion of the run's own tasks: a task that ends by an exception is a fault, logged,
// and the run ends as on a signal, with status 1.
auto EndRunOnEscape(asio::any_io_executor executor, service::ClientService* svc,
                    std::shared_ptr<tunnel::Signal> ctx) {
    return [executor, svc, ctx](std::exception_ptr e) {
        if (!e) return;
        net::LogEscaped(e);
        asio::co_spawn(executor, EndRun(svc, ctx, 1), [](std::exception_ptr again) {
            if (!again) return;
            net::LogEscaped(again);
            ExitNow(1);
        });
    };
}

// Waits for the first interrupt or terminate signal, then stops the service within 500 ms and
// ends the process. Later signals are taken and ignored.
asio::awaitable<void> AwaitShutdown(service::ClientService* svc,
                                    std::shared_ptr<tunnel::Signal> ctx,
                                    asio::signal_set& signals) {
    auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signo;
    if (ec) co_return;
    // Keep taking signals so a second one during shutdown changes nothing.
    signals.async_wait([](const boost::system::error_code&, int) {});

    log::Infof("\nShutdown signal received...");
    co_await EndRun(svc, ctx, 0);
}

int Run(int argc, char** argv) {
    // The run mode and the other start-up switches are read from the environment here, once; the
    // parts below get them from the config.
    const config::StartupInputs inputs = config::ReadStartupInputs();
    log::InitializeWithConfig(StartupLogConfig(inputs.localMode));
    log::SetExitHook(&console::RestoreTerminalNow);

    config::Config cfg = config::NewConfig(std::vector<std::string>(argv, argv + argc), inputs);

    if (cfg.ShowVersion) {
        fmt::print("Build Number: {}\n", config::BuildTime);
        fmt::print("Git Commit: {}\n", config::GitCommit);
        std::fflush(stdout);
        return 0;
    }

    bool done = false;
    std::optional<auth::Credentials> credentials = ObtainCredentials(cfg, done);
    if (done) return 0;

    // Before the loop runs, so the check may block (for at most about 3 s).
    const update::UpdateCheck check = update::checkForUpdates(cfg.Service);

    auto shared = std::make_shared<config::Config>(std::move(cfg));
    const HeapTrimmer trimmer;
    asio::io_context io(1);
    service::ServiceOptions options;
    options.makeInspector = inspect::NewInspectorFactory(io.get_executor());
    std::unique_ptr<service::ClientService> svc = service::NewClientService(
        io.get_executor(), shared, std::move(credentials), std::move(options));
    if (auto* terminal = dynamic_cast<console::TerminalConsole*>(&svc->GetConsole())) {
        // The update key runs the update on a console task of its own, off the event loop, and
        // the console restarts into the new build once it has given the terminal back.
        terminal->SetUpdateFunction(
            [service = shared->Service](std::map<std::string, std::string> binaries,
                                        console::UpdateHost& host) {
                update::performUpdate(std::move(binaries), host, service);
            });
        terminal->SetRestartFunction([] { return update::RestartApplication(); });
    }
    if (check.available && check.manifest) {
        svc->NotifyUpdateAvailable(check.latestBuild, check.manifest->Binaries);
    }

    // Signals are taken over only now: an interrupt during assembly ends the process at once.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    auto ctx = std::make_shared<tunnel::Signal>(io.get_executor());
    const auto onEscape = EndRunOnEscape(io.get_executor(), svc.get(), ctx);
    asio::co_spawn(io, RunService(svc.get(), ctx), onEscape);
    asio::co_spawn(io, AwaitShutdown(svc.get(), ctx, signals), onEscape);
    io.run();
    return 0;
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) {
    // Bodies of a few MiB come and go with every request: keep them on the heap and keep freed
    // memory for the next one instead of mapping and faulting it in again each time (with four
    // 10 MiB answers in flight a 32 MiB trim limit gave memory back between requests and cost
    // 8x the CPU per GiB).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    int status = tarnix::Run(argc, argv);
    std::fflush(nullptr);
    tarnix::log::Flush();
    return status;
}
