#pragma once
// The inside of JSON strings as this system writes them, in the log, the inspector's feed and
// the wire messages: ", \ and control characters escaped, <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, each byte that does not start well-formed
// UTF-8 as \ufffd, everything else as it is. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix::base {

/// How backspace and form feed are written: as \b and \f, or as \u0008 and \u000c. Readers take
/// both; the log and the inspector write the short forms, the wire messages the long ones.
enum class JsonControls { Short, Hex };

/// Room that PutJsonEscaped may need per input byte (\ufffd stands for one byte).
inline constexpr std::size_t kJsonEscapeRoom = 6;

/// Writes `s` escaped at `w`, which has room for kJsonEscapeRoom bytes per input byte; returns
/// the end of what was written.
char* PutJsonEscaped(char* w, std::string_view s, JsonControls controls);

/// True when a JSON string takes `s` exactly as it is (PutJsonEscaped would copy it).
bool JsonTakesAsIs(std::string_view s);

/// Where a text of `size` bytes from `s` may be cut without splitting a well-formed UTF-8
/// sequence: `size`, or up to three bytes less.
std::size_t Utf8SafeCut(std::string_view s, std::size_t size);

/// Appends `s` escaped to `out`. Safe runs are copied as they stand, so `out` grows by what is
/// written and nothing is filled in advance (a std::string's resize would zero the room first).
void AppendJsonEscaped(std::string& out, std::string_view s, JsonControls controls);

/// Appends `s` escaped to `out`, a contiguous character buffer with size(), resize() and data()
/// whose resize leaves new room unwritten (fmt::memory_buffer). Works in blocks, so `out` grows
/// by little more than what is written.
template <class Buffer>
void AppendJsonEscaped(Buffer& out, std::string_view s, JsonControls controls) {
    constexpr std::size_t kBlock = 4096;
    while (!s.empty()) {
        const std::size_t take = s.size() <= kBlock ? s.size() : Utf8SafeCut(s, kBlock);
        const std::size_t at = out.size();
        out.resize(at + kJsonEscapeRoom * take);
        char* end = PutJsonEscaped(out.data() + at, s.substr(0, take), controls);
        out.resize(static_cast<std::size_t>(end - out.data()));
        s.remove_prefix(take);
    }
}

}  // namespace tarnix::base
