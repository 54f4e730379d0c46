#include "net/curl_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tarnix::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Where one hop of a request goes.
struct Target {
    bool tls = false;
    bool hostIsAddress = false;
    std::string host;        // without brackets
    std::string port;
    std::string hostHeader;  // host[:port] as written in the URL
    std::string path;        // path and query, never empty
};

Result<Target> ParseTarget(const urls::url& url) {
    Target t;
    if (url.scheme_id() == urls::scheme::https) {
        t.tls = true;
    } else if (url.scheme_id() != urls::scheme::http) {
        return Error("unsupported protocol \"" + std::string(url.scheme()) + "\"");
    }
    t.host = url.host_address();
    if (t.host.empty()) return Error("no host in URL");
    t.hostIsAddress = url.host_type() == urls::host_type::ipv4 ||
                      url.host_type() == urls::host_type::ipv6;
    t.port = url.has_port() ? std::string(url.port()) : (t.tls ? "443" : "80");
    t.hostHeader = url.encoded_host_and_port();
    t.path = url.encoded_target();
    if (t.path.empty()) t.path = "/";
    return t;
}

// One request line and header block. "Name: value" lines are added; "Name:" with nothing after
// the colon removes that field instead (so a caller can suppress one).
http::request<http::string_body> BuildRequest(const std::string& method, const Target& target,
                                              const std::vector<std::string>& headers,
                                              const std::string& body) {
    http::request<http::string_body> req;
    req.version(11);
    const http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) {
        req.method_string(method);
    } else {
        req.method(verb);
    }
    req.target(target.path);
    req.set(http::field::host, target.hostHeader);
    req.set(http::field::accept, "*/*");
    for (const auto& line : headers) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        const std::string_view name(line.data(), colon);
        std::string_view value(line);
        value.remove_prefix(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        if (value.empty()) {
            req.erase(name);
        } else {
            req.set(name, value);
        }
    }
    req.body() = body;
    // A body gets its length; a request without one says nothing about it.
    if (!body.empty()) req.prepare_payload();
    return req;
}

bool IsRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status line and headers of one answer, and what became of its body.
struct Answer {
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string location;  // Location, for redirects
};

// What one hop needs besides its target; owned by CurlPerform for the whole exchange.
struct HopContext {
    http::request<http::string_body> request;
    bool follow = false;  // a redirect with a Location is answered by its head alone
    bool head = false;    // HEAD: the answer has no body whatever its headers say
    std::FILE* sink = nullptr;
    ssl::context* tls = nullptr;
    Answer answer;
    std::string error;  // the failed step; empty on success
};

// Writes the request and reads the answer on a connected stream, plain or TLS.
template <class Stream>
asio::awaitable<void> Exchange(Stream* stream, HopContext* hop) {
    if (auto [ec, n] = co_await http::async_write(*stream, hop->request, kAwait); ec) {
        hop->error = "send request: " + ec.message();
        co_return;
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (hop->head) parser.skip(true);
    if (auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, kAwait); ec) {
        hop->error = "read response: " + ec.message();
        co_return;
    }
    Answer& answer = hop->answer;
    const auto& res = parser.get();
    answer.status = res.result_int();
    answer.reason = std::string(res.reason());
    for (const auto& field : res) {
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (field.name() == http::field::location) answer.location = std::string(field.value());
    }
    if (hop->follow && IsRedirect(answer.status) && !answer.location.empty()) co_return;

    std::vector<char> piece(64 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [ec, n] = co_await http::async_read(*stream, buffer, parser, kAwait);
        if (ec && ec != http::error::need_buffer) {
            hop->error = "read response body: " + ec.message();
            co_return;
        }
        const std::size_t got = piece.size() - parser.get().body().size;
        if (!hop->sink) {
            answer.body.append(piece.data(), got);
        } else if (std::fwrite(piece.data(), 1, got, hop->sink) != got) {
            hop->error = "write response body: short write";
            co_return;
        }
    }
}

// One request on a fresh connection: resolve, connect, TLS when asked, then the exchange.
asio::awaitable<void> Hop(Target target, HopContext* hop) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kAwait);
    if (rec) {
        hop->error = "resolve " + target.host + ": " + rec.message();
        co_return;
    }
    tcp::socket socket(executor);
    if (auto [ec, ep] = co_await asio::async_connect(socket, endpoints, kAwait); ec) {
        hop->error = "connect to " + target.host + " port " + target.port + ": " + ec.message();
        co_return;
    }
    if (!target.tls) {
        co_await Exchange(&socket, hop);
        co_return;
    }
    ssl::stream<tcp::socket> secure(std::move(socket), *hop->tls);
    // OpenSSL checks the name itself, so a mismatch is reported as such; SNI for names only.
    SSL* handle = secure.native_handle();
    secure.set_verify_mode(ssl::verify_peer);
    if (target.hostIsAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
    } else {
        SSL_set1_host(handle, target.host.c_str());
        SSL_set_tlsext_host_name(handle, target.host.c_str());
    }
    if (auto [ec] = co_await secure.async_handshake(ssl::stream_base::client, kAwait); ec) {
        std::string detail = ec.message();
        const long verify = SSL_get_verify_result(handle);
        if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
        hop->error = "TLS handshake with " + target.host + ": " + detail;
        co_return;
    }
    co_await Exchange(&secure, hop);
}

}  // namespace

Result<CurlResponse> CurlPerform(const CurlRequest& request) {
    const std::string what = request.method + " \"" + request.url + "\": ";
    auto parsed = urls::parse_uri(request.url);
    if (!parsed) return Error(what + "invalid URL: " + parsed.error().message());
    urls::url url(*parsed);

    // Created only for https: loading the trust store costs time and memory.
    std::optional<ssl::context> tls;
    std::string method = request.method;
    std::string body = request.body;
    std::vector<std::string> headers = request.headers;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    for (long redirects = 0;; ++redirects) {
        auto target = ParseTarget(url);
        if (!target) return Error(what + target.error().message());
        if (target->tls && !tls) {
            tls.emplace(ssl::context::tls_client);
            error_code ignored;
            tls->set_default_verify_paths(ignored);
        }
        HopContext hop;
        hop.request = BuildRequest(method, *target, headers, body);
        hop.follow = request.followRedirects;
        hop.head = method == "HEAD";
        hop.sink = request.sink;
        hop.tls = tls ? &*tls : nullptr;
        {
            asio::io_context io(1);
            asio::co_spawn(io, Hop(*target, &hop), asio::detached);
            // The deadline bounds every step; what is unfinished then ends with the context.
            if (request.timeout.count() > 0) {
                io.run_until(deadline);
                if (!io.stopped()) {
                    return Error(what + "timed out after " +
                                 std::to_string(request.timeout.count()) + " ms");
                }
            } else {
                io.run();
            }
        }
        if (!hop.error.empty()) return Error(what + hop.error);
        Answer& answer = hop.answer;

        if (request.followRedirects && IsRedirect(answer.status) && !answer.location.empty()) {
            if (redirects >= request.maxRedirects) {
                return Error(what + "gave up after " + std::to_string(request.maxRedirects) +
                             " redirects");
            }
            auto location = urls::parse_uri_reference(answer.location);
            if (!location) return Error(what + "invalid redirect \"" + answer.location + "\"");
            urls::url next;
            if (auto r = urls::resolve(url, *location, next); !r) {
                return Error(what + "invalid redirect \"" + answer.location + "\"");
            }
            next.remove_fragment();
            // Credentials stay with the origin they were meant for.
            if (next.scheme_id() != url.scheme_id() || next.encoded_host_and_port() !=
                                                           url.encoded_host_and_port()) {
                std::erase_if(headers, [](const std::string& line) {
                    const std::string_view name(line.data(), std::min(line.find(':'), line.size()));
                    return SameName(name, "Authorization") || SameName(name, "Cookie");
                });
            }
            // 303, and 301/302 after a POST, continue as a GET without the body.
            if ((answer.status == 303 && method != "HEAD") ||
                ((answer.status == 301 || answer.status == 302) && method == "POST")) {
                method = "GET";
                body.clear();
            }
            url = std::move(next);
            continue;
        }
        CurlResponse response;
        response.status = answer.status;
        response.statusText = std::to_string(answer.status);
        if (!answer.reason.empty()) response.statusText += " " + answer.reason;
        response.headers = std::move(answer.headers);
        response.body = std::move(answer.body);
        return response;
    }
}

}  // namespace tarnix::net
