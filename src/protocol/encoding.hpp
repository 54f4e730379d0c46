#pragma once
// Text-level building blocks of the wire formats: standard padded base64, and JSON texts
// written by this system. Pure functions; any thread.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnix::protocol {

/// Length of the standard padded base64 form of `size` bytes.
constexpr std::size_t Base64EncodedSize(std::size_t size) { return (size + 2) / 3 * 4; }
/// Appends the standard padded base64 form of `bytes` to `out`, written in place.
void AppendBase64(std::string_view bytes, std::string& out);
std::string Base64Encode(std::string_view bytes);
/// Decodes standard padded base64; fails on any character outside the alphabet or bad padding.
Result<std::string> Base64Decode(std::string_view text);
/// Appends the bytes `text` decodes to (standard padded base64) to `out`; false, with `out` as
/// it was, when `text` is not such base64.
bool AppendBase64Decoded(std::string_view text, std::string& out);

namespace detail {
/// The widest vector code base64 uses: 0 none, 1 SSSE3 (16 lanes), 2 AVX2 (32 lanes). It starts
/// at the widest the processor offers; a lower level lets tests cover the narrower code on any
/// machine. A level above what the processor offers is lowered to it. Not for use while other
/// threads encode or decode.
int Base64VectorLevel();
void SetBase64VectorLevel(int level);
}  // namespace detail

/// Appends `text` as a quoted JSON string: ", \ and control characters escaped (\n, \r, \t or
/// \u00XX), <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
/// each byte that is not part of well-formed UTF-8 as \ufffd.
void AppendJsonString(std::string_view text, std::string& out);
/// Appends any JSON value with the same string rules; object members in ascending key order.
void AppendJsonValue(const boost::json::value& value, std::string& out);

}  // namespace tarnix::protocol
