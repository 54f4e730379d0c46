/*
 * Checks how WebSocket read failures and logged headers are turned into text. The first test feeds
 * a table of error code, local-close flag and peer close reason to DescribeReadError and compares
 * the message, close code and error class. The second checks that header logging masks values by
 * name without regard to case and groups repeated names.
 */
#include "tunnel/ws_errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace tarnix::tunnel {
namespace {

namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;

// The rows fix an order of precedence. A local close wins over the peer's close reason, and the
// peer's reason wins over the raw error code: broken_pipe with a normal close still reads as close
// 1000.
TEST(WsErrorsTest, ReadErrorTextsAndCloseCodes) {
    struct Case {
        const char* name;
        boost::system::error_code ec;
        bool closedLocally;
        std::optional<websocket::close_reason> peerClose;
        std::string text;
        // Empty when the failure has no close code. An end of file with no close frame does have
        // one, 1006, while a reset has none.
        std::optional<int> code;
        // Rows that leave this out expect Unknown; only the size limit and the local-close rows
        // name a class.
        Errc errc = Errc::Unknown;
    };
    const Case cases[] = {
        {"peer closed normally", websocket::error::closed, false,
         websocket::close_reason(websocket::close_code::normal), "websocket: close 1000 (normal)",
         1000},
        {"peer going away with a reason", websocket::error::closed, false,
         websocket::close_reason(websocket::close_code::going_away, "restart"),
         "websocket: close 1001 (going away): restart", 1001},
        // The answering close frame could not be sent: the read still ended by the peer's close.
        {"peer closed and dropped the link", asio::error::broken_pipe, false,
         websocket::close_reason(websocket::close_code::normal), "websocket: close 1000 (normal)",
         1000},
        {"close frame without a code", websocket::error::closed, false,
         websocket::close_reason(websocket::close_code::none), "websocket: close 1005 (no status)",
         1005},
        {"code without a name", websocket::error::closed, false, websocket::close_reason(4000),
         "websocket: close 4000", 4000},
        {"link ended mid-message", asio::error::eof, false, std::nullopt,
         "websocket: close 1006 (abnormal closure): unexpected EOF", 1006},
        {"message over the limit", websocket::error::message_too_big, false, std::nullopt,
         "websocket: read limit exceeded", std::nullopt, Errc::TooLarge},
        {"closed by this side", asio::error::operation_aborted, false, std::nullopt,
         "use of closed network connection", std::nullopt, Errc::Closed},
        // Once this side closed, the peer's answering close is no news.
        {"peer answered our close", websocket::error::closed, true,
         websocket::close_reason(websocket::close_code::normal), "use of closed network connection",
         std::nullopt, Errc::Closed},
        {"reset", asio::error::connection_reset, false, std::nullopt,
         "read: connection reset by peer", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = DescribeReadError(c.ec, c.closedLocally, c.peerClose);
        EXPECT_EQ(failure.text, c.text);
        // Compared as an optional, so a row without a code also fails if some code is reported.
        EXPECT_EQ(failure.closeCode, c.code);
        EXPECT_EQ(failure.code, c.errc);
    }
}

TEST(WsErrorsTest, HeaderLogMasksSecretsWhateverTheirCase) {
    HeaderList headers = {{"Www-Authenticate", "Bearer"},
                          {"set-cookie", "a=secret1"},
                          {"Set-Cookie", "b=secret2"},
                          {"AUTHORIZATION", "Bearer tok"}};
    // The two cookie spellings fold into one entry under the first spelling seen, set-cookie, and
    // each value is masked separately inside a bracketed list. A single value such as
    // AUTHORIZATION gets no list.
    std::string text = FormatHeadersForLog(headers, {"Set-Cookie", "Authorization"});
    EXPECT_EQ(text,
              "{Www-Authenticate: Bearer, set-cookie: [[REDACTED] [REDACTED]], "
              "AUTHORIZATION: [REDACTED]}");
    // An empty header list still prints its braces.
    EXPECT_EQ(FormatHeadersForLog({}, {"Authorization"}), "{}");
}

}  // namespace
}  // namespace tarnix::tunnel
