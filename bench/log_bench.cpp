// The caller's cost of one log line: formatting into the thread's buffer and handing the line to
// the writer thread, in both line formats, with the log going to a rotating file as in a run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "log/gzip.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnix::log;

struct LogDir {
    LogDir() {
        std::string templ = (fs::temp_directory_path() / "tarnix-log-bench-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~LogDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void SetUp(const LogDir& dir, bool development, std::string level, int maxSizeMB = 4096) {
    LogConfig config;
    config.Level = std::move(level);
    config.Format = "text";
    config.Development = development;
    config.ServiceName = "tarnix-client";
    config.FilePath = (dir.path / "logs" / "tarnix-client.log").string();
    config.FileOnly = true;
    // Rotation at this rate would gzip a file every few hundred milliseconds; the default large
    // maximum keeps that out of the figure, the production size of 10 MB puts it in.
    config.MaxSizeMB = maxSizeMB;
    InitializeWithConfig(config);
}

// Voluntary context switches of the calling thread: the times it blocked (on the hand-off lock
// or because the writer fell behind) rather than being preempted.
long CallerBlocks() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

void Finish(benchmark::State& state, long blocksBefore) {
    state.counters["caller_blocks"] = static_cast<double>(CallerBlocks() - blocksBefore);
    Flush();
    GetLogger().WaitForBackgroundWork();
    state.SetItemsProcessed(state.iterations());
}

// A typical line of the forwarder: a mark, a few operands of mixed types.
void BM_Line(benchmark::State& state, bool development) {
    LogDir dir;
    SetUp(dir, development, "info");
    std::int64_t id = 0;
    const long blocks = CallerBlocks();
    for (auto _ : state) {
        Infof("📦 Forwarding request {} {} to http://localhost:{} (id {})", "GET",
              "/api/items?page=2&sort=desc", 3000, ++id);
    }
    Finish(state, blocks);
}
BENCHMARK_CAPTURE(BM_Line, json, false);
BENCHMARK_CAPTURE(BM_Line, text, true);

// The forwarder's own form: a format string compiled ahead, one or two operands, as in the
// ~25 lines each forwarded request writes. Run on one CPU (taskset -c 0), the real time per
// line is everything a line costs that core: the caller, the writer thread, the file's system
// calls and, in the rotating cases, renaming and compressing a 10 MB file every few seconds.
void BM_CompiledLine(benchmark::State& state, bool development, int maxSizeMB) {
    LogDir dir;
    SetUp(dir, development, development ? "debug" : "info", maxSizeMB);
    std::int64_t id = 0;
    const std::string path = "/api/items?page=2&sort=desc";
    const long blocks = CallerBlocks();
    for (auto _ : state) {
        Infof(FMT_COMPILE("🔄 Processing request: {} {}"), "GET", path);
        Infof(FMT_COMPILE("📦 Body size: {} bytes"), ++id);
    }
    Finish(state, blocks);
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK_CAPTURE(BM_CompiledLine, json, false, 4096);
BENCHMARK_CAPTURE(BM_CompiledLine, text, true, 4096);
BENCHMARK_CAPTURE(BM_CompiledLine, json_rotating, false, 10);
BENCHMARK_CAPTURE(BM_CompiledLine, text_rotating, true, 10);

// One forwarded request's worth of lines at info (22, as the forwarder writes them for a small
// answer with five header fields), one by one or in the batches the forwarder writes them in, on
// the production file size, in both line formats.
// Real time per request on one CPU is what the request's log costs that core in all.
void BM_RequestLines(benchmark::State& state, bool batched, bool development) {
    LogDir dir;
    SetUp(dir, development, "info", 10);
    std::int64_t id = 0;
    const std::string path = "/small";
    const std::string url = "http://localhost:8081/small";
    const std::string headers[5][2] = {{"Connection", "keep-alive"},
                                       {"Content-Length", "79"},
                                       {"Content-Type", "text/plain"},
                                       {"Date", "Tue, 15 Dec 2026 16:59:53 GMT"},
                                       {"Server", "nginx/1.22.1"}};
    auto stretch = [&](auto&& lines) {
        if (batched) {
            LineBatch batch;
            lines();
        } else {
            lines();
        }
    };
    const long blocks = CallerBlocks();
    for (auto _ : state) {
        const std::string rid = fmt::format("req-{}", ++id);
        stretch([&] {
            Infof(FMT_COMPILE("🔄 Processing request: {} {}"), "GET", path);
            Infof(FMT_COMPILE("📡 Request ID: {}"), rid);
            Infof(FMT_COMPILE("🎯 Local RequestPath: {}"), url);
            Infof(FMT_COMPILE("📋 Request headers count: {}"), 2);
            Infof(FMT_COMPILE("📋   {}: {}"), "Accept", "*/*");
            Infof(FMT_COMPILE("📋   {}: {}"), "User-Agent", "forward-bench");
            Infof(FMT_COMPILE("📝 Request body ([]byte): {} bytes"), 0);
            Infof(FMT_COMPILE("⏱️  Executing request to local server..."));
        });
        stretch([&] {
            Infof(FMT_COMPILE("{} Response received: {} {}{}"), "✅", 200, "200 OK", "");
            Infof(FMT_COMPILE("📄 Content-Type: {}"), "text/plain");
            Infof(FMT_COMPILE("📏 Content-Length: {}"), "79");
            Infof(FMT_COMPILE("📖 Reading response body..."));
        });
        stretch([&] {
            Infof(FMT_COMPILE("📦 Body size: {} bytes"), 79);
            Infof(FMT_COMPILE("📋 Response headers collected: {} headers"), 5);
            for (const auto& h : headers) Infof(FMT_COMPILE("   {}: []string = [{}]"), h[0], h[1]);
            Infof(FMT_COMPILE("📝 Sending text response: {}, {} bytes"), "text/plain", 79);
            Infof(FMT_COMPILE("🚀 Sending response: {}, {} headers, body type: []byte"), 200, 5);
            Infof(FMT_COMPILE("{} Request {} completed (status: {})"), "✅", rid, 200);
        });
    }
    Finish(state, blocks);
}
BENCHMARK_CAPTURE(BM_RequestLines, json_one_by_one, false, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestLines, json_batched, true, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestLines, text_one_by_one, false, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestLines, text_batched, true, true)->UseRealTime();

// The same line with the "error" field, which the text format quotes.
void BM_ErrorLine(benchmark::State& state, bool development) {
    LogDir dir;
    SetUp(dir, development, "info");
    const tarnix::Error err(
        "Get \"http://localhost:3000/\": dial tcp 127.0.0.1:3000: connect: connection refused");
    const long blocks = CallerBlocks();
    for (auto _ : state) {
        WithError(err).Errorf("❌ Failed to forward request {}", "/api/items");
    }
    Finish(state, blocks);
}
BENCHMARK_CAPTURE(BM_ErrorLine, json, false);
BENCHMARK_CAPTURE(BM_ErrorLine, text, true);

// A debug line below the threshold of a normal run.
void BM_DroppedDebugLine(benchmark::State& state) {
    LogDir dir;
    SetUp(dir, false, "info");
    std::int64_t id = 0;
    const long blocks = CallerBlocks();
    for (auto _ : state) Debugf("chunk {} of {}", ++id, 10);
    Finish(state, blocks);
}
BENCHMARK(BM_DroppedDebugLine);

// Four threads logging at once contend for the hand-off.
void BM_LineFourThreads(benchmark::State& state) {
    static LogDir* dir = nullptr;
    if (state.thread_index() == 0) {
        dir = new LogDir;
        SetUp(*dir, false, "info");
    }
    std::int64_t id = 0;
    const long blocks = CallerBlocks();
    for (auto _ : state) {
        Infof("📦 Forwarding request {} {} to http://localhost:{} (id {})", "GET", "/api/items",
              3000, ++id);
    }
    if (state.thread_index() == 0) {
        Finish(state, blocks);
        delete dir;
    }
}
BENCHMARK(BM_LineFourThreads)->Threads(4)->UseRealTime();

// The backup compressor on a rotated file's worth of forwarder lines, fed in the pieces the
// rotation reads; bytes per second of log text.
void BM_GzipLogLines(benchmark::State& state) {
    std::string text;
    for (int i = 0; text.size() < (4u << 20); ++i) {
        text += fmt::format(
            R"({{"level":"info","msg":"📋   {}: {}","service":"tarnix-client","time":"2024-03-05T07:08:{:02}.{:03}Z"}})"
            "\n",
            i % 3 == 0 ? "Accept" : "User-Agent", i % 7 == 0 ? "*/*" : "forward-bench",
            i / 9000 % 60, i / 9 % 1000);
    }
    constexpr std::size_t kPiece = 256 * 1024;
    GzipEncoder encoder;
    fmt::memory_buffer packed;
    std::size_t packedSize = 0;
    for (auto _ : state) {
        encoder.Reset();
        packedSize = 0;
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            packed.clear();
            encoder.Write(std::string_view(text).substr(at, kPiece), packed);
            packedSize += packed.size();
        }
        packed.clear();
        encoder.Finish(packed);
        packedSize += packed.size();
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["ratio"] = static_cast<double>(packedSize) / static_cast<double>(text.size());
}
BENCHMARK(BM_GzipLogLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
