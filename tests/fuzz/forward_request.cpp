// The hand-written decoder of forwarded requests against the parser that protoc generates from
// the schema: both accept or both refuse every input, and when they accept they read the same
// fields. What is accepted, encoded again by our encoder, reads back the same in the generated
// parser.

#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

#include "http.pb.h"
#include "protocol/binary.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {
namespace {

// The fields that a forwarded request carries, from a generated message: headers without values
// carry nothing and are left out, as the hand-written decoder leaves them out.
void CheckSameFields(const protocol::Message& m, const pelmar::HttpForwardMessage& pb,
                     std::string_view what) {
    const std::string context = std::string(what) + ": ";
    Check(m.Type == "http_request", context + "type is not http_request");
    Check(m.ID == pb.message_id(), context + "message_id differs");
    const pelmar::HttpRequest& request = pb.request();
    Check(m.Method == request.method(), context + "method differs");
    Check(m.RequestPath == request.request_path(), context + "request_path differs");
    const auto* body = std::get_if<protocol::Bytes>(&m.Body);
    Check(body != nullptr && body->value == request.body(), context + "body differs");
    std::size_t withValues = 0;
    for (const auto& [name, array] : request.headers()) {
        if (array.values_size() == 0) continue;
        ++withValues;
        const auto found = m.Headers.find(name);
        if (found == m.Headers.end()) {
            Fail(context + "header missing: " + name);
            continue;
        }
        const auto* values = std::get_if<std::vector<std::string>>(&found->second);
        Check(values != nullptr &&
                  std::vector<std::string>(array.values().begin(), array.values().end()) == *values,
              context + "header values differ: " + name);
    }
    Check(m.Headers.size() == withValues, context + "header count differs");
}

}  // namespace

void ForwardRequest(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = AsText(data, size);
    auto ours = protocol::DecodeHttpForwardMessage(input);

    // The generated parser reports invalid UTF-8 on standard error before it fails.
    google::protobuf::LogSilencer silence;
    pelmar::HttpForwardMessage reference;
    const bool parsed = reference.ParseFromArray(data, static_cast<int>(size));
    const bool accepted = parsed && reference.has_request();

    if (ours.has_value() != accepted) {
        Fail(std::string("hand-written decoder ") + (ours ? "accepts" : "refuses") +
             " what the generated parser " + (accepted ? "accepts" : "refuses") +
             (ours ? "" : " (" + ours.error().message() + ")"));
        return;
    }
    if (!accepted) return;
    CheckSameFields(*ours, reference, "decoded");

    auto encoded = protocol::EncodeHttpForwardMessage(*ours);
    Check(encoded.has_value(), "cannot encode a decoded request");
    if (!encoded) return;
    pelmar::HttpForwardMessage again;
    Check(again.ParseFromString(*encoded) && again.has_request(),
          "the generated parser refuses our encoding");
    CheckSameFields(*ours, again, "encoded again");
}

}  // namespace tarnix::fuzz
