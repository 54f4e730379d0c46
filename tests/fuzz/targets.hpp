#pragma once
// The fuzz targets: one function per decoder that takes arbitrary bytes, runs them through the
// decoder and checks what must hold for every input. The same functions run under libFuzzer (the
// fuzz preset, one executable each) and over the seed corpora in the ordinary test suite.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnix::fuzz {

/// Reports a property that the current input breaks. The fuzzer prints it and aborts, so the
/// input is saved as a finding; the corpus replay test records it as a failure and goes on.
/// Defined by each of the two drivers.
void Fail(std::string_view what);

/// Fail(what) unless `ok`.
inline void Check(bool ok, std::string_view what) {
    if (!ok) Fail(what);
}

using Target = void (*)(const std::uint8_t* data, std::size_t size);

/// The JSON control-message reader; what it accepts, written again, reads back the same.
void ControlMessage(const std::uint8_t* data, std::size_t size);
/// The hand-written forwarded-request decoder against the generated parser.
void ForwardRequest(const std::uint8_t* data, std::size_t size);
/// Binary frames as a connection reads them (chunks through the assembler), against a plain
/// model of reassembly.
void ChunkFrames(const std::uint8_t* data, std::size_t size);
/// The tunnel record of the service's API.
void TunnelRecord(const std::uint8_t* data, std::size_t size);
/// The command line: arguments separated by NUL bytes.
void Flags(const std::uint8_t* data, std::size_t size);
/// The inspector's replay payload.
void ReplayPayload(const std::uint8_t* data, std::size_t size);
/// The self-update manifest.
void Manifest(const std::uint8_t* data, std::size_t size);
/// The self-update checksum text.
void Checksum(const std::uint8_t* data, std::size_t size);

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarnix::fuzz
