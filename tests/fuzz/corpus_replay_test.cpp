// Every seed and every finding of the fuzz targets, run through its target as an ordinary test:
// one case per decoder over its corpus directory (tests/fuzz/<target>/).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {

void Fail(std::string_view what) { ADD_FAILURE() << what; }

namespace {

namespace fs = std::filesystem;

struct Corpus {
    const char* name;
    Target target;
};

std::ostream& operator<<(std::ostream& out, const Corpus& c) { return out << c.name; }

std::string CorpusName(const ::testing::TestParamInfo<Corpus>& param) { return param.param.name; }

class CorpusReplay : public ::testing::TestWithParam<Corpus> {};

TEST_P(CorpusReplay, EveryInputHoldsTheTargetsChecks) {
    log::Initialize("fatal", "text", "fuzz");
    const fs::path dir = fs::path(TARNIX_FUZZ_CORPUS_DIR) / GetParam().name;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    // A missing or emptied directory would pass without running anything.
    ASSERT_GE(files.size(), 3u) << dir;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        GetParam().target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, CorpusReplay,
    ::testing::Values(Corpus{"control_message", ControlMessage},
                      Corpus{"forward_request", ForwardRequest},
                      Corpus{"chunk_frames", ChunkFrames}, Corpus{"tunnel_record", TunnelRecord},
                      Corpus{"flags", Flags}, Corpus{"replay_payload", ReplayPayload},
                      Corpus{"manifest", Manifest}, Corpus{"checksum", Checksum}),
    CorpusName);

}  // namespace
}  // namespace tarnix::fuzz
