// The devserver's web console: which answers its listener gives, and what the page it carries
// may and may not contain.

#include "console.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "console_page.hpp"

namespace tarnix::devserver {
namespace {

// Returns the value of the first field whose name matches exactly, case included. A missing field
// gives an empty string, so a comparison with an expected value fails instead of throwing.
std::string FieldOf(const ConsoleReply& reply, std::string_view name) {
    for (const auto& [n, v] : reply.fields) {
        if (n == name) return v;
    }
    return {};
}

// Runs RouteConsole directly, with no listener or socket. Each row gives method, target and
// settings and expects a status, a content type and, for record answers, a JSON body.
TEST(DevServerConsoleTest, RoutesThePageTheRecordAndNothingElse) {
    // Port 0 means not configured; the record row for it expects 4000 in the answer.
    const InspectSettings defaultPort{true, 0, "s3"};
    const InspectSettings ownPort{true, 4100, "s3"};
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        InspectSettings inspect;
        unsigned status;
        std::string contentType;
        // Left empty in rows for pages and refusals, which skips the body comparison below.
        std::string json;  // the expected JSON answer, when there is one
    };
    // In the percent-encoded row %6D is the letter m, so de%6Do must come back as demo. The
    // disabled row configures port 4100 and a secret, yet expects 0 and an empty string, so
    // neither setting reaches the answer.
    const std::vector<Case> cases = {
        {"page", "GET", "/console/inspect?subdomain=demo", defaultPort, 200,
         "text/html; charset=utf-8", ""},
        {"page without a subdomain: the page itself says what is missing", "GET",
         "/console/inspect", defaultPort, 200, "text/html; charset=utf-8", ""},
        {"page by HEAD", "HEAD", "/console/inspect?subdomain=demo", defaultPort, 200,
         "text/html; charset=utf-8", ""},
        {"record port 0 is the client's 4000", "GET", "/console/api/inspect?subdomain=demo",
         defaultPort, 200, "application/json",
         R"({"subdomain":"demo","inspectEnabled":true,"inspectPort":4000,"inspectSecret":"s3"})"},
        {"record port kept; subdomain percent-decoded", "GET",
         "/console/api/inspect?subdomain=de%6Do", ownPort, 200, "application/json",
         R"({"subdomain":"demo","inspectEnabled":true,"inspectPort":4100,"inspectSecret":"s3"})"},
        {"disabled inspector gives away no secret", "GET", "/console/api/inspect?subdomain=a",
         InspectSettings{false, 4100, "s3"}, 200, "application/json",
         R"({"subdomain":"a","inspectEnabled":false,"inspectPort":0,"inspectSecret":""})"},
        {"record without a subdomain", "GET", "/console/api/inspect", defaultPort, 400,
         "text/plain; charset=utf-8", ""},
        {"record with an empty subdomain", "GET", "/console/api/inspect?subdomain=", defaultPort,
         400, "text/plain; charset=utf-8", ""},
        {"POST to the page", "POST", "/console/inspect", defaultPort, 405,
         "text/plain; charset=utf-8", ""},
        {"paths match exactly: trailing slash", "GET", "/console/inspect/", defaultPort, 404,
         "text/plain; charset=utf-8", ""},
        {"paths match exactly: prefix", "GET", "/console", defaultPort, 404,
         "text/plain; charset=utf-8", ""},
        {"root", "GET", "/", defaultPort, 404, "text/plain; charset=utf-8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = RouteConsole(c.method, c.target, c.inspect);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(FieldOf(reply, "Content-Type"), c.contentType);
        if (!c.json.empty()) {
            // Both sides are parsed first, so member order and spacing do not matter, but a
            // missing or extra member does.
            EXPECT_EQ(boost::json::parse(reply.body), boost::json::parse(c.json));
        }
        // Successful answers must not be cached: the record carries the inspector's secret and the
        // current port.
        if (c.status == 200) {
            EXPECT_EQ(FieldOf(reply, "Cache-Control"), "no-store");
        }
        if (c.contentType.starts_with("text/html")) {
            EXPECT_EQ(reply.body, kInspectPage);
        }
    }
}

// Searches the page's source text for constructs that would fetch something or turn strings into
// markup. It is a plain substring search, so even a comment in the page that holds one of these
// words fails the test.
TEST(DevServerConsoleTest, PageIsSelfContainedAndBuildsNoMarkupFromRecords) {
    const std::string page(kInspectPage);
    // Nothing is loaded from elsewhere, and record data never goes through an HTML parser.
    for (const char* banned : {"src=", "href=", "@import", "url(", "innerHTML", "outerHTML",
                               "insertAdjacentHTML", "document.write", "eval("}) {
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    }
    // The policy is the second barrier: with default-src 'none' the browser refuses every kind of
    // load that the policy does not allow explicitly.
    const auto policy =
        FieldOf(RouteConsole("GET", "/console/inspect", {}), "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
}

// Checks the shape of the secret and that two calls in a row differ, which a constant or a fixed
// seed per call would not pass.
TEST(DevServerConsoleTest, RandomSecretsAreLongAndDiffer) {
    const auto a = RandomInspectSecret();
    const auto b = RandomInspectSecret();
    EXPECT_EQ(a.size(), 32u);
    // npos means that no character lies outside the lowercase hex digits; 32 of them spell 16
    // bytes.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarnix::devserver
