#include "log/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace tarnix::log {
namespace {

std::string GzipCompress(std::string_view data) {
    GzipEncoder encoder;
    fmt::memory_buffer out;
    encoder.Write(data, out);
    encoder.Finish(out);
    return fmt::to_string(out);
}

// zlib's reader, which checks the header, every code, the distances against the window, the
// CRC-32 and the length. Fails the test on any error.
std::string Gunzip(const std::string& in) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 16 + MAX_WBITS), Z_OK);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[64 * 1024];
    int r = Z_OK;
    while (r == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        out.append(buf, sizeof buf - s.avail_out);
        if (r == Z_BUF_ERROR && s.avail_in == 0) break;
    }
    EXPECT_EQ(r, Z_STREAM_END) << (s.msg != nullptr ? s.msg : "");
    EXPECT_EQ(s.avail_in, 0u) << "bytes after the gzip trailer";
    inflateEnd(&s);
    return out;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFFu);
    return s;
}

std::string LogLines(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        s +=
            "{\"level\":\"info\",\"msg\":\"\xf0\x9f\x93\xa6 Body size: " + std::to_string(i % 997) +
            " bytes\",\"service\":\"tarnix-client\",\"time\":\"2026-12-15T07:46:30." +
            std::to_string(100 + i % 900) + "Z\"}\n";
    }
    return s;
}

// Every match length from 3 to past the longest (258): a random stem repeated with growing
// lengths, each copy preceded by a marker byte so that matches end where intended.
std::string AllMatchLengths() {
    const std::string stem = RandomBytes(300, 7);
    std::string s = stem;
    for (std::size_t len = 3; len <= 300; ++len) s += "\x01" + stem.substr(0, len);
    return s;
}

TEST(Gzip, RoundTripsThroughZlib) {
    const std::string block = RandomBytes(32768, 1);
    const std::string longer = RandomBytes(32769, 2);
    struct Case {
        const char* name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"shorter than the hashed prefix", "abc"},
        {"every byte value, incompressible", RandomBytes(100000, 3)},
        {"a run: overlapping matches at distance 1", std::string(100000, 'a')},
        {"repeat at exactly the window's distance", block + block},
        {"repeat just beyond the window", longer + longer},
        {"every match length", AllMatchLengths()},
        {"log lines over many windows", LogLines(20000)},
    };
    // One encoder for every stream below, as the rotation uses it: a stream must owe nothing to
    // the ones before it (history, pending bits, CRC, length, header).
    GzipEncoder encoder;
    fmt::memory_buffer out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Gunzip(GzipCompress(c.data)), c.data);
        // Fed in pieces that cut through matches and windows: the same stream comes back.
        for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}}) {
            if (c.data.size() > 70000 && piece == 1) continue;
            SCOPED_TRACE(piece);
            encoder.Reset();
            out.clear();
            for (std::size_t at = 0; at < c.data.size(); at += piece) {
                encoder.Write(std::string_view(c.data).substr(at, piece), out);
            }
            encoder.Finish(out);
            EXPECT_EQ(Gunzip(fmt::to_string(out)), c.data);
        }
    }
}

// The folded CRC against zlib's at every length around the 16- and 64-byte steps, at odd
// offsets, and continued across calls.
TEST(Gzip, Crc32MatchesZlib) {
    const std::string data = RandomBytes(4096, 9);
    for (std::size_t n = 0; n <= 300; ++n) {
        for (std::size_t off : {std::size_t{0}, std::size_t{3}}) {
            SCOPED_TRACE(::testing::Message() << n << " bytes at " << off);
            const auto* p = reinterpret_cast<const Bytef*>(data.data() + off);
            EXPECT_EQ(Crc32(0, std::string_view(data).substr(off, n)), crc32_z(0, p, n));
        }
    }
    const std::uint32_t whole = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    EXPECT_EQ(Crc32(Crc32(0, std::string_view(data).substr(0, 1000)),
                    std::string_view(data).substr(1000)),
              whole);
}

TEST(Gzip, LogTextShrinksManyTimes) {
    const std::string text = LogLines(50000);
    const std::string packed = GzipCompress(text);
    EXPECT_LT(packed.size() * 10, text.size()) << "log text should compress at least tenfold";
    EXPECT_EQ(Gunzip(packed), text);
}

}  // namespace
}  // namespace tarnix::log
