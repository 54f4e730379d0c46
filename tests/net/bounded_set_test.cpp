/*
 * Pins down a set of strings that holds a fixed number of keys and drops the oldest when a new one
 * needs room. Age counts from the first Add, and the result of Add tells whether the key was new.
 * The last test fills two sets from four threads to show that both rules hold under contention.
 */
#include "net/bounded_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::net {
namespace {

TEST(BoundedSet, KeepsTheNewestEntriesUpToItsCapacity) {
    BoundedSet set;
    ASSERT_EQ(set.Capacity(), 17u);
    for (int i = 0; i < 18; ++i) EXPECT_TRUE(set.Add("req-" + std::to_string(i)));
    EXPECT_EQ(set.Size(), 17u);
    EXPECT_FALSE(set.Has("req-0")) << "the oldest entry makes room";
    for (int i = 1; i < 18; ++i) EXPECT_TRUE(set.Has("req-" + std::to_string(i))) << i;
}

TEST(BoundedSet, RepeatedKeyIsNotAddedTwiceAndKeepsItsAge) {
    BoundedSet set(3);
    EXPECT_TRUE(set.Add("a"));
    EXPECT_FALSE(set.Add("a"));
    EXPECT_TRUE(set.Add("b"));
    EXPECT_TRUE(set.Add("c"));
    EXPECT_FALSE(set.Add("a"));  // still the oldest
    EXPECT_TRUE(set.Add("d"));
    EXPECT_FALSE(set.Has("a"));
    EXPECT_TRUE(set.Has("b"));
    EXPECT_TRUE(set.Has("d"));
    EXPECT_EQ(set.Size(), 3u);
    EXPECT_TRUE(set.Add("a")) << "an evicted key can come back";

    set.Clear();
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_FALSE(set.Has("d"));
}

TEST(BoundedSet, ConcurrentAdds) {
    constexpr int kThreads = 4;
    constexpr int kKeys = 2000;

    // The same keys from every thread: each is reported new exactly once.
    BoundedSet large(kKeys);
    std::atomic<int> firstAdds{0};
    // Distinct keys per thread into the default capacity: the bound holds under contention.
    BoundedSet small;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                if (large.Add("k" + std::to_string(i))) firstAdds.fetch_add(1);
                small.Add(std::to_string(t) + "/" + std::to_string(i));
                (void)small.Has("0/0");
            }
        });
    }
    for (auto& th : threads) th.join();
    // The capacity of `large` equals the number of distinct keys, so nothing is evicted, and of
    // 8000 calls exactly 2000 may report a new key.
    EXPECT_EQ(firstAdds.load(), kKeys);
    EXPECT_EQ(large.Size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(small.Size(), 17u);
    int present = 0;
    for (int t = 0; t < kThreads; ++t) {
        present += small.Has(std::to_string(t) + "/" + std::to_string(kKeys - 1)) ? 1 : 0;
    }
    // Whichever Add came last overall stored some thread's final key, and nothing could push it
    // out afterwards. Which thread that was is left to chance.
    EXPECT_GE(present, 1) << "the last key written is among the newest";
}

}  // namespace
}  // namespace tarnix::net
