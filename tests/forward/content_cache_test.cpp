/*
 * Checks that the content cache counts distinct marked strings, forgets them on Clear(), and holds
 * up when three threads mark, query and clear one instance at once.
 */
#include "forward/content_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnix::forward {
namespace {

const std::string kHash(64, 'a');

TEST(ContentCache, EmptyWhenNewAndAfterClear) {
    auto cache = NewContentCache();
    EXPECT_EQ(cache.Size(), 0u);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);

    // Marking one string twice adds one entry, so three marks over two distinct strings give a
    // size of 2.
    cache.Mark(kHash);
    cache.Mark(kHash);
    cache.Mark(std::string(64, 'b'));
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_TRUE(cache.Has(kHash));
    EXPECT_FALSE(cache.Has(std::string(64, 'c')));

    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.Has(kHash));
}

TEST(ContentCache, ClearBesideReadersAndWriters) {
    ContentCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                cache.Mark(std::to_string(t) + ":" + std::to_string(i));
                (void)cache.Has(kHash);
                (void)cache.Size();
                if (i % 100 == 0) cache.Clear();
            }
        });
    }
    for (auto& th : threads) th.join();
    // A thread may mark more strings after the last Clear() in the loops, so the size is only
    // known once the threads are joined and this call has run.
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace tarnix::forward
