#pragma once
// A fast gzip encoder for rotated log files. Log text repeats itself line after line, so a
// single-probe LZ77 search with the fixed Huffman code of deflate finds nearly all of what a
// full search would, at a fraction of the cost: the output is larger than zlib's default level
// but the compression takes a few times less CPU, which matters because it runs beside the event
// loop every time the log rotates under load. Any gzip reader decompresses the output.
//
// One encoder serves one stream, from one thread at a time.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::log {

class GzipEncoder {
  public:
    GzipEncoder();

    /// Compresses `data`, the next part of the stream, appending whole bytes of output to `out`
    /// (the gzip header comes with the first call). Earlier parts serve as history, so a stream
    /// fed in pieces compresses about as well as in one.
    void Write(std::string_view data, fmt::memory_buffer& out);
    /// Ends the stream: the end of the deflate block and the gzip trailer (CRC-32 and length).
    /// Call once, after the last Write.
    void Finish(fmt::memory_buffer& out);
    /// Starts a new stream, keeping the memory of the last one (for one file after another).
    void Reset();

  private:
    static constexpr std::size_t kWindow = 32 * 1024;
    static constexpr int kHashBits = 15;

    void writePiece(std::string_view data, fmt::memory_buffer& out);
    char* compress(char* w, std::size_t from, std::size_t to);
    char* putBits(char* w, std::uint32_t value, int count);

    std::vector<char> history_;         // the last kWindow bytes before the current part, then it
    std::uint64_t historyStart_ = 0;    // stream position of history_[0]
    std::vector<std::uint32_t> table_;  // hash of 4 bytes -> stream position (low 32 bits)
    std::uint64_t bits_ = 0;
    int bitCount_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    bool started_ = false;
};

/// The CRC-32 of gzip over `data`, continuing `crc` (0 to start), as zlib's crc32 computes it.
std::uint32_t Crc32(std::uint32_t crc, std::string_view data);

}  // namespace tarnix::log
