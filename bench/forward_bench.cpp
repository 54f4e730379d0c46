// Forwarding to a local HTTP server: the bare local client against the forwarder (Handler)
// in the same run, with the server's own CPU time per request beside them. Needs a running
// server; bench/forward/run.sh starts nginx and passes FORWARD_BENCH_PORT and
// FORWARD_BENCH_SERVER_PID (the worker whose CPU time is read from /proc/<pid>/stat).

// GCC 12 takes the coroutine frame's own operator new/delete pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "forward/handler.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnix::forward::Handler;
using tarnix::net::HttpClient;
using tarnix::net::HttpRequest;
using tarnix::protocol::Message;

// Size in bytes of the answer expected for /big.bin (1 MiB). Load and BlockingReader's callers
// check each answer against it, so the file the server holds must be exactly this long or the big
// runs report failure.
constexpr std::size_t kBigBody = 1048576;

struct Server {
    std::uint16_t port = 0;
    pid_t pid = 0;
};

// Both variables must be set; if either is missing the result is empty and the caller skips its
// benchmark.
std::optional<Server> ServerFromEnv() {
    const char* port = std::getenv("FORWARD_BENCH_PORT");
    const char* pid = std::getenv("FORWARD_BENCH_SERVER_PID");
    if (port == nullptr || pid == nullptr) return std::nullopt;
    return Server{static_cast<std::uint16_t>(std::atoi(port)), static_cast<pid_t>(std::atoi(pid))};
}

// Marks the benchmark as failed when there is no server, but can't end it: the caller must return
// on an empty result before it builds a client or touches the server's pid.
std::optional<Server> ServerOrSkip(benchmark::State& state) {
    auto server = ServerFromEnv();
    if (!server) state.SkipWithError("needs a local server: run bench/forward/run.sh");
    return server;
}

// The clock covers every thread of the process, so CPU spent by the log's writer and compressing
// threads counts as client cost along with the event loop. A reading of 2 s and 500,000,000 ns
// gives 2.5.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// utime + stime of a process, from /proc/<pid>/stat (fields 14 and 15, in clock ticks).
double ServerCpuSeconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses. Splitting starts after the last ')' so that such a name can't shift the field
    // numbers.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // The first word after the name is field 3, hence the start at 3. With 120 ticks in field 14
    // and 30 in field 15, at 100 ticks per second, the result is 1.5 s. The value moves in whole
    // ticks, so a difference over a very short run can come out as 0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The second number in statm is the resident size in pages: 5000 pages of 4096 bytes give 20000
// KiB.
long ResidentKiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Inside Load only Bare takes a separate path. The two forward modes send the same requests
// through the same handler and differ by the logger's threshold, which SetLogLevel sets from
// outside. Ceiling is not passed to a Load; it is the key under which BM_BigCeiling files its
// figures.
enum class Mode { Bare, ForwardLogged, ForwardQuiet, Ceiling };

const char* ModeName(Mode m) {
    switch (m) {
        case Mode::Bare:
            return "bare client";
        case Mode::ForwardLogged:
            return "forward, log at info";
        case Mode::ForwardQuiet:
            return "forward, log at warning";
        case Mode::Ceiling:
            return "blocking reader";
    }
    return "";
}

// Per-request CPU figures of each run, for the summary after all benchmarks.
struct Figures {
    // CPU microseconds per request, for all threads of this process.
    double clientUs = 0;
    // CPU microseconds per request of the server's worker, taken over the same stretch as
    // clientUs.
    double serverUs = 0;
    // Body bytes over wall time, headers left out. The wall time of a Load run includes draining
    // the log.
    double bytesPerSecond = 0;
};
// Keyed by path and concurrency, then by mode, so the runs to be compared meet in one entry:
// {"/small", 16} holds bare, quiet and logged side by side. The static local keeps the entries
// alive until PrintSummary reads them.
std::map<std::pair<std::string, int>, std::map<Mode, Figures>>& Summary() {
    static std::map<std::pair<std::string, int>, std::map<Mode, Figures>> summary;
    return summary;
}

// The log as a normal run sets it up (the entry point's record: JSON lines at info, the rotating
// file alone, 10 MB files, 7 backups, 7 days), once per process as in a run. The quiet runs only
// raise the threshold of that same logger, so every run writes through one file writer.
std::filesystem::path& LogDir() {
    static std::filesystem::path dir;
    return dir;
}

// Must run before the first benchmark, since SetLogLevel and DrainLog work on the logger set up
// here. The process id in the directory name keeps two runs on one machine apart, and main removes
// the directory at the end.
void SetUpLogOnce() {
    LogDir() =
        std::filesystem::temp_directory_path() / fmt::format("tarnix-forward-bench-{}", getpid());
    std::filesystem::create_directories(LogDir());
    tarnix::log::LogConfig c;
    c.Level = "info";
    c.Format = "text";
    c.Development = false;
    c.ServiceName = "tarnix-client";
    c.FilePath = (LogDir() / "tarnix-client.log").string();
    c.FileOnly = true;
    c.MaxSizeMB = 10;
    c.MaxBackups = 7;
    c.MaxAgeDays = 7;
    tarnix::log::InitializeWithConfig(c);
}

// The threshold belongs to the one shared logger and stays as the previous benchmark left it, so
// each measurement sets it for itself. Every mode but ForwardQuiet gets info.
void SetLogLevel(Mode mode) {
    tarnix::log::GetLogger().SetLevel(mode == Mode::ForwardQuiet ? tarnix::log::Level::Warning
                                                                 : tarnix::log::Level::Info);
}

// A measurement ends once the log lines it wrote are in the file and the rotated files it made
// are compressed: that work belongs to it and must not land on the next one (the compressing
// thread runs at the lowest priority, so under load much of its work comes after).
void DrainLog() {
    // Flush comes first because the lines it writes out may fill the file and start another
    // compression, which the wait below then covers.
    tarnix::log::Flush();
    tarnix::log::GetLogger().WaitForBackgroundWork();
}

// One load generator: `workers` coroutines, each sending requests one after another.
class Load {
  public:
    // Builds both the client and the handler whatever the mode, with the same port and the same 30
    // s timeout; Worker picks one of them for each request. An `expect` of 0 means the size is not
    // known beforehand and is taken from the answers.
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
        // The counters start afresh on each call, but failures_ does not: it adds up over the life
        // of the Load, so a failure while warming up also fails the benchmark.
        remaining_ = total;
        running_ = workers;
        bytes_ = 0;
        for (int i = 0; i < workers; ++i) asio::co_spawn(ioc_, Worker(this), asio::detached);
        // The previous call ended with stop(), and a stopped io_context returns from run() at
        // once. Without restart() every call after the first would send nothing.
        ioc_.restart();
        // The last worker stops the loop: the client's deadline tick outlives the last request
        // by up to one tick. One run() call, as in the tunnel, keeps the loop's per-thread
        // handler memory cache alive across requests (run_one() rebuilds it every call).
        ioc_.run();
        return bytes_;
    }
    int failures() const { return failures_; }

  private:
    static asio::awaitable<void> Worker(Load* self) {
        while (self->remaining_ > 0) {
            // A request is claimed before the first co_await, so no two workers take the same one:
            // 64 requests over 16 workers are sent exactly 64 times. Plain ints are enough because
            // a single thread runs the loop.
            --self->remaining_;
            std::size_t got = 0;
            bool ok = false;
            // Both branches build the request anew, since it is moved away on each send; that cost
            // is part of either mode's figure. Each branch leaves the same two results, `ok` and
            // `got`, for the shared check below.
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
                // The size is read only from a body held as Bytes. An answer with any other kind
                // of body leaves `got` at 0, which fails the check whenever a non-zero size is
                // expected.
                if (const auto* b = std::get_if<tarnix::protocol::Bytes>(&reply.Body))
                    got = b->value.size();
            }
            // The first answer fixes the size every later one must have.
            if (self->expect_ == 0) self->expect_ = got;
            // A 200 with a body of the wrong length is a failure too, so a cut-off answer can't
            // pass as a fast one.
            if (!ok || got != self->expect_) ++self->failures_;
            self->bytes_ += got;
        }
        // Workers finish at different times, and one that finds no request left leaves at once, so
        // the count of running workers decides when to stop, not the count of requests.
        if (--self->running_ == 0) self->ioc_.stop();
    }

    Mode mode_;
    std::string path_;
    std::size_t expect_;
    // Declared before the client and the handler, which are built on its executor: members are
    // destroyed in reverse order, so the loop outlives both.
    asio::io_context ioc_{1};
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<Handler> handler_;
    int remaining_ = 0;
    int running_ = 0;
    std::size_t bytes_ = 0;
    int failures_ = 0;
};

// Common body of BM_Small and BM_Big: sets the log level, warms one Load, measures whole batches
// on its connections and stores the per-request figures. Any failed request discards the result,
// so no figure reaches the summary from a run with errors.
void RunBench(benchmark::State& state, Mode mode, const std::string& path, std::size_t expect) {
    const auto server = ServerOrSkip(state);
    if (!server) return;
    const int concurrency = static_cast<int>(state.range(0));
    // At least 8 requests per worker in each iteration, and no fewer than 64: concurrency 1 gives
    // 64, 16 gives 128 and 64 gives 512.
    const int batch = std::max(64, 8 * concurrency);
    SetLogLevel(mode);
    Load load(mode, *server, path, expect);
    load.Run(concurrency, batch);  // connect and warm up
    DrainLog();

    // Readings start after the warm-up and its log work are done, so connecting and the first
    // allocations stay out of the figures.
    const double cpu0 = ProcessCpuSeconds();
    const double server0 = ServerCpuSeconds(server->pid);
    const auto wall0 = std::chrono::steady_clock::now();
    std::int64_t requests = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes += load.Run(concurrency, batch);
        requests += batch;
    }
    // Draining before the clocks are read charges the log's remaining work to this run, in CPU
    // time and in wall time alike.
    DrainLog();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double serverCpu = ServerCpuSeconds(server->pid) - server0;
    if (load.failures() > 0) {
        state.SkipWithError(fmt::format("{} requests failed", load.failures()).c_str());
        return;
    }
    state.SetItemsProcessed(requests);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    Figures f;
    // For example, 0.64 s of CPU over 12,800 requests is 50 µs each; with 0.32 s on the server, 25
    // µs, client_per_server is 2.
    f.clientUs = cpu / static_cast<double>(requests) * 1e6;
    f.serverUs = serverCpu / static_cast<double>(requests) * 1e6;
    f.bytesPerSecond = static_cast<double>(bytes) / wall;
    state.counters["client_us_per_req"] = f.clientUs;
    state.counters["server_us_per_req"] = f.serverUs;
    // The server's time comes in coarse ticks and may not have moved at all, hence the guard
    // against dividing by zero.
    state.counters["client_per_server"] = f.serverUs > 0 ? f.clientUs / f.serverUs : 0;
    // The library may call the function several times while it settles on an iteration count.
    // Assigning instead of adding leaves the figures of the last call.
    Summary()[{path, concurrency}][mode] = f;
}

// The length of /small is not fixed here: 0 lets the first answer set it.
void BM_Small(benchmark::State& state, Mode mode) { RunBench(state, mode, "/small", 0); }
void BM_Big(benchmark::State& state, Mode mode) { RunBench(state, mode, "/big.bin", kBigBody); }

// What loopback and the server deliver to the simplest client: one blocking keep-alive socket
// reading each body with large recv calls into one reused buffer, no parsing beyond the header.
class BlockingReader {
  public:
    // The extra 64 KiB leaves room for the response header, which is read into the same buffer
    // ahead of the body.
    explicit BlockingReader(const Server& server) : buf_(kBigBody + 65536) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            // A failed connect is remembered as -1: each Get then returns 0, which the callers
            // count as a failure, and the destructor has nothing to close.
            fd_ = -1;
        }
        request_ = fmt::format("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server.port);
    }
    ~BlockingReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The body's size, or 0 on any failure.
    std::size_t Get() {
        if (fd_ < 0 || ::send(fd_, request_.data(), request_.size(), 0) !=
                           static_cast<ssize_t>(request_.size())) {
            return 0;
        }
        std::size_t have = 0, headerEnd = 0, length = 0;
        // Reads until the header's end is known and the whole body has arrived. With a 240-byte
        // header and a body of 1,048,576 bytes the loop ends once 1,048,816 bytes are in. Reading
        // to the exact end matters because the next request reuses the connection and starts
        // filling the buffer from the front again.
        while (headerEnd == 0 || have < headerEnd + length) {
            const ssize_t n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
            // Covers an error, a connection closed by the server, and a header that fills the
            // buffer without ending, since recv is then asked for 0 bytes.
            if (n <= 0) return 0;
            have += static_cast<std::size_t>(n);
            if (headerEnd == 0) {
                const std::string_view head(buf_.data(), have);
                const auto end = head.find("\r\n\r\n");
                // The blank line may arrive in a later piece. The search runs over everything
                // received so far, so a separator split between two reads is still found.
                if (end == std::string_view::npos) continue;
                headerEnd = end + 4;
                const auto at = head.find("Content-Length: ");
                // A match past the header's end would be body text, not a field. The spelling must
                // match exactly, and an answer without the field, such as a chunked one, counts as
                // a failure.
                if (at == std::string_view::npos || at > end) return 0;
                // 16 is the length of "Content-Length: ", so parsing starts at the first digit and
                // stops at the carriage return.
                length = static_cast<std::size_t>(std::atoll(buf_.data() + at + 16));
                // Keeps the read loop within the buffer: an announced body that doesn't fit is
                // refused before more of it is read.
                if (headerEnd + length > buf_.size()) return 0;
            }
        }
        return length;
    }

  private:
    int fd_ = -1;
    std::string request_;
    std::vector<char> buf_;
};

// Measures the upper bound for the big body in the same terms as RunBench. It uses one connection
// and one request at a time, so its figures are comparable with the runs at concurrency 1.
void BM_BigCeiling(benchmark::State& state) {
    const auto server = ServerOrSkip(state);
    if (!server) return;
    BlockingReader reader(*server);
    constexpr int kBatch = 64;
    for (int i = 0; i < kBatch; ++i) reader.Get();  // warm up
    const double cpu0 = ProcessCpuSeconds();
    const double server0 = ServerCpuSeconds(server->pid);
    const auto wall0 = std::chrono::steady_clock::now();
    std::int64_t requests = 0;
    std::size_t bytes = 0;
    bool failed = false;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const std::size_t got = reader.Get();
            // Remembered and reported after the loop, so the timed part does no more than compare.
            failed = failed || got != kBigBody;
            bytes += got;
        }
        requests += kBatch;
    }
    if (failed) {
        state.SkipWithError("a request failed");
        return;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    Figures f;
    f.clientUs = (ProcessCpuSeconds() - cpu0) / static_cast<double>(requests) * 1e6;
    f.serverUs = (ServerCpuSeconds(server->pid) - server0) / static_cast<double>(requests) * 1e6;
    f.bytesPerSecond = static_cast<double>(bytes) / wall;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["client_us_per_req"] = f.clientUs;
    state.counters["server_us_per_req"] = f.serverUs;
    // Filed under concurrency 1, where PrintSummary looks for it beside the bare and forwarded
    // runs of the same path.
    Summary()[{"/big.bin", 1}][Mode::Ceiling] = f;
}

// The machine is shared and its load drifts within seconds, so the headline ratios come from
// rounds that run every mode back to back on its own warm connections: each round gives one
// ratio per pair, measured under nearly the same load, and the median over the rounds is kept.
struct Segment {
    double clientUs = 0;
    double serverUs = 0;
    double bytesPerSecond = 0;
};

// `run` must send exactly `requests` requests and return the body bytes received, since the CPU
// times are divided by that number and the throughput is taken from those bytes. The log is
// drained at both ends, so one segment's lines and compression don't spill into the next.
template <class Fn>
Segment Measure(const Server& server, int requests, Fn&& run) {
    DrainLog();  // what came before is not this segment's
    const double cpu0 = ProcessCpuSeconds();
    const double server0 = ServerCpuSeconds(server.pid);
    const auto wall0 = std::chrono::steady_clock::now();
    const std::size_t bytes = run();
    DrainLog();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    Segment s;
    s.clientUs = (ProcessCpuSeconds() - cpu0) / requests * 1e6;
    s.serverUs = (ServerCpuSeconds(server.pid) - server0) / requests * 1e6;
    s.bytesPerSecond = static_cast<double>(bytes) / wall;
    return s;
}

// Takes its own copy, because sorting would lose the order of the rounds. An even count averages
// the two middle values: {1, 2, 3, 4} gives 2.5, while {3, 1, 2} gives 2. An empty list gives 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One printed line: a label and named medians in the order they are to appear.
struct RoundsResult {
    std::string label;
    std::vector<std::pair<std::string, double>> medians;
};
std::vector<RoundsResult>& Rounds() {
    static std::vector<RoundsResult> rounds;
    return rounds;
}

// An odd number, so the median over one set of rounds is a value that was measured: the fifth of
// nine after sorting.
constexpr int kRounds = 9;

// Compares the bare client, the quiet forwarder and the logging forwarder by per-round ratios of
// CPU time. The three Loads live through all rounds, so each mode keeps its own connections open
// while the others run.
void BM_SmallRounds(benchmark::State& state) {
    const auto server = ServerOrSkip(state);
    if (!server) return;
    const int concurrency = static_cast<int>(state.range(0));
    // Requests per segment: 1500 at concurrency 1, 2400 at 16 and 9600 at 64. Longer segments make
    // the coarse ticks of the server's CPU time weigh less.
    const int requests = std::max(1500, 150 * concurrency);
    Load bare(Mode::Bare, *server, "/small", 0), quiet(Mode::ForwardQuiet, *server, "/small", 0),
        info(Mode::ForwardLogged, *server, "/small", 0);
    std::vector<double> bareNginx, quietBare, infoBare;
    for (auto _ : state) {
        for (Load* l : {&bare, &quiet, &info})
            l->Run(concurrency, 8 * concurrency);  // connect, warm
        for (int round = 0; round < kRounds; ++round) {
            Segment b, q, i;
            // Each of these sets the log level itself, because the order changes from round to
            // round and the previous mode may have left another threshold.
            auto runBare = [&] {
                SetLogLevel(Mode::ForwardLogged);
                b = Measure(*server, requests, [&] { return bare.Run(concurrency, requests); });
            };
            auto runQuiet = [&] {
                SetLogLevel(Mode::ForwardQuiet);
                q = Measure(*server, requests, [&] { return quiet.Run(concurrency, requests); });
            };
            auto runInfo = [&] {
                SetLogLevel(Mode::ForwardLogged);
                i = Measure(*server, requests, [&] { return info.Run(concurrency, requests); });
            };
            // Every other round runs the modes in reverse order, so that a load drifting within
            // a round favours no mode.
            if (round % 2 == 0) {
                runBare();
                runQuiet();
                runInfo();
            } else {
                runInfo();
                runQuiet();
                runBare();
            }
            // Ratios are formed within the round, before any median is taken. With 25 µs on the
            // server, 50 bare, 75 quiet and 90 at info, the round adds 2.0, 1.5 and 1.8.
            bareNginx.push_back(b.clientUs / b.serverUs);
            quietBare.push_back(q.clientUs / b.clientUs);
            infoBare.push_back(i.clientUs / b.clientUs);
        }
    }
    if (bare.failures() + quiet.failures() + info.failures() > 0) {
        state.SkipWithError("requests failed");
        return;
    }
    state.counters["bare_per_nginx"] = Median(bareNginx);
    state.counters["quiet_per_bare"] = Median(quietBare);
    state.counters["info_per_bare"] = Median(infoBare);
    Rounds().push_back({fmt::format("/small, concurrency {}", concurrency),
                        {{"bare/nginx", Median(bareNginx)},
                         {"fwd-quiet/bare", Median(quietBare)},
                         {"fwd-info/bare", Median(infoBare)}}});
}

// Compares throughput instead of CPU time: the blocking reader sets the ceiling of each round, and
// the bare client and the logging forwarder are expressed as shares of it. All three use one
// connection with one request in flight.
void BM_BigRounds(benchmark::State& state) {
    const auto server = ServerOrSkip(state);
    if (!server) return;
    constexpr int kRequests = 48;
    BlockingReader reader(*server);
    Load bare(Mode::Bare, *server, "/big.bin", kBigBody),
        info(Mode::ForwardLogged, *server, "/big.bin", kBigBody);
    std::vector<double> ceilingMBs, bareMBs, infoMBs, bareShare, infoShare;
    bool failed = false;
    for (auto _ : state) {
        // Set once for all rounds, as no mode here needs another threshold.
        SetLogLevel(Mode::ForwardLogged);
        for (int k = 0; k < 8; ++k) reader.Get();
        bare.Run(1, 8);
        info.Run(1, 8);
        for (int round = 0; round < kRounds; ++round) {
            const Segment c = Measure(*server, kRequests, [&] {
                std::size_t bytes = 0;
                for (int k = 0; k < kRequests; ++k) {
                    const std::size_t got = reader.Get();
                    failed = failed || got != kBigBody;
                    bytes += got;
                }
                return bytes;
            });
            const Segment b = Measure(*server, kRequests, [&] { return bare.Run(1, kRequests); });
            const Segment i = Measure(*server, kRequests, [&] { return info.Run(1, kRequests); });
            // Decimal megabytes: one 1 MiB body counts as 1.048576 MB.
            ceilingMBs.push_back(c.bytesPerSecond / 1e6);
            bareMBs.push_back(b.bytesPerSecond / 1e6);
            infoMBs.push_back(i.bytesPerSecond / 1e6);
            // Divided by the same round's ceiling, so a slow moment on the machine lowers both
            // sides. The printed share is therefore the median of these quotients, which need not
            // equal the quotient of the two medians.
            bareShare.push_back(b.bytesPerSecond / c.bytesPerSecond);
            infoShare.push_back(i.bytesPerSecond / c.bytesPerSecond);
        }
    }
    if (failed || bare.failures() + info.failures() > 0) {
        state.SkipWithError("requests failed");
        return;
    }
    state.counters["ceiling_MBps"] = Median(ceilingMBs);
    state.counters["bare_MBps"] = Median(bareMBs);
    state.counters["info_MBps"] = Median(infoMBs);
    Rounds().push_back({"/big.bin (1 MiB), concurrency 1",
                        {{"ceiling MB/s", Median(ceilingMBs)},
                         {"bare MB/s", Median(bareMBs)},
                         {"fwd-info MB/s", Median(infoMBs)},
                         {"bare/ceiling", Median(bareShare)},
                         {"fwd-info/ceiling", Median(infoShare)}}});
}

// Resident memory over 100,000 forwarded requests with the log at info: after 10,000 (pools,
// buffers and the log's batches warm) and after all of them.
void BM_ForwardMemory(benchmark::State& state) {
    const auto server = ServerOrSkip(state);
    if (!server) return;
    SetLogLevel(Mode::ForwardLogged);
    Load load(Mode::ForwardLogged, *server, "/small", 0);
    long warm = 0, end = 0;
    for (auto _ : state) {
        // Both stretches go through the same Load, so the second reuses the connections and
        // buffers of the first, and growth between the two readings comes from the further 90,000
        // requests.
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

// Ends without a semicolon so that each use can append its concurrencies with Arg, which the
// function reads as state.range(0). Real time is needed because the loop spends part of a run
// waiting for the server, and rates over CPU time alone would leave that out.
#define FORWARD_BENCH(fn, mode, label) \
    BENCHMARK_CAPTURE(fn, label, mode)->ArgName("concurrency")->UseRealTime()->MinTime(1.0)

FORWARD_BENCH(BM_Small, Mode::Bare, bare)->Arg(1)->Arg(16)->Arg(64);
FORWARD_BENCH(BM_Small, Mode::ForwardQuiet, forward_quiet)->Arg(1)->Arg(16)->Arg(64);
FORWARD_BENCH(BM_Small, Mode::ForwardLogged, forward_logged)->Arg(1)->Arg(16)->Arg(64);
FORWARD_BENCH(BM_Big, Mode::Bare, bare)->Arg(1)->Arg(16);
FORWARD_BENCH(BM_Big, Mode::ForwardQuiet, forward_quiet)->Arg(1)->Arg(16);
FORWARD_BENCH(BM_Big, Mode::ForwardLogged, forward_logged)->Arg(1)->Arg(16);
BENCHMARK(BM_BigCeiling)->UseRealTime()->MinTime(1.0);
// A single iteration, because the function already repeats its measurement over kRounds rounds.
// Otherwise the library would repeat the whole set to fill its minimum time.
BENCHMARK(BM_SmallRounds)
    ->ArgName("concurrency")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One iteration for the same reason as above.
BENCHMARK(BM_BigRounds)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints what the benchmarks left in Rounds and Summary. A filter on the command line may have run
// just some of them, so either may be empty and a row may lack modes.
void PrintSummary() {
    if (!Rounds().empty()) {
        std::printf("\nMedians over %d rounds, each running the modes back to back:\n", kRounds);
        for (const RoundsResult& r : Rounds()) {
            std::printf("%-34s", r.label.c_str());
            for (const auto& [name, value] : r.medians)
                std::printf("  %s %.2f", name.c_str(), value);
            std::printf("\n");
        }
    }
    if (Summary().empty()) return;
    std::printf("\nPer request CPU (microseconds) and ratios, all from this run:\n");
    std::printf("%-10s %5s %12s %12s %12s %12s %10s %10s %10s %12s\n", "path", "conc", "nginx",
                "bare", "fwd-quiet", "fwd-info", "bare/ngx", "quiet/bare", "info/bare",
                "MB/s(bare,quiet,info)");
    for (const auto& [key, modes] : Summary()) {
        // A mode that did not run yields zeros, which `ratio` turns into 0.00 instead of an
        // infinity or a NaN in the table.
        auto get = [&](Mode m) {
            auto it = modes.find(m);
            return it == modes.end() ? Figures{} : it->second;
        };
        const Figures bare = get(Mode::Bare), quiet = get(Mode::ForwardQuiet),
                      info = get(Mode::ForwardLogged);
        auto ratio = [](double a, double b) { return b > 0 && a > 0 ? a / b : 0.0; };
        std::printf(
            "%-10s %5d %12.2f %12.2f %12.2f %12.2f %10.2f %10.2f %10.2f %6.0f,%6.0f,%6.0f\n",
            key.first.c_str(), key.second, bare.serverUs, bare.clientUs, quiet.clientUs,
            info.clientUs, ratio(bare.clientUs, bare.serverUs),
            ratio(quiet.clientUs, bare.clientUs), ratio(info.clientUs, bare.clientUs),
            bare.bytesPerSecond / 1e6, quiet.bytesPerSecond / 1e6, info.bytesPerSecond / 1e6);
    }
    const auto big = Summary().find({"/big.bin", 1});
    // The closing line needs the ceiling and the bare run at concurrency 1; a missing quiet or
    // info run merely shows as 0.00.
    if (big != Summary().end() && big->second.count(Mode::Ceiling) != 0 &&
        big->second.count(Mode::Bare) != 0) {
        const double ceiling = big->second.at(Mode::Ceiling).bytesPerSecond;
        auto share = [&](Mode m) {
            auto it = big->second.find(m);
            return it == big->second.end() || ceiling <= 0 ? 0.0
                                                           : it->second.bytesPerSecond / ceiling;
        };
        std::printf(
            "1 MiB at concurrency 1: ceiling (%s) %.0f MB/s; bare %.2f, forward quiet %.2f, "
            "forward "
            "info %.2f of it\n",
            ModeName(Mode::Ceiling), ceiling / 1e6, share(Mode::Bare), share(Mode::ForwardQuiet),
            share(Mode::ForwardLogged));
    }
    std::printf("(%s: %s; nginx column: worker CPU per request during the bare-client run)\n",
                ModeName(Mode::Bare), "no log lines");
}

}  // namespace

// The order matters: heap settings before the large allocations, the log before any benchmark, and
// the summary after all of them have run.
int main(int argc, char** argv) {
    // The entry point's heap settings: freed bodies of a few MiB stay in the heap for the next
    // request instead of being unmapped and faulted in again.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // The setting above keeps blocks below 32 MiB in the heap; this one keeps free memory at the
    // heap's top from going back to the system until it exceeds 32 MiB. A freed 1 MiB body needs
    // both to stay resident.
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    SetUpLogOnce();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    // The writer and the compressor must be done with the directory before it is removed, or they
    // could still be creating files in it.
    tarnix::log::Flush();
    tarnix::log::GetLogger().WaitForBackgroundWork();
    std::error_code ec;
    // The overload with an error code doesn't throw on a file system error, so a leftover
    // directory does not turn a finished run into a failed one.
    std::filesystem::remove_all(LogDir(), ec);
    return 0;
}
