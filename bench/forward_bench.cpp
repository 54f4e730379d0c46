// Forwarding to a local HTTP server: the bare local client against the forwarder (Handler)
// in the same run, with the server's own CPU time per request beside them. Needs a running
// server; bench/forward/run.sh starts nginx and passes FORWARD_BENCH_PORT and
// FORWARD_BENCH_SERVER_PID (the worker whose CPU time is read from /proc/<pid>/stat).

// GCC 12 takes the coroutine frame's own operator new/delete pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "forward/handler.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnix::forward::Handler;
using tarnix::net::HttpClient;
using tarnix::net::HttpRequest;
using tarnix::protocol::Message;

constexpr std::size_t kBigBody = 1048576;

struct Server {
    std::uint16_t port = 0;
    pid_t pid = 0;
};

std::optional<Server> ServerFromEnv() {
    const char* port = std::getenv("FORWARD_BENCH_PORT");
    const char* pid = std::getenv("FORWARD_BENCH_SERVER_PID");
    if (port == nullptr || pid == nullptr) return std::nullopt;
    return Server{static_cast<std::uint16_t>(std::atoi(port)), static_cast<pid_t>(std::atoi(pid))};
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// utime + stime of a process, from /proc/<pid>/stat (fields 14 and 15, in clock ticks).
double ServerCpuSeconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ResidentKiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

enum class Mode { Bare, ForwardLogged, ForwardQuiet };

const char* ModeName(Mode m) {
    switch (m) {
        case Mode::Bare: return "bare client";
        case Mode::ForwardLogged: return "forward, log at info";
        case Mode::ForwardQuiet: return "forward, log at warning";
    }
    return "";
}

// Per-request CPU figures of each run, for the summary after all benchmarks.
struct Figures {
    double clientUs = 0;
    double serverUs = 0;
    double bytesPerSecond = 0;
};
std::map<std::pair<std::string, int>, std::map<Mode, Figures>>& Summary() {
    static std::map<std::pair<std::string, int>, std::map<Mode, Figures>> summary;
    return summary;
}

void SetUpLog(Mode mode) {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / fmt::format("tarnix-forward-bench-{}", getpid());
        std::filesystem::create_directories(d);
        return d;
    }();
    tarnix::log::LogConfig c;
    c.Level = mode == Mode::ForwardLogged ? "info" : "warning";
    c.Format = "text";
    c.ServiceName = "tarnix-client";
    c.FilePath = (dir / "tarnix-client.log").string();
    c.FileOnly = true;
    tarnix::log::InitializeWithConfig(c);
}

// One load generator: `workers` coroutines, each sending requests one after another.
class Load {
public:
    Load(Mode mode, const Server& server, std::string path, std::size_t expect)
        : mode_(mode), path_(std::move(path)), expect_(expect) {
        tarnix::net::HttpClientOptions o;
        o.port = server.port;
        o.timeout = 30s;
        client_ = std::make_unique<HttpClient>(ioc_.get_executor(), o);
        tarnix::config::Config c;
        c.LocalPort = server.port;
        c.HTTPTimeout = 30s;
        handler_ = tarnix::forward::NewHandler(ioc_.get_executor(), c, nullptr);
    }

    // Sends `total` requests with `workers` in flight; returns the body bytes received.
    std::size_t Run(int workers, int total) {
        remaining_ = total;
        running_ = workers;
        bytes_ = 0;
        for (int i = 0; i < workers; ++i) asio::co_spawn(ioc_, Worker(this), asio::detached);
        ioc_.restart();
        // Not run(): the client's deadline tick outlives the last request by up to one tick.
        while (running_ > 0) ioc_.run_one();
        return bytes_;
    }
    int failures() const { return failures_; }

private:
    static asio::awaitable<void> Worker(Load* self) {
        while (self->remaining_ > 0) {
            --self->remaining_;
            std::size_t got = 0;
            bool ok = false;
            if (self->mode_ == Mode::Bare) {
                HttpRequest r;
                r.target = self->path_;
                r.headers = {{"Accept", "*/*"}, {"User-Agent", "forward-bench"}};
                auto reply = co_await self->client_->Do(std::move(r));
                ok = reply && reply->statusCode == 200;
                if (reply) got = reply->body.size();
            } else {
                Message m;
                m.Type = "http_request";
                m.ID = "bench";
                m.Method = "GET";
                m.RequestPath = self->path_;
                m.Headers = {{"Accept", std::vector<std::string>{"*/*"}},
                             {"User-Agent", std::vector<std::string>{"forward-bench"}}};
                m.Body = tarnix::protocol::Bytes{};
                Message reply = co_await self->handler_->ProcessRequest(std::move(m));
                ok = reply.StatusCode == 200;
                if (const auto* b = std::get_if<tarnix::protocol::Bytes>(&reply.Body)) got = b->value.size();
            }
            // The first answer fixes the size every later one must have.
            if (self->expect_ == 0) self->expect_ = got;
            if (!ok || got != self->expect_) ++self->failures_;
            self->bytes_ += got;
        }
        --self->running_;
    }

    Mode mode_;
    std::string path_;
    std::size_t expect_;
    asio::io_context ioc_{1};
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<Handler> handler_;
    int remaining_ = 0;
    int running_ = 0;
    std::size_t bytes_ = 0;
    int failures_ = 0;
};

void RunBench(benchmark::State& state, Mode mode, const std::string& path, std::size_t expect) {
    const auto server = ServerFromEnv();
    if (!server) {
        state.SkipWithError("needs a local server: run bench/forward/run.sh");
        return;
    }
    const int concurrency = static_cast<int>(state.range(0));
    const int batch = std::max(64, 8 * concurrency);
    SetUpLog(mode);
    Load load(mode, *server, path, expect);
    load.Run(concurrency, batch);  // connect and warm up

    const double cpu0 = ProcessCpuSeconds();
    const double server0 = ServerCpuSeconds(server->pid);
    const auto wall0 = std::chrono::steady_clock::now();
    std::int64_t requests = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes += load.Run(concurrency, batch);
        requests += batch;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double serverCpu = ServerCpuSeconds(server->pid) - server0;
    if (load.failures() > 0) {
        state.SkipWithError(fmt::format("{} requests failed", load.failures()).c_str());
        return;
    }
    state.SetItemsProcessed(requests);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    Figures f;
    f.clientUs = cpu / static_cast<double>(requests) * 1e6;
    f.serverUs = serverCpu / static_cast<double>(requests) * 1e6;
    f.bytesPerSecond = static_cast<double>(bytes) / wall;
    state.counters["client_us_per_req"] = f.clientUs;
    state.counters["server_us_per_req"] = f.serverUs;
    state.counters["client_per_server"] = f.serverUs > 0 ? f.clientUs / f.serverUs : 0;
    Summary()[{path, concurrency}][mode] = f;
    SetUpLog(Mode::ForwardQuiet);
}

void BM_Small(benchmark::State& state, Mode mode) { RunBench(state, mode, "/small", 0); }
void BM_Big(benchmark::State& state, Mode mode) { RunBench(state, mode, "/big.bin", kBigBody); }

// Resident memory over 100,000 forwarded requests: after 10,000 (pools and buffers warm)
// and after all of them.
void BM_ForwardMemory(benchmark::State& state) {
    const auto server = ServerFromEnv();
    if (!server) {
        state.SkipWithError("needs a local server: run bench/forward/run.sh");
        return;
    }
    SetUpLog(Mode::ForwardQuiet);
    Load load(Mode::ForwardQuiet, *server, "/small", 0);
    long warm = 0, end = 0;
    for (auto _ : state) {
        load.Run(16, 10000);
        warm = ResidentKiB();
        load.Run(16, 90000);
        end = ResidentKiB();
    }
    if (load.failures() > 0) state.SkipWithError("requests failed");
    state.counters["rss_kib_after_10k"] = static_cast<double>(warm);
    state.counters["rss_kib_after_100k"] = static_cast<double>(end);
    state.counters["rss_growth_kib"] = static_cast<double>(end - warm);
}

#define FORWARD_BENCH(fn, mode, label) \
    BENCHMARK_CAPTURE(fn, label, mode)->ArgName("concurrency")->UseRealTime()->MinTime(1.0)

FORWARD_BENCH(BM_Small, Mode::Bare, bare)->Arg(1)->Arg(16)->Arg(64);
FORWARD_BENCH(BM_Small, Mode::ForwardQuiet, forward_quiet)->Arg(1)->Arg(16)->Arg(64);
FORWARD_BENCH(BM_Small, Mode::ForwardLogged, forward_logged)->Arg(1)->Arg(16)->Arg(64);
FORWARD_BENCH(BM_Big, Mode::Bare, bare)->Arg(1)->Arg(16);
FORWARD_BENCH(BM_Big, Mode::ForwardQuiet, forward_quiet)->Arg(1)->Arg(16);
BENCHMARK(BM_ForwardMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintSummary() {
    if (Summary().empty()) return;
    std::printf("\nPer request CPU (microseconds) and ratios, all from this run:\n");
    std::printf("%-10s %5s %12s %12s %12s %12s %10s %10s %10s %12s\n", "path", "conc", "nginx", "bare",
                "fwd-quiet", "fwd-info", "bare/ngx", "quiet/bare", "info/bare", "MB/s(bare,fwd)");
    for (const auto& [key, modes] : Summary()) {
        auto get = [&](Mode m) { auto it = modes.find(m); return it == modes.end() ? Figures{} : it->second; };
        const Figures bare = get(Mode::Bare), quiet = get(Mode::ForwardQuiet), info = get(Mode::ForwardLogged);
        auto ratio = [](double a, double b) { return b > 0 && a > 0 ? a / b : 0.0; };
        std::printf("%-10s %5d %12.2f %12.2f %12.2f %12.2f %10.2f %10.2f %10.2f %6.0f,%6.0f\n", key.first.c_str(), key.second,
                    bare.serverUs, bare.clientUs, quiet.clientUs, info.clientUs, ratio(bare.clientUs, bare.serverUs),
                    ratio(quiet.clientUs, bare.clientUs), ratio(info.clientUs, bare.clientUs), bare.bytesPerSecond / 1e6,
                    quiet.bytesPerSecond / 1e6);
    }
    std::printf("(%s: %s; nginx column: worker CPU per request during the bare-client run)\n", ModeName(Mode::Bare),
                "no log lines");
}

}  // namespace

int main(int argc, char** argv) {
    // FORWARD_BENCH_MALLOPT=1: keep freed 1 MiB bodies in the heap instead of returning them to
    // the system, to show what the release and refault of body memory costs under load.
    if (const char* m = std::getenv("FORWARD_BENCH_MALLOPT"); m != nullptr && std::string(m) == "1") {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
