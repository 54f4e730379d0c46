/*
 * Checks how a body becomes text for the inspector feed: gzip decompression with a bound on the
 * kept bytes, then the display form of plain, oversized and binary bodies. Gzip() builds the
 * compressed inputs for a table of cases, which are judged by outcome, kept prefix, full size and
 * error text.
 */
#include "forward/feed_text.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace tarnix::forward {
namespace {

std::string Gzip(const std::string& bytes, const char* fileName = nullptr) {
    z_stream zs{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip wrapper; without it the stream would get a
    // zlib header instead.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    gz_header header{};
    if (fileName != nullptr) {
        header.name = reinterpret_cast<Bytef*>(const_cast<char*>(fileName));
        deflateSetHeader(&zs, &header);
    }
    // The single Z_FINISH call below needs room for the whole stream, so the bound is taken after
    // the optional header is set. The resize to total_out then drops the unused tail.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Decompression for the inspector keeps only what the feed can show, but counts every byte.
TEST(GunzipForFeed, Outcomes) {
    using O = GunzipFeed::Outcome;
    struct Case {
        std::string name;
        std::string body;
        std::size_t keep;
        O outcome;
        std::string prefix;
        std::size_t size;
    };
    const std::string zeros(20 * 1024 * 1024, '0');
    const std::string gz = Gzip("hello world");
    // "data cut short" still holds 2 of the 8 gzip trailer bytes, so its text is complete, yet the
    // outcome is Failed with an empty prefix and size 0.
    std::vector<Case> cases = {
        {"one member", gz, 100, O::Ok, "hello world", 11},
        {"file name in the header", Gzip("named", "page.html"), 100, O::Ok, "named", 5},
        {"members joined", Gzip("one ") + Gzip("two"), 100, O::Ok, "one two", 7},
        {"kept part only, whole size counted", Gzip(zeros), 10, O::Ok, "0000000000", zeros.size()},
        {"empty", "", 100, O::NotGzip, "", 0},
        {"not gzip", "plain text body", 100, O::NotGzip, "", 0},
        {"header cut short", gz.substr(0, 6), 100, O::NotGzip, "", 0},
        {"data cut short", gz.substr(0, gz.size() - 6), 100, O::Failed, "", 0},
        {"garbage after a member", gz + "xxxxxxxxxxxx", 100, O::Failed, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GunzipFeed r = GunzipForFeed(c.body, c.keep);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.prefix, c.prefix);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.error.empty(), c.outcome != O::Failed) << r.error;
    }
}

TEST(FeedText, Forms) {
    // The limit is 100 * 1024 = 102400 bytes: one byte more is cut and gets the notice, exactly
    // that many pass unchanged.
    const std::string big(102401, 'x');
    EXPECT_EQ(FeedText(big, big.size(), "text/plain", false),
              std::string(102400, 'x') + "\n\n[Content truncated - too large to display]");
    EXPECT_EQ(FeedText(std::string(102400, 'x'), 102400, "", false), std::string(102400, 'x'));
    EXPECT_EQ(FeedText("", 0, "image/png", false), "[Binary content - 0 bytes]");
    EXPECT_EQ(FeedText("", 0, "image/png", true), "") << "an empty request body is shown empty";
    EXPECT_EQ(FeedText("abc", 3, "image/png", true), "[Binary content - 3 bytes]");
}

}  // namespace
}  // namespace tarnix::forward
