#include "forward/handler.hpp"

#include <algorithm>
#include <utility>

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

bool IsHost(std::string_view name) {
    return name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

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
    std::string lowered(contentType);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lowered.find("javascript") != std::string::npos;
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
    // The lines of each stretch between two waits go to the log together.
    log::LineBatch beforeSend;
    const std::string localUrl =
        fmt::format(FMT_COMPILE("http://localhost:{}{}"), localPort_, request.RequestPath);
    log::Infof(FMT_COMPILE("🔄 Processing request: {} {}"), request.Method, request.RequestPath);
    log::Infof(FMT_COMPILE("📡 Request ID: {}"), request.ID);
    log::Infof(FMT_COMPILE("🎯 Local RequestPath: {}"), localUrl);
    log::Infof(FMT_COMPILE("📋 Request headers count: {}"), request.Headers.size());
    if (log::Enabled(log::Level::Info)) {
        for (const auto& [name, value] : request.Headers) {
            log::Infof(FMT_COMPILE("📋   {}: {}"), name,
                       LoggedHeaderValue{&value, IsCredentialHeader(name)});
        }
    }

    net::HttpRequest local;
    if (auto* bytes = std::get_if<protocol::Bytes>(&request.Body)) {
        log::Infof(FMT_COMPILE("📝 Request body ([]byte): {} bytes"), bytes->value.size());
        local.body = std::move(bytes->value);
    } else if (auto* text = std::get_if<protocol::Text>(&request.Body)) {
        log::Infof(FMT_COMPILE("📝 Request body (string): {} bytes"), text->value.size());
        local.body = std::move(text->value);
    } else if (auto* json = std::get_if<boost::json::value>(&request.Body);
               json && !json->is_null()) {
        if (json->is_string()) {
            log::Infof(FMT_COMPILE("📝 Request body (string): {} bytes"), json->get_string().size());
            local.body = std::string(json->get_string());
        } else {
            log::Warnf("⚠️  Unknown body type: {}", TypeName(*json));
        }
    } else {
        log::Infof(FMT_COMPILE("📝 Request body: nil"));
    }

    if (std::string err =
            PrepareRequest(request.Method, localUrl, localPort_, request.RequestPath, local);
        !err.empty()) {
        co_return ErrorResponse(request.ID, "Failed to create request: " + err);
    }
    CopyHeaders(request.Headers, local.headers);

    if (inspector_ != nullptr) {
        // The feed of a large body takes a while: the lines after it read the clock anew.
        beforeSend.Close();
        const std::string feed =
            FeedText(local.body, local.body.size(), RequestContentType(request.Headers), true);
        inspector_->BroadcastRequest(request.ID, request.Method, request.RequestPath,
                                     request.Headers, static_cast<std::int64_t>(local.body.size()),
                                     feed);
    }

    log::Infof(FMT_COMPILE("⏱️  Executing request to local server..."));
    beforeSend.Close();
    auto sent = co_await sendLocal(std::move(local));
    log::LineBatch beforeBody;
    if (!sent) {
        log::Infof(FMT_COMPILE("❌ Request failed: {}"), sent.error().message());
        co_return ErrorResponse(request.ID, "Request failed: " + sent.error().message());
    }
    net::HttpResponse& response = *sent;
    const int status = response.StatusCode();
    const bool notModified = status == 304;
    log::Infof(FMT_COMPILE("{} Response received: {} {}{}"), notModified ? "💾" : "✅", status,
               response.Status(), notModified ? " (Browser Cache)" : "");
    std::string_view contentType = response.Header("Content-Type");
    std::string_view contentEncoding = response.Header("Content-Encoding");
    log::Infof(FMT_COMPILE("📄 Content-Type: {}"), contentType);
    log::Infof(FMT_COMPILE("📏 Content-Length: {}"), response.Header("Content-Length"));
    if (status == 404) {
        log::Infof(FMT_COMPILE("🚨 404 ERROR - File not found on local server!"));
        log::Infof(FMT_COMPILE("🚨   Requested RequestPath: {}"), request.RequestPath);
        log::Infof(FMT_COMPILE("🚨   Local RequestPath: {}"), localUrl);
        log::Infof(FMT_COMPILE("🚨   Method: {}"), request.Method);
        log::Infof(FMT_COMPILE("🚨   Base RequestPath (no query): {}"),
                   std::string_view(localUrl).substr(0, localUrl.find('?')));
    }

    log::Infof(FMT_COMPILE("📖 Reading response body..."));
    beforeBody.Close();
    auto read = co_await response.ReadBody();
    log::LineBatch afterBody;
    if (!read) {
        log::Infof(FMT_COMPILE("❌ Failed to read response body: {}"), read.error().message());
        co_return ErrorResponse(request.ID, "Failed to read response: " + read.error().message());
    }
    std::string body = std::move(*read);
    log::Infof(FMT_COMPILE("📦 Body size: {} bytes"), body.size());
    if (body.size() > kLargeBody) {
        log::Warnf("⚠️  Large file detected: {:.2f} MB - this may cause timeouts",
                   static_cast<double>(body.size()) / kMiB);
    }

    // The fields' strings move into the map; the two views follow them there. Field names are
    // canonical, so the map's entry is the one Header() found.
    HeaderMap headers;
    for (net::HttpField& field : response.TakeHeaders()) {
        auto [it, inserted] =
            headers.try_emplace(std::move(field.name), std::vector<std::string>{});
        std::get<std::vector<std::string>>(it->second).push_back(std::move(field.value));
    }
    contentType = FirstValue(headers, "Content-Type");
    contentEncoding = FirstValue(headers, "Content-Encoding");
    log::Infof(FMT_COMPILE("📋 Response headers collected: {} headers"), headers.size());
    if (log::Enabled(log::Level::Info)) {
        for (const auto& [name, value] : headers) {
            log::Infof(FMT_COMPILE("   {}: {} = {}"), name, TypeName(value),
                       LoggedHeaderValue{&value, IsCredentialHeader(name)});
        }
    }

    if (inspector_ != nullptr) {
        afterBody.Close();  // as before the request feed
        std::string feed;
        std::size_t feedSize = body.size();
        bool fed = false;
        if (contentEncoding == "gzip") {
            log::Infof(
                FMT_COMPILE("🔓 Decompressing gzip body for inspect (original size: {} bytes)"),
                body.size());
            GunzipFeed gz = GunzipForFeed(body, kFeedTextLimit + 1);
            switch (gz.outcome) {
                case GunzipFeed::Outcome::NotGzip:
                    log::Infof(FMT_COMPILE("ℹ️  Body appears to be already decompressed"));
                    break;
                case GunzipFeed::Outcome::Failed:
                    log::Warnf("⚠️  Failed to decompress gzip body: {}, using original",
                               gz.error);
                    break;
                case GunzipFeed::Outcome::Ok:
                    log::Infof(FMT_COMPILE("✅ Decompressed body size: {} bytes"), gz.size);
                    feed = FeedText(gz.prefix, gz.size, contentType, false);
                    feedSize = gz.size;
                    fed = true;
                    break;
            }
        }
        if (!fed) feed = FeedText(body, body.size(), contentType, false);
        inspector_->BroadcastResponse(request.ID, status, headers, feed,
                                      static_cast<std::int64_t>(feedSize));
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
               notModified ? "💾" : (status < 400 ? "✅" : "⚠️"), request.ID, status);
    co_return reply;
}

asio::awaitable<Result<void>> Handler::ProcessRequestWithStreaming(SendFunc sendRecord,
                                                                   Message request) {
    log::LineBatch beforeSend;
    const std::string localUrl =
        fmt::format(FMT_COMPILE("http://localhost:{}{}"), localPort_, request.RequestPath);
    log::Infof(FMT_COMPILE("🔄 Processing streaming request: {} {}"), request.Method,
               request.RequestPath);
    log::Infof(FMT_COMPILE("📡 Request ID: {}"), request.ID);
    log::Infof(FMT_COMPILE("🎯 Local RequestPath: {}"), localUrl);

    net::HttpRequest local;
    if (auto* text = std::get_if<protocol::Text>(&request.Body)) {
        local.body = std::move(text->value);
    } else if (auto* json = std::get_if<boost::json::value>(&request.Body);
               json && json->is_string()) {
        local.body = std::string(json->get_string());
    }
    if (std::string err =
            PrepareRequest(request.Method, localUrl, localPort_, request.RequestPath, local);
        !err.empty()) {
        beforeSend.Close();
        co_return co_await sendRecord(
            StreamingErrorResponse(request.ID, "Failed to create request: " + err));
    }
    // Lists of texts go to the local server as in the whole-response mode; dropping them would
    // lose header values the public client sent.
    CopyHeaders(request.Headers, local.headers);

    if (inspector_ != nullptr) {
        beforeSend.Close();
        // The feed shows a bytes body too, though only a text body goes to the local server.
        const auto* bytes = std::get_if<protocol::Bytes>(&request.Body);
        const std::string_view shown =
            bytes != nullptr ? std::string_view(bytes->value) : std::string_view(local.body);
        const std::int64_t size = static_cast<std::int64_t>(shown.size());
        const std::string feed =
            FeedText(shown, shown.size(), RequestContentType(request.Headers), true);
        if (size > 0) {
            HeaderMap copy = request.Headers;
            copy["X-Body-Size"] = std::to_string(size);
            inspector_->BroadcastRequest(request.ID, request.Method, request.RequestPath, copy,
                                         size, feed);
        } else {
            inspector_->BroadcastRequest(request.ID, request.Method, request.RequestPath,
                                         request.Headers, size, feed);
        }
    }

    log::Infof(FMT_COMPILE("⏱️  Executing streaming request to local server..."));
    beforeSend.Close();
    auto sent = co_await sendLocal(std::move(local));
    if (!sent) {
        log::Errorf(FMT_COMPILE("❌ Request failed: {}"), sent.error().message());
        co_return co_await sendRecord(
            StreamingErrorResponse(request.ID, "Request failed: " + sent.error().message()));
    }
    log::LineBatch beforeBody;
    net::HttpResponse& response = *sent;
    const int status = response.StatusCode();
    std::string_view contentType = response.Header("Content-Type");
    std::string_view contentEncoding = response.Header("Content-Encoding");
    log::Infof(FMT_COMPILE("✅ Response received: {} {}"), status, response.Status());
    log::Infof(FMT_COMPILE("📄 Content-Type: {}"), contentType);
    log::Infof(FMT_COMPILE("📏 Content-Length: {}"), response.Header("Content-Length"));
    log::Infof(FMT_COMPILE("📖 Reading response body..."));
    beforeBody.Close();

    auto read = co_await response.ReadBody();
    if (!read) {
        log::Infof(FMT_COMPILE("❌ Failed to read response body: {}"), read.error().message());
        co_return co_await sendRecord(StreamingErrorResponse(
            request.ID, "Failed to read response: " + read.error().message()));
    }
    log::LineBatch afterBody;
    std::string body = std::move(*read);
    const std::size_t size = body.size();
    log::Infof(FMT_COMPILE("📦 Body size: {} bytes"), size);
    if (size > kLargeBody) {
        log::Warnf("⚠️  Large file detected: {:.2f} MB - using chunked streaming",
                   static_cast<double>(size) / kMiB);
    }

    HeaderMap headers;
    for (net::HttpField& field : response.TakeHeaders()) {
        headers.try_emplace(std::move(field.name), std::move(field.value));
    }
    contentType = FirstValue(headers, "Content-Type");
    contentEncoding = FirstValue(headers, "Content-Encoding");
    // The feed, the content hash and the series take a while for a large body.
    afterBody.Close();

    if (inspector_ != nullptr) {
        inspector_->BroadcastResponse(request.ID, status, headers,
                                      FeedText(body, size, contentType, false),
                                      static_cast<std::int64_t>(size));
    }

    const std::string hash = size >= kHashThreshold ? ContentHash(body) : std::string();
    protocol::BodyValue value;
    const bool base64 = IsCompressed(contentEncoding) || protocol::IsBinaryContentType(contentType);
    if (base64) {
        // Encoded piece by piece as the series is sent: the whole base64 text of a large body
        // is never held beside the body itself.
        log::Infof(FMT_COMPILE("🔒 Encoded {} response as base64: {} bytes -> {} chars (JSON mode)"),
                   contentType, size, protocol::Base64EncodedSize(size));
    } else {
        LogTextResponse(contentType, body);
        value = protocol::Text{std::move(body)};
    }
    if (!hash.empty()) {
        log::Infof(FMT_COMPILE("🔑 Computed content hash: {} (size: {} bytes)"),
                   std::string_view(hash).substr(0, 8), size);
    }

    std::vector<StreamingMessage> records =
        base64 ? chunkManager_.CreateBase64Chunks(request.ID, status, headers, std::move(body))
               : chunkManager_.CreateChunks(request.ID, status, headers, std::move(value));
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
