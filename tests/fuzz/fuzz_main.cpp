// The libFuzzer entry of one fuzz target, chosen at build time by TARNIX_FUZZ_TARGET.

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {

void Fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace tarnix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Decoders may log; a line per input would drown the fuzzer's own output.
    tarnix::log::Initialize("fatal", "text", "fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnix::fuzz::TARNIX_FUZZ_TARGET(data, size);
    return 0;
}
