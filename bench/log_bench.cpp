// The caller's cost of one log line: formatting into the thread's buffer and handing the line to
// the writer thread, in both line formats, with the log going to a rotating file as in a run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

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

void SetUp(const LogDir& dir, bool development, std::string level) {
    LogConfig config;
    config.Level = std::move(level);
    config.Format = "text";
    config.Development = development;
    config.ServiceName = "tarnix-client";
    config.FilePath = (dir.path / "logs" / "tarnix-client.log").string();
    config.FileOnly = true;
    // Rotation at this rate would gzip a file every few hundred milliseconds on the other core;
    // a large maximum keeps that out of the caller's figure.
    config.MaxSizeMB = 4096;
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

// The same line with the "error" field, which the text format quotes.
void BM_ErrorLine(benchmark::State& state, bool development) {
    LogDir dir;
    SetUp(dir, development, "info");
    const tarnix::Error err("Get \"http://localhost:3000/\": dial tcp 127.0.0.1:3000: connect: connection refused");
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
        Infof("📦 Forwarding request {} {} to http://localhost:{} (id {})", "GET", "/api/items", 3000,
              ++id);
    }
    if (state.thread_index() == 0) {
        Finish(state, blocks);
        delete dir;
    }
}
BENCHMARK(BM_LineFourThreads)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
