#include "net/curl_client.hpp"

// Calls go through the table below, never through the macros that check option types.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarnix::net {
namespace {

// libcurl, and the two dozen libraries it brings (TLS, Kerberos, LDAP, SSH, ...), are mapped
// only while a cold-path request runs: the one request at start-up would otherwise keep some
// 4 MiB of them resident for the life of the tunnel.
struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_global_cleanup) global_cleanup;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

class CurlLibrary {
  public:
    // Loads the library for one more user; nullptr, with the reason in `error`, when it cannot.
    static const CurlApi* Acquire(std::string& error) {
        std::lock_guard lock(mu_);
        if (users_ == 0) {
            handle_ = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
            if (handle_ == nullptr) {
                const char* why = ::dlerror();
                error =
                    std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown error");
                return nullptr;
            }
            if (!resolve() || api_.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
                ::dlclose(handle_);
                handle_ = nullptr;
                error = "cannot load libcurl: missing or failing entry points";
                return nullptr;
            }
        }
        ++users_;
        return &api_;
    }

    // The last user's release unloads it again.
    static void Release() {
        std::lock_guard lock(mu_);
        if (--users_ > 0) return;
        api_.global_cleanup();
        ::dlclose(handle_);
        handle_ = nullptr;
    }

  private:
    template <class F>
    static bool symbol(F& slot, const char* name) {
        slot = reinterpret_cast<F>(::dlsym(handle_, name));
        return slot != nullptr;
    }
    static bool resolve() {
        return symbol(api_.global_init, "curl_global_init") &&
               symbol(api_.global_cleanup, "curl_global_cleanup") &&
               symbol(api_.easy_init, "curl_easy_init") &&
               symbol(api_.easy_cleanup, "curl_easy_cleanup") &&
               symbol(api_.easy_setopt, "curl_easy_setopt") &&
               symbol(api_.easy_perform, "curl_easy_perform") &&
               symbol(api_.easy_getinfo, "curl_easy_getinfo") &&
               symbol(api_.easy_strerror, "curl_easy_strerror") &&
               symbol(api_.slist_append, "curl_slist_append") &&
               symbol(api_.slist_free_all, "curl_slist_free_all");
    }

    static inline std::mutex mu_;
    static inline int users_ = 0;
    static inline void* handle_ = nullptr;
    static inline CurlApi api_{};
};

struct CurlLease {
    const CurlApi* api;
    ~CurlLease() {
        if (api != nullptr) CurlLibrary::Release();
    }
};

// Where the body goes, and how much of it may come.
struct BodySink {
    std::string* text = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t limit = 0;  // 0: none
    std::uint64_t received = 0;
    bool overLimit = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * n;
    sink->received += bytes;
    if (sink->limit != 0 && sink->received > sink->limit) {
        sink->overLimit = true;
        return 0;  // ends the transfer with a write error
    }
    if (sink->file != nullptr) return std::fwrite(data, 1, bytes, sink->file);
    sink->text->append(data, bytes);
    return bytes;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* res = static_cast<CurlResponse*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response starts (redirects, 100 Continue): keep only the last one's headers.
        res->headers.clear();
        auto sp = line.find(' ');
        res->statusText = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        res->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

}  // namespace

Result<CurlResponse> CurlPerform(const CurlRequest& request) {
    std::string loadError;
    const CurlLease lease{CurlLibrary::Acquire(loadError)};
    if (lease.api == nullptr) return Error(loadError);
    const CurlApi& api = *lease.api;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
    if (!curl) return Error("cannot create HTTP client");

    CurlResponse response;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = api.slist_append(headers, h.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerGuard(headers, api.slist_free_all);

    CURL* c = curl.get();
    api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // GET, HEAD and POST are set as such, so that redirects change them as HTTP says (303, and
    // 301/302 after a POST, go on as GET); a custom method string would be kept on every hop.
    // A body makes the library send POST, so any other method with a body is named outright.
    if (request.method == "HEAD") {
        api.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        api.easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST") {
        api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(request.body.size()));
    }
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_NOPROXY, "*");
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The certificate store is the one the tunnel's own TLS uses, moved by the same variables.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        api.easy_setopt(c, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
        api.easy_setopt(c, CURLOPT_CAPATH, dir);
    }
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, request.maxRedirects);
    if (request.timeout.count() > 0) {
        api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &response);
    BodySink sink{&response.body, request.sink, request.maxBodyBytes};
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (request.maxBodyBytes != 0) {
        // An announced length over the limit fails before any of the body is read.
        api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                        static_cast<curl_off_t>(request.maxBodyBytes));
    }

    CURLcode rc = api.easy_perform(c);
    if (sink.overLimit || rc == CURLE_FILESIZE_EXCEEDED) {
        return Error(request.method + " \"" + request.url + "\": response body exceeds " +
                         std::to_string(request.maxBodyBytes) + " bytes",
                     Errc::TooLarge);
    }
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : api.easy_strerror(rc);
        return Error(request.method + " \"" + request.url + "\": " + detail);
    }
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.statusText.empty()) response.statusText = std::to_string(response.status);
    return response;
}

}  // namespace tarnix::net
