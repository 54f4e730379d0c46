#pragma once
// What the forwarder tells the inspector about each request it forwards and the response it
// got. The inspector implements this; the forwarder calls it on the event loop, synchronously,
// once before the local request is sent and once after the response body was read.

#include <cstdint>
#include <string>

#include "protocol/message.hpp"

namespace tarnix::forward {

class InspectorFeed {
  public:
    virtual ~InspectorFeed() = default;
    /// `body` is the feed text of the request body (binary note, or text cut to 100 KiB).
    virtual void BroadcastRequest(const std::string& id, const std::string& method,
                                  const std::string& path, const protocol::HeaderMap& headers,
                                  std::int64_t bodySize, const std::string& body) = 0;
    /// `body` is the feed text of the (gunzipped, for the whole-response mode) response body.
    virtual void BroadcastResponse(const std::string& id, std::int64_t statusCode,
                                   const protocol::HeaderMap& headers, const std::string& body,
                                   std::int64_t bodySize) = 0;
};

}  // namespace tarnix::forward
