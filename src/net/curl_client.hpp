#pragma once
// Blocking HTTP(S) requests over libcurl for the cold paths (tunnel record, replay, update
// manifest and downloads). libcurl is loaded for the requests and unloaded after the last one
// ends. Never call these on the event loop thread: before the loop starts, or through
// RunBlocking from a coroutine.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnix::net {

struct CurlRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::chrono::milliseconds timeout{0};  // overall limit; 0 means none
    bool followRedirects = true;
    long maxRedirects = 10;          // give up at this many redirect answers in a row
    std::FILE* sink = nullptr;       // when set, the body is written here, not kept
    std::uint64_t maxBodyBytes = 0;  // a longer body fails the request; 0 means none
};

struct CurlResponse {
    long status = 0;
    std::string statusText;  // "200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/// Performs one request over http or https, never through a proxy. TLS always verifies the
/// peer and its host name against the system's certificate store (SSL_CERT_FILE and
/// SSL_CERT_DIR move it, as for the tunnel's own TLS). Redirects drop Authorization and Cookie
/// when they leave the origin; 303, and 301/302 after a POST, continue as GET. Transport
/// failures (refused, time-out, TLS, a library that cannot be loaded, a body over
/// maxBodyBytes, which has the code TooLarge) are errors; any HTTP status is a response.
/// Thread-safe.
Result<CurlResponse> CurlPerform(const CurlRequest& request);

}  // namespace tarnix::net
