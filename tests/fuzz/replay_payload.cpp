// The body of the inspector's replay request. The inspector listens on the loopback, where any
// local program can send it anything: a payload must decode or be refused with a reason.

#include "inspect/record.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {

void ReplayPayload(const std::uint8_t* data, std::size_t size) {
    auto payload = inspect::DecodeReplayPayload(AsText(data, size));
    if (!payload) {
        Check(!payload.error().message().empty(), "refusal without a reason");
        return;
    }
    // The feed shows the replayed request; its record must be writable from any payload.
    const inspect::InspectMessage record{.Type = "http_request",
                                         .ID = "replay",
                                         .Timestamp = "2026-01-01T00:00:00Z",
                                         .Method = payload->Method,
                                         .Path = payload->Path,
                                         .Headers = &payload->Headers,
                                         .Body = payload->Body};
    const std::string encoded = inspect::EncodeInspectMessage(record);
    Check(encoded.starts_with("{\"type\":\"http_request\"") && encoded.ends_with("}"),
          "feed record is not one object");
}

}  // namespace tarnix::fuzz
