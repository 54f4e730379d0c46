#include "forward/handler.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "forward/feed_text.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"
#include "protocol/binary.hpp"
#include "protocol/encoding.hpp"

namespace tarnix::forward {

namespace asio = boost::asio;
using protocol::HeaderMap;
using protocol::HeaderValue;
using protocol::Message;
using protocol::StreamingMessage;

namespace {

constexpr std::size_t kLargeBody = 5 * 1024 * 1024;
constexpr std::size_t kPreviewBytes = 200;
constexpr double kMiB = 1024.0 * 1024.0;

Message ErrorResponse(const std::string& id, std::string text) {
    Message m;
    m.Type = "http_response";
    m.ID = id;
    m.StatusCode = 500;
    m.Body = protocol::Text{std::move(text)};
    return m;
}

StreamingMessage StreamingErrorResponse(const std::string& id, std::string text) {
    StreamingMessage m;
    m.Type = "http_response_end";
    m.ID = id;
    m.StatusCode = 500;
    m.Body = protocol::Text{std::move(text)};
    return m;
}

bool IsHost(std::string_view name) { return base::AsciiEqualFold(name, "host"); }

void SetField(net::HttpFields& fields, std::string name, std::string value) {
    std::erase_if(fields, [&](const net::HttpField& f) { return f.name == name; });
    fields.push_back(net::HttpField{std::move(name), std::move(value)});
}

// Header entries into the local request under canonical names: a single text replaces what is
// there, each text of a list is added in order, other values are skipped. Host is the client's.
void CopyHeaders(const HeaderMap& headers, net::HttpFields& fields) {
    fields.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        if (IsHost(name)) continue;
        if (const auto* text = std::get_if<std::string>(&value)) {
            SetField(fields, net::CanonicalHeaderKey(name), *text);
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            if (list->empty()) continue;
            std::string key = net::CanonicalHeaderKey(name);
            for (const auto& item : *list) fields.push_back(net::HttpField{key, item});
        } else {
            const auto& json = std::get<boost::json::value>(value);
            if (json.is_string()) {
                SetField(fields, net::CanonicalHeaderKey(name), std::string(json.get_string()));
            } else if (json.is_array()) {
                std::string key;
                for (const auto& item : json.get_array()) {
                    if (!item.is_string()) continue;
                    if (key.empty()) key = net::CanonicalHeaderKey(name);
                    fields.push_back(net::HttpField{key, std::string(item.get_string())});
                }
            }
        }
    }
}

// The value under exactly "Content-Type" when it is one text; lists never count.
std::string_view RequestContentType(const HeaderMap& headers) {
    const auto it = headers.find("Content-Type");
    if (it == headers.end()) return {};
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    if (const auto* json = std::get_if<boost::json::value>(&it->second);
        json && json->is_string()) {
        return std::string_view(json->get_string().data(), json->get_string().size());
    }
    return {};
}

bool ContainsJavascript(std::string_view contentType) {
    return base::AsciiContainsFold(contentType, "javascript");
}

void LogTextResponse(std::string_view contentType, const std::string& body) {
    log::Infof(FMT_COMPILE("📝 Sending text response: {}, {} bytes"), contentType, body.size());
    if (ContainsJavascript(contentType)) {
        const std::string_view shown = std::string_view(body).substr(0, kPreviewBytes);
        log::Infof(FMT_COMPILE("🔍 JS content preview: {}{}"), shown,
                   body.size() > kPreviewBytes ? "..." : "");
    }
}

// The first value under `name` in a response header map, or "".
std::string_view FirstValue(const HeaderMap& headers, const std::string& name) {
    const auto it = headers.find(name);
    if (it == headers.end()) return {};
    if (const auto* list = std::get_if<std::vector<std::string>>(&it->second)) {
        return list->empty() ? std::string_view() : std::string_view(list->front());
    }
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return {};
}

bool IsCompressed(std::string_view contentEncoding) {
    return contentEncoding == "gzip" || contentEncoding == "deflate" || contentEncoding == "br";
}

// An answer with a 1xx status reaches here only when the HTTP client does not skip it as interim:
// 101 Switching Protocols. It ends the exchange, and the connection then speaks another
// protocol, which the tunnel cannot carry: no public client could use the answer. The text of
// the error response, or "" for a usable answer.
std::string UnusableAnswer(const net::HttpResponse& response) {
    const int status = response.StatusCode();
    if (status < 100 || status >= 200) return {};
    return fmt::format(
        "Local server switched protocols ({}): the tunnel carries plain HTTP requests only",
        response.Status());
}

// The method and target of the local request, or the reason it cannot be made.
std::string PrepareRequest(const std::string& method, const std::string& localUrl,
                           std::int64_t port, const std::string& path, net::HttpRequest& out) {
    out.method = method.empty() ? "GET" : method;
    if (!net::IsHttpToken(out.method)) return fmt::format("invalid method \"{}\"", method);
    TargetResult target = MakeTarget(localUrl, port, path);
    if (!target.error.empty()) return target.error;
    out.target = std::move(target.target);
    return {};
}

// The two forwarding paths share their steps up to the response's tail; these differ in what
// they log, which body forms they send and what they show the inspector.
enum class Mode { Whole, Streaming };

// The lines of each stretch between two waits go to the log together: one hand-off and one clock
// reading for the stretch. Break() before every co_await and before a slow step, where other
// work on the thread would join the batch and its lines would be held back; Resume() after it.
class LineStretches {
  public:
    LineStretches() { batch_.emplace(); }
    void Break() { batch_.reset(); }
    void Resume() { batch_.emplace(); }

  private:
    std::optional<log::LineBatch> batch_;
};

struct LocalRequest {
    std::string url;  // http://localhost:<port><path>, as the log shows it
    net::HttpRequest http;
    std::string error;  // why the request cannot be made, or ""
};

// The whole mode sends a body of any form and names the form in the log.
void TakeBodyLogged(protocol::BodyValue& body, std::string& out) {
    if (auto* bytes = std::get_if<protocol::Bytes>(&body)) {
        log::Infof(FMT_COMPILE("📝 Request body ([]byte): {} bytes"), bytes->value.size());
        out = std::move(bytes->value);
    } else if (auto* text = std::get_if<protocol::Text>(&body)) {
        log::Infof(FMT_COMPILE("📝 Request body (string): {} bytes"), text->value.size());
        out = std::move(text->value);
    } else if (auto* json = std::get_if<boost::json::value>(&body); json && !json->is_null()) {
        if (json->is_string()) {
            log::Infof(FMT_COMPILE("📝 Request body (string): {} bytes"), json->get_string().size());
            out = std::string(json->get_string());
        } else {
            log::Warnf("⚠️  Unknown body type: {}", TypeName(*json));
        }
    } else {
        log::Infof(FMT_COMPILE("📝 Request body: nil"));
    }
}

// The streamed mode sends a text body only.
void TakeTextBody(protocol::BodyValue& body, std::string& out) {
    if (auto* text = std::get_if<protocol::Text>(&body)) {
        out = std::move(text->value);
    } else if (auto* json = std::get_if<boost::json::value>(&body); json && json->is_string()) {
        out = std::string(json->get_string());
    }
}

// Logs the forwarded request and builds the local one from it; the body that is sent moves out
// of `request`.
LocalRequest BuildLocalRequest(Mode mode, Message& request, std::int64_t port) {
    LocalRequest local;
    local.url = fmt::format(FMT_COMPILE("http://localhost:{}{}"), port, request.RequestPath);
    if (mode == Mode::Whole) {
        log::Infof(FMT_COMPILE("🔄 Processing request: {} {}"), request.Method, request.RequestPath);
    } else {
        log::Infof(FMT_COMPILE("🔄 Processing streaming request: {} {}"), request.Method,
                   request.RequestPath);
    }
    log::Infof(FMT_COMPILE("📡 Request ID: {}"), request.ID);
    log::Infof(FMT_COMPILE("🎯 Local RequestPath: {}"), local.url);
    if (mode == Mode::Whole) {
        log::Infof(FMT_COMPILE("📋 Request headers count: {}"), request.Headers.size());
        if (log::Enabled(log::Level::Info)) {
            for (const auto& [name, value] : request.Headers) {
                log::Infof(FMT_COMPILE("📋   {}: {}"), name,
                           LoggedHeaderValue{&value, IsCredentialHeader(name)});
            }
        }
        TakeBodyLogged(request.Body, local.http.body);
    } else {
        TakeTextBody(request.Body, local.http.body);
    }
    local.error = PrepareRequest(request.Method, local.url, port, request.RequestPath, local.http);
    // Lists of texts go to the local server in both modes; dropping them would lose header
    // values the public client sent.
    if (local.error.empty()) CopyHeaders(request.Headers, local.http.headers);
    return local;
}

// The streamed mode shows a bytes body too, though only a text body goes to the local server,
// and adds the body's size to the headers shown.
void FeedRequest(InspectorFeed& inspector, Mode mode, const Message& request,
                 const net::HttpRequest& local) {
    std::string_view shown = local.body;
    if (mode == Mode::Streaming) {
        if (const auto* bytes = std::get_if<protocol::Bytes>(&request.Body)) shown = bytes->value;
    }
    const auto size = static_cast<std::int64_t>(shown.size());
    const std::string feed =
        FeedText(shown, shown.size(), RequestContentType(request.Headers), true);
    if (mode == Mode::Streaming && size > 0) {
        HeaderMap copy = request.Headers;
        copy["X-Body-Size"] = std::to_string(size);
        inspector.BroadcastRequest(request.ID, request.Method, request.RequestPath, copy, size,
                                   feed);
        return;
    }
    inspector.BroadcastRequest(request.ID, request.Method, request.RequestPath, request.Headers,
                               size, feed);
}

// What the log says of the local server's answer before its body is read.
void LogResponseHead(Mode mode, const net::HttpResponse& response, const Message& request,
                     const std::string& localUrl) {
    const int status = response.StatusCode();
    if (mode == Mode::Whole) {
        const bool notModified = status == 304;
        log::Infof(FMT_COMPILE("{} Response received: {} {}{}"), notModified ? "💾" : "✅", status,
                   response.Status(), notModified ? " (Browser Cache)" : "");
    } else {
        log::Infof(FMT_COMPILE("✅ Response received: {} {}"), status, response.Status());
    }
    log::Infof(FMT_COMPILE("📄 Content-Type: {}"), response.Header("Content-Type"));
    log::Infof(FMT_COMPILE("📏 Content-Length: {}"), response.Header("Content-Length"));
    if (mode == Mode::Whole && status == 404) {
        log::Infof(FMT_COMPILE("🚨 404 ERROR - File not found on local server!"));
        log::Infof(FMT_COMPILE("🚨   Requested RequestPath: {}"), request.RequestPath);
        log::Infof(FMT_COMPILE("🚨   Local RequestPath: {}"), localUrl);
        log::Infof(FMT_COMPILE("🚨   Method: {}"), request.Method);
        log::Infof(FMT_COMPILE("🚨   Base RequestPath (no query): {}"),
                   std::string_view(localUrl).substr(0, localUrl.find('?')));
    }
    log::Infof(FMT_COMPILE("📖 Reading response body..."));
}

void LogBodySize(Mode mode, std::size_t size) {
    log::Infof(FMT_COMPILE("📦 Body size: {} bytes"), size);
    if (size <= kLargeBody) return;
    const double mib = static_cast<double>(size) / kMiB;
    if (mode == Mode::Whole) {
        log::Warnf("⚠️  Large file detected: {:.2f} MB - this may cause timeouts", mib);
    } else {
        log::Warnf("⚠️  Large file detected: {:.2f} MB - using chunked streaming", mib);
    }
}

// The answer's header fields as a response header map; the fields' strings move into it. The
// whole mode keeps every value of a name as a list and logs the map, the streamed mode keeps a
// name's first value as one text. Field names are canonical, so a map entry is the one
// HttpResponse::Header() found.
HeaderMap CollectHeaders(Mode mode, net::HttpFields fields) {
    HeaderMap headers;
    if (mode == Mode::Streaming) {
        for (net::HttpField& field : fields) {
            headers.try_emplace(std::move(field.name), std::move(field.value));
        }
        return headers;
    }
    for (net::HttpField& field : fields) {
        auto [it, inserted] =
            headers.try_emplace(std::move(field.name), std::vector<std::string>{});
        std::get<std::vector<std::string>>(it->second).push_back(std::move(field.value));
    }
    log::Infof(FMT_COMPILE("📋 Response headers collected: {} headers"), headers.size());
    if (log::Enabled(log::Level::Info)) {
        for (const auto& [name, value] : headers) {
            log::Infof(FMT_COMPILE("   {}: {} = {}"), name, TypeName(value),
                       LoggedHeaderValue{&value, IsCredentialHeader(name)});
        }
    }
    return headers;
}

// The whole mode shows a gzip body decompressed when it can.
void FeedResponse(InspectorFeed& inspector, Mode mode, const std::string& id, int status,
                  const HeaderMap& headers, const std::string& body, std::string_view contentType,
                  std::string_view contentEncoding) {
    if (mode == Mode::Whole && contentEncoding == "gzip") {
        log::Infof(FMT_COMPILE("🔓 Decompressing gzip body for inspect (original size: {} bytes)"),
                   body.size());
        GunzipFeed gz = GunzipForFeed(body, kFeedTextLimit + 1);
        switch (gz.outcome) {
            case GunzipFeed::Outcome::NotGzip:
                log::Infof(FMT_COMPILE("ℹ️  Body appears to be already decompressed"));
                break;
            case GunzipFeed::Outcome::Failed:
                log::Warnf("⚠️  Failed to decompress gzip body: {}, using original", gz.error);
                break;
            case GunzipFeed::Outcome::Ok:
                log::Infof(FMT_COMPILE("✅ Decompressed body size: {} bytes"), gz.size);
                inspector.BroadcastResponse(id, status, headers,
                                            FeedText(gz.prefix, gz.size, contentType, false),
                                            static_cast<std::int64_t>(gz.size));
                return;
        }
    }
    inspector.BroadcastResponse(id, status, headers,
                                FeedText(body, body.size(), contentType, false),
                                static_cast<std::int64_t>(body.size()));
}

}  // namespace

Handler::Handler(asio::any_io_executor executor, const config::Config& config,
                 InspectorFeed* inspector)
    : localPort_(config.LocalPort),
      inspector_(inspector),
      chunkManager_(protocol::NewChunkManager()) {
    net::HttpClientOptions options;
    options.host = "localhost";
    options.port =
        localPort_ > 0 && localPort_ <= 65535 ? static_cast<std::uint16_t>(localPort_) : 0;
    options.timeout = config.HTTPTimeout;
    httpClient_ = std::make_unique<net::HttpClient>(std::move(executor), std::move(options));
}

Handler::~Handler() = default;

std::unique_ptr<Handler> NewHandler(asio::any_io_executor executor, const config::Config& config,
                                    InspectorFeed* inspector) {
    return std::make_unique<Handler>(std::move(executor), config, inspector);
}

asio::awaitable<Result<net::HttpResponse>> Handler::sendLocal(net::HttpRequest request) {
    if (localPort_ <= 0 || localPort_ > 65535) {
        co_return Error(fmt::format("dial tcp: address localhost:{}: invalid port", localPort_));
    }
    co_return co_await httpClient_->Send(std::move(request));
}

asio::awaitable<Message> Handler::ProcessRequest(Message request) {
    LineStretches lines;
    LocalRequest local = BuildLocalRequest(Mode::Whole, request, localPort_);
    if (!local.error.empty()) {
        co_return ErrorResponse(request.ID, "Failed to create request: " + local.error);
    }
    if (inspector_ != nullptr) {
        lines.Break();  // the feed of a large body takes a while
        FeedRequest(*inspector_, Mode::Whole, request, local.http);
    }
    log::Infof(FMT_COMPILE("⏱️  Executing request to local server..."));
    lines.Break();
    auto sent = co_await sendLocal(std::move(local.http));
    lines.Resume();
    if (!sent) {
        log::Infof(FMT_COMPILE("❌ Request failed: {}"), sent.error().message());
        co_return ErrorResponse(request.ID, "Request failed: " + sent.error().message());
    }
    net::HttpResponse& response = *sent;
    if (std::string unusable = UnusableAnswer(response); !unusable.empty()) {
        log::Infof(FMT_COMPILE("❌ {}"), unusable);
        co_return ErrorResponse(request.ID, std::move(unusable));
    }
    const int status = response.StatusCode();
    LogResponseHead(Mode::Whole, response, request, local.url);
    lines.Break();
    auto read = co_await response.ReadBody();
    lines.Resume();
    if (!read) {
        log::Infof(FMT_COMPILE("❌ Failed to read response body: {}"), read.error().message());
        co_return ErrorResponse(request.ID, "Failed to read response: " + read.error().message());
    }
    std::string body = std::move(*read);
    LogBodySize(Mode::Whole, body.size());
    HeaderMap headers = CollectHeaders(Mode::Whole, response.TakeHeaders());
    const std::string_view contentType = FirstValue(headers, "Content-Type");
    const std::string_view contentEncoding = FirstValue(headers, "Content-Encoding");
    if (inspector_ != nullptr) {
        lines.Break();
        FeedResponse(*inspector_, Mode::Whole, request.ID, status, headers, body, contentType,
                     contentEncoding);
    }

    if (IsCompressed(contentEncoding) || protocol::IsBinaryContentType(contentType)) {
        log::Infof(
            FMT_COMPILE("📦 Sending binary/compressed response: {}, {} bytes (protobuf mode)"),
            contentType, body.size());
    } else {
        LogTextResponse(contentType, body);
    }

    Message reply;
    reply.Type = "http_response";
    reply.ID = request.ID;
    reply.StatusCode = status;
    const std::size_t headerCount = headers.size();
    reply.Headers = std::move(headers);
    reply.Body = protocol::Bytes{std::move(body)};
    log::Infof(FMT_COMPILE("🚀 Sending response: {}, {} headers, body type: []byte"), status,
               headerCount);
    log::Infof(FMT_COMPILE("{} Request {} completed (status: {})"),
               status == 304 ? "💾" : (status < 400 ? "✅" : "⚠️"), request.ID, status);
    co_return reply;
}

asio::awaitable<Result<void>> Handler::ProcessRequestWithStreaming(SendFunc sendRecord,
                                                                   Message request) {
    LineStretches lines;
    LocalRequest local = BuildLocalRequest(Mode::Streaming, request, localPort_);
    if (!local.error.empty()) {
        lines.Break();
        co_return co_await sendRecord(
            StreamingErrorResponse(request.ID, "Failed to create request: " + local.error));
    }
    if (inspector_ != nullptr) {
        lines.Break();
        FeedRequest(*inspector_, Mode::Streaming, request, local.http);
    }
    log::Infof(FMT_COMPILE("⏱️  Executing streaming request to local server..."));
    lines.Break();
    auto sent = co_await sendLocal(std::move(local.http));
    lines.Resume();
    if (!sent) {
        log::Errorf(FMT_COMPILE("❌ Request failed: {}"), sent.error().message());
        lines.Break();
        co_return co_await sendRecord(
            StreamingErrorResponse(request.ID, "Request failed: " + sent.error().message()));
    }
    net::HttpResponse& response = *sent;
    if (std::string unusable = UnusableAnswer(response); !unusable.empty()) {
        log::Errorf(FMT_COMPILE("❌ {}"), unusable);
        lines.Break();
        co_return co_await sendRecord(StreamingErrorResponse(request.ID, std::move(unusable)));
    }
    const int status = response.StatusCode();
    LogResponseHead(Mode::Streaming, response, request, local.url);
    lines.Break();
    auto read = co_await response.ReadBody();
    lines.Resume();
    if (!read) {
        log::Infof(FMT_COMPILE("❌ Failed to read response body: {}"), read.error().message());
        lines.Break();
        co_return co_await sendRecord(StreamingErrorResponse(
            request.ID, "Failed to read response: " + read.error().message()));
    }
    std::string body = std::move(*read);
    const std::size_t size = body.size();
    LogBodySize(Mode::Streaming, size);
    HeaderMap headers = CollectHeaders(Mode::Streaming, response.TakeHeaders());
    const std::string_view contentType = FirstValue(headers, "Content-Type");
    const std::string_view contentEncoding = FirstValue(headers, "Content-Encoding");
    // The feed, the content hash and the series take a while for a large body.
    lines.Break();
    if (inspector_ != nullptr) {
        FeedResponse(*inspector_, Mode::Streaming, request.ID, status, headers, body, contentType,
                     contentEncoding);
    }

    const std::string hash = size >= kHashThreshold ? ContentHash(body) : std::string();
    const bool base64 = IsCompressed(contentEncoding) || protocol::IsBinaryContentType(contentType);
    if (base64) {
        // Encoded piece by piece as the series is sent: the whole base64 text of a large body
        // is never held beside the body itself.
        log::Infof(FMT_COMPILE("🔒 Encoded {} response as base64: {} bytes -> {} chars (JSON mode)"),
                   contentType, size, protocol::Base64EncodedSize(size));
    } else {
        LogTextResponse(contentType, body);
    }
    if (!hash.empty()) {
        log::Infof(FMT_COMPILE("🔑 Computed content hash: {} (size: {} bytes)"),
                   std::string_view(hash).substr(0, 8), size);
    }

    std::vector<StreamingMessage> records =
        base64 ? chunkManager_.CreateBase64Chunks(request.ID, status, headers, std::move(body))
               : chunkManager_.CreateChunks(request.ID, status, headers,
                                            protocol::BodyValue(protocol::Text{std::move(body)}));
    if (!hash.empty()) {
        for (StreamingMessage& record : records) {
            record.BodyHash = hash;
            record.BodySize = static_cast<std::int64_t>(size);
        }
    }
    log::Infof(FMT_COMPILE("📦 Created {} chunks for response"), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        log::Infof(FMT_COMPILE("📤 Sending chunk {}/{} (type: {})"), i + 1, records.size(),
                   records[i].Type);
        Result<void> result = co_await sendRecord(std::move(records[i]));
        if (!result) {
            log::Errorf(FMT_COMPILE("❌ Failed to send chunk {}: {}"), i + 1,
                        result.error().message());
            co_return result;
        }
    }
    log::Infof(FMT_COMPILE("✅ Streaming response completed for request {}"), request.ID);
    co_return Result<void>();
}

}  // namespace tarnix::forward
