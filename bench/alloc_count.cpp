// A counting allocator for a measuring build of tarnix (tarnix-counted): every malloc, calloc
// and realloc that hands out a block (operator new included, which allocates through malloc) adds
// one to a counter in a shared file, so a benchmark can read the allocations a load cost from
// outside the process while it runs.
//
// The file is named by TARNIX_ALLOC_COUNTER and must hold at least 16 bytes: the allocations and
// the bytes asked for, as two 64-bit counters. Without it the counts are kept in the process
// alone. The blocks themselves come from glibc's allocator as usual.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
}

namespace {

struct Counters {
    std::atomic<std::uint64_t> allocations;
    std::atomic<std::uint64_t> bytes;
};

Counters g_local{};
Counters* g_counters = &g_local;

void Count(std::size_t size) {
    g_counters->allocations.fetch_add(1, std::memory_order_relaxed);
    g_counters->bytes.fetch_add(size, std::memory_order_relaxed);
}

// Runs before main and before any thread exists; allocations made earlier count locally.
__attribute__((constructor)) void MapCounters() {
    const char* path = std::getenv("TARNIX_ALLOC_COUNTER");
    if (path == nullptr) return;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* map = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map != MAP_FAILED) g_counters = static_cast<Counters*>(map);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    Count(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    Count(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
    Count(size);
    return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

}  // extern "C"
