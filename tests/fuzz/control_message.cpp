// The JSON control-message reader. Every text frame of a tunnel connection goes through it, so
// it must refuse malformed input with an error, never crash, and keep its output stable: a
// message it read, written again and read back, is the same message.

#include <boost/json/value.hpp>
#include <string>

#include "protocol/message.hpp"
#include "targets.hpp"

namespace tarnix::fuzz {
namespace {

namespace json = boost::json;

// Numbers compare by value: the writer spells a whole double as an integer, which reads back
// as one, and that is the same number.
bool SameJson(const json::value& a, const json::value& b) {
    // This must come before the kind test below: a double 2.0 and an integer 2 have different
    // kinds, so that test would call them unequal.
    if (a.is_number() && b.is_number()) {
        // One double is enough to compare both sides as doubles, so 2.0 matches 2. Two integers
        // skip the conversion, which could round large values together, and are compared exactly.
        if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
        return a == b;
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!SameJson(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        // Keys are unique within an object, so with equal sizes it is enough to look up the
        // members of one side in the other. The lookup goes by key, so a different member order
        // still counts as the same.
        if (x.size() != y.size()) return false;
        for (const auto& member : x) {
            const json::value* other = y.if_contains(member.key());
            if (!other || !SameJson(member.value(), *other)) return false;
        }
        return true;
    }
    // Only strings, booleans and nulls get here, both of the same kind.
    return a == b;
}

// When both sides hold JSON, SameJson replaces the plain comparison, so that a number read back as
// another kind still matches. In other cases == decides, and values holding different alternatives
// are unequal.
bool SameHeader(const protocol::HeaderValue& a, const protocol::HeaderValue& b) {
    const auto* x = std::get_if<json::value>(&a);
    const auto* y = std::get_if<json::value>(&b);
    if (x && y) return SameJson(*x, *y);
    return a == b;
}

bool SameBody(const protocol::BodyValue& a, const protocol::BodyValue& b) {
    const auto* x = std::get_if<json::value>(&a);
    const auto* y = std::get_if<json::value>(&b);
    if (x && y) return SameJson(*x, *y);
    return a == b;
}

void CheckSame(const protocol::Message& a, const protocol::Message& b) {
    Check(a.Type == b.Type, "type changed on a second read");
    Check(a.ID == b.ID, "id changed on a second read");
    Check(a.ConnectionID == b.ConnectionID, "connectionId changed on a second read");
    Check(a.ClientID == b.ClientID, "clientId changed on a second read");
    Check(a.Subdomain == b.Subdomain, "subdomain changed on a second read");
    Check(a.Region == b.Region, "region changed on a second read");
    Check(a.ClientIP == b.ClientIP, "clientIp changed on a second read");
    Check(a.LocalPort == b.LocalPort, "localPort changed on a second read");
    Check(a.Method == b.Method, "method changed on a second read");
    Check(a.RequestPath == b.RequestPath, "requestPath changed on a second read");
    Check(a.BodyHash == b.BodyHash, "bodyHash changed on a second read");
    Check(a.BodySize == b.BodySize, "bodySize changed on a second read");
    Check(a.StatusCode == b.StatusCode, "statusCode changed on a second read");
    Check(a.Error == b.Error, "error changed on a second read");
    Check(SameBody(a.Body, b.Body), "body changed on a second read");
    // The loop below looks up only the names in a, so this count is what notices a header present
    // only in b.
    Check(a.Headers.size() == b.Headers.size(), "header count changed on a second read");
    for (const auto& [name, value] : a.Headers) {
        const auto other = b.Headers.find(name);
        // The end test comes first so that a missing name is reported without reading through the
        // end iterator.
        Check(other != b.Headers.end() && SameHeader(value, other->second),
              "header changed on a second read: " + name);
    }
}

}  // namespace

// Compares the two parsed messages rather than the input with the written text, so a change in
// spelling alone is no failure.
void ControlMessage(const std::uint8_t* data, std::size_t size) {
    auto first = protocol::UnmarshalMessage(AsText(data, size));
    if (!first) {
        Check(!first.error().message().empty(), "refusal without a reason");
        return;
    }
    const std::string written = protocol::MarshalMessage(*first);
    auto second = protocol::UnmarshalMessage(written);
    Check(second.has_value(), "cannot read back what was written: " + written);
    // An empty result has no message to compare, so it is tested again before being dereferenced.
    if (second) CheckSame(*first, *second);
}

}  // namespace tarnix::fuzz
