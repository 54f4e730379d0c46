#pragma once
// The texts and codes of the tunnel link's failures: every failure of the WebSocket layer is put
// into one stable wording here, with the code (and the close code) that the supervisor and the
// dispatcher decide on. Pure functions; any thread.

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarnix::tunnel {

/// The close codes this system reads.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;

inline constexpr std::string_view kMalformedURL = "malformed ws or wss URL";
inline constexpr std::string_view kBadHandshake = "websocket: bad handshake";
inline constexpr std::string_view kReadLimitExceeded = "websocket: read limit exceeded";
inline constexpr std::string_view kClosedConnection = "use of closed network connection";
inline constexpr std::string_view kNotConnected = "websocket: not connected";

/// "websocket: close 1000 (normal)", with ": <reason>" when the peer gave one; codes without a
/// known name are written as the bare number.
std::string CloseErrorText(int code, std::string_view reason);

/// A failed read in words, the close code when the read ended by a close from the peer (1006
/// when the link ended without one), and the error code: Closed after a close of this side,
/// TooLarge for a message over the read limit.
struct ReadFailure {
    std::string text;
    std::optional<int> closeCode;
    Errc code = Errc::Unknown;
};

/// Describes a failed read of a whole message. `closedLocally` is true once Close() began on
/// this link; `peerClose` is the close frame the peer sent, if one arrived.
ReadFailure DescribeReadError(
    const boost::system::error_code& ec, bool closedLocally,
    const std::optional<boost::beast::websocket::close_reason>& peerClose);

/// Describes a failed frame write; Closed once either side closed the link.
Error DescribeWriteError(const boost::system::error_code& ec, bool closedLocally);

/// Header fields for the log, every value of a field named in `masked` (compared without
/// regard to case) replaced by base::kRedacted: "{Name: value, Other: [v1 v2]}".
using HeaderList = std::vector<std::pair<std::string, std::string>>;
std::string FormatHeadersForLog(const HeaderList& headers,
                                const std::vector<std::string_view>& masked);

}  // namespace tarnix::tunnel
