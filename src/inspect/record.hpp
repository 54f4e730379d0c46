#pragma once
// The live feed's JSON records and the replay's payload: pure encoding and decoding, any thread.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/message.hpp"

namespace tarnix::inspect {

/// One record of the live feed. Empty texts, an empty header map and zero numbers are left out
/// of the JSON; type, id and timestamp are always written.
struct InspectMessage {
    std::string_view Type{};  // "http_request" or "http_response"
    std::string_view ID{};
    std::string_view Timestamp{};
    std::string_view Method{};
    std::string_view Path{};
    const protocol::HeaderMap* Headers = nullptr;
    std::string_view Body{};
    std::int64_t BodySize = 0;
    std::int64_t Status = 0;
};

/// The record as one JSON object with the keys type, id, timestamp, method, path, headers,
/// body, bodySize, status in that order. Invalid UTF-8 bytes become U+FFFD.
std::string EncodeInspectMessage(const InspectMessage& message);

/// `t` in local time as RFC 3339 text: the zone as "Z" or "+hh:mm", the fraction of the second
/// to nine digits at most with trailing zeros dropped, and none when it is zero.
std::string FormatTimestamp(const std::timespec& t);

/// The JSON body of a replay request. Keys match in any letter case; other keys are ignored.
struct ReplayRequestPayload {
    std::string Method;
    std::string Path;
    protocol::HeaderMap Headers;  // a text value as a text, any other JSON value as it came
    std::string Body;
};

/// Decodes the first JSON value of `body` (what follows it is not looked at). An empty body,
/// malformed JSON, a value other than an object or null, or a field of the wrong type is an
/// error whose text names the fault.
Result<ReplayRequestPayload> DecodeReplayPayload(std::string_view body);

/// Whether `given` equals `secret` exactly, in a time that does not depend on where they
/// differ.
bool SecretEquals(std::string_view given, std::string_view secret);

/// The replay's answer: {"message":...,"status":...,"success":true} and a line end.
std::string EncodeReplayAnswer(std::int64_t status, std::string_view statusText);

}  // namespace tarnix::inspect
