/*
 * Turns error codes from the socket, TLS and WebSocket layers into fixed texts, along with the
 * codes that callers decide on. DescribeReadError and DescribeWriteError test their cases in order
 * and the first match wins: a close by this side comes first, and a generic text with the lowered
 * system message comes last. Close texts are built by CloseErrorText, which takes the names from
 * CloseCodeName. FormatHeadersForLog stands apart from this and renders header fields as one
 * masked line.
 */
#include "tunnel/ws_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cctype>

#include "base/ascii.hpp"
#include "base/redact.hpp"

namespace tarnix::tunnel {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// An unknown code gives an empty view, which CloseErrorText takes as "no name": 4000 becomes
// "websocket: close 4000".
std::string_view CloseCodeName(int code) {
    switch (code) {
        case 1000:
            return "normal";
        case 1001:
            return "going away";
        case 1002:
            return "protocol error";
        case 1003:
            return "unsupported data";
        case 1005:
            return "no status";
        case 1006:
            return "abnormal closure";
        case 1007:
            return "invalid payload data";
        case 1008:
            return "policy violation";
        case 1009:
            return "message too big";
        case 1010:
            return "mandatory extension missing";
        case 1011:
            return "internal server error";
        case 1012:
            return "service restart";
        case 1013:
            return "try again later";
        case 1015:
            return "TLS handshake error";
        default:
            return {};
    }
}

// The ways a connection can end without a WebSocket close frame: a plain end of file, a TLS stream
// cut off without its closing message, and the two codes Beast's HTTP layer uses for an early end.
bool IsEndOfStream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == boost::beast::http::error::end_of_stream ||
           ec == boost::beast::http::error::partial_message;
}

}  // namespace

// Code 1006 with the reason "unexpected EOF" gives "websocket: close 1006 (abnormal closure):
// unexpected EOF"; an empty reason drops the last part together with its colon.
std::string CloseErrorText(int code, std::string_view reason) {
    std::string text = fmt::format("websocket: close {}", code);
    if (auto name = CloseCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
    if (!reason.empty()) text += fmt::format(": {}", reason);
    return text;
}

ReadFailure DescribeReadError(const boost::system::error_code& ec, bool closedLocally,
                              const std::optional<websocket::close_reason>& peerClose) {
    // Once this side closed the link, whatever the pending read saw (the peer's answering close
    // frame, an aborted socket read) is the consequence of that close, not news from the peer.
    if (closedLocally || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
        // Carries no close code, so a caller can tell this side's own close from one that came
        // from the peer.
        return {std::string(kClosedConnection), std::nullopt, Errc::Closed};
    }
    // A peer that sends its close frame and drops the connection at once makes the answering
    // close frame fail to send; the read still ended by the peer's close.
    if (peerClose) {
        // A close frame may arrive without a status. Beast reports that as `none`, which is mapped
        // to 1005 so that the text and closeCode agree.
        int code = peerClose->code == websocket::close_code::none
                       ? kCloseNoStatus
                       : static_cast<int>(peerClose->code);
        return {CloseErrorText(
                    code, std::string_view(peerClose->reason.data(), peerClose->reason.size())),
                code};
    }
    // This test and the next must stay above the category check below, because both codes belong
    // to the same category and would otherwise get the generic protocol text.
    if (ec == websocket::error::closed) return {CloseErrorText(kCloseNoStatus, {}), kCloseNoStatus};
    if (ec == websocket::error::message_too_big)
        return {std::string(kReadLimitExceeded), std::nullopt, Errc::TooLarge};
    if (IsEndOfStream(ec)) {
        return {CloseErrorText(kCloseAbnormal, "unexpected EOF"), kCloseAbnormal};
    }
    // Any WebSocket error code serves to obtain the category; `closed` is used only for that and
    // is not what is being tested.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
        // Protocol violations by the peer (bad opcode, bad UTF-8, ...): the link was failed with
        // a close frame of ours.
        return {fmt::format("websocket: {}", base::AsciiLowered(ec.message())), std::nullopt};
    }
    return {fmt::format("read: {}", base::AsciiLowered(ec.message())), std::nullopt};
}

Error DescribeWriteError(const boost::system::error_code& ec, bool closedLocally) {
    // Submit passes operation_aborted for a link that was shut down, so a refused frame and a
    // write cut off by the shutdown read the same.
    if (closedLocally || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
        return Error(std::string(kClosedConnection), Errc::Closed);
    }
    if (ec == websocket::error::closed) return Error("websocket: close sent", Errc::Closed);
    return Error(fmt::format("write: {}", base::AsciiLowered(ec.message())));
}

// Fields A: 1, B: 2, a: 3 give "{A: [1 3], B: 2}". Names are matched without regard to case, and
// the spelling seen first is the one printed.
std::string FormatHeadersForLog(const HeaderList& headers,
                                const std::vector<std::string_view>& masked) {
    // Fields of one name are grouped in the order of their first appearance.
    std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
    for (const auto& field : headers) {
        const std::string& name = field.first;
        const std::string& value = field.second;
        auto it = std::find_if(grouped.begin(), grouped.end(),
                               [&](const auto& g) { return base::AsciiEqualFold(g.first, name); });
        if (it == grouped.end()) {
            grouped.push_back({name, {}});
            // push_back may move the elements, so the iterator has to be taken again before it is
            // used.
            it = std::prev(grouped.end());
        }
        // Values are masked before they are stored, so the joining below never handles the raw
        // text of a masked field.
        it->second.emplace_back(base::Redacted(value, base::IsSecretName(name, masked)));
    }
    std::string out = "{";
    for (std::size_t i = 0; i < grouped.size(); ++i) {
        const auto& [name, values] = grouped[i];
        if (i > 0) out += ", ";
        out += name;
        out += ": ";
        if (values.size() == 1) {
            out += values.front();
        } else {
            out += fmt::format("[{}]", fmt::join(values, " "));
        }
    }
    out += "}";
    return out;
}

}  // namespace tarnix::tunnel
