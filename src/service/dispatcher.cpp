// The connection's reader: a table from message type to handler, and the task that serves one
// forwarded request. Handlers decide and report; the reader does the awaiting they ask for.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <utility>

#include "log/log.hpp"
#include "service/auth_errors.hpp"
#include "service/client_service.hpp"

namespace tarnix::service {

namespace asio = boost::asio;
using console::LogError;
using console::LogInfo;
using console::LogSuccess;
using console::LogWarning;

namespace {

// Ends the reader's end signal whatever way the reader returns.
struct CloseOnExit {
    // Shared ownership matters here: the supervisor and keepAlive hold the same signal, and the
    // reader may still be running after the supervisor has returned.
    std::shared_ptr<tunnel::Signal> signal;
    ~CloseOnExit() { signal->Close(); }
};

}  // namespace

// The match is exact and the table is searched in order, so the commonest type costs one
// comparison. The table holds views of string literals and is built at compile time, so a lookup
// allocates nothing. A type that is not listed gives nullptr, which the reader logs and skips
// without ending the connection.
ClientService::MessageHandler ClientService::handlerFor(std::string_view type) {
    struct Route {
        std::string_view type;
        MessageHandler handler;
    };
    // Forwarded requests come first: they are nearly every message.
    static constexpr std::array<Route, 5> kRoutes{{
        {"http_request", &ClientService::onHTTPRequest},
        {"pong", &ClientService::onPong},
        {"connection_established", &ClientService::onConnectionEstablished},
        {"tunnel_created", &ClientService::onTunnelCreated},
        {"tunnel_error", &ClientService::onTunnelError},
    }};
    for (const Route& route : kRoutes) {
        if (route.type == type) return route.handler;
    }
    return nullptr;
}

// Serves one connection until a read fails or a handler asks for the end. Handlers are plain
// functions that return a ReaderStep, and the next message is not read until that step has been
// carried out, so a resume or a close finishes before later messages are looked at.
asio::awaitable<void> ClientService::handleMessages(int n, tunnel::Connection* conn,
                                                    std::shared_ptr<tunnel::Signal> endSignal) {
    // Declared before the loop so that every way out, an exception included, closes the signal.
    // The supervisor waits on it to learn that the link is gone; without the close it would go on
    // waiting for a reader that no longer runs.
    CloseOnExit guard{endSignal};
    for (;;) {
        auto read = co_await conn->ReadMessage();
        if (!read) {
            auto code = conn->LastCloseCode();
            // In the WebSocket protocol 1001 means the peer is going away and 1006 that the link
            // broke without a close frame. Those two, and a failure with no close code, end the
            // reader without an error line; 1011, for example, is logged.
            if (code && *code != 1001 && *code != 1006) {
                const Error err = read.error();
                log::Errorf("WebSocket error: {}", err);
            }
            co_return;
        }
        // A reference into this round's read result. A handler may move the message away, as
        // onHTTPRequest does, so it must not be read after the dispatch below.
        protocol::Message& msg = *read;
        const MessageHandler handler = handlerFor(msg.Type);
        if (handler == nullptr) {
            log::Warnf("Unknown message type: {}", msg.Type);
            continue;
        }
        switch ((this->*handler)(n, conn, msg)) {
            case ReaderStep::ReadOn:
                break;
            case ReaderStep::SendResume:
                co_await sendResume(conn);
                break;
            case ReaderStep::CloseAndEnd:
                // The guard closes the end signal only after this close has finished. The
                // supervisor then sees a lost link and dials again after its delay.
                co_await closeConnection(conn);
                co_return;
            case ReaderStep::End:
                co_return;
        }
    }
}

ClientService::ReaderStep ClientService::onConnectionEstablished(int n, tunnel::Connection* conn,
                                                                 protocol::Message& msg) {
    console_->UpdateClientInfo(msg.ClientIP, msg.Region);
    // onPong compares later pongs with the region stored here.
    conn->SetRegion(msg.Region);
    console_->AddLog(LogSuccess, fmt::format("Connection {}: Connection established", n),
                     fmt::format("Connection ID: {}", msg.ConnectionID));
    return ReaderStep::ReadOn;
}

ClientService::ReaderStep ClientService::onTunnelCreated(int n, tunnel::Connection*,
                                                         protocol::Message&) {
    console_->AddLog(LogSuccess, fmt::format("Connection {}: Tunnel created successfully!", n), "");
    console_->UpdateTunnelStatus("Active");
    // The service learns once per tunnel, on the first connection, that the client is back.
    return n == 1 ? ReaderStep::SendResume : ReaderStep::ReadOn;
}

// The outcome of the write is only logged: the reader goes on to its next read either way.
asio::awaitable<void> ClientService::sendResume(tunnel::Connection* conn) {
    protocol::Message resume;
    resume.Type = "tunnel_resume";
    resume.Subdomain = config_->Subdomain;
    auto sent = co_await conn->WriteMessage(std::move(resume));
    if (!sent) {
        const Error err = sent.error();
        log::Errorf("Failed to send resume signal: {}", err);
    } else {
        log::Infof("Sent tunnel resume signal to server");
    }
}

ClientService::ReaderStep ClientService::onPong(int n, tunnel::Connection* conn,
                                                protocol::Message& msg) {
    const std::string current = conn->GetRegion();
    // A pong that names no region, or the one on record, changes nothing. With "eu" on record, a
    // pong naming "us" goes on to the reconnect below.
    if (msg.Region.empty() || msg.Region == current) return ReaderStep::ReadOn;
    log::Warnf(
        "Region mismatch detected: tunnel is now in region '{}' but client is connected to '{}'. "
        "Reconnecting...",
        msg.Region, current);
    console_->AddLog(LogWarning, fmt::format("Connection {}: Region changed", n),
                     fmt::format("Tunnel moved to region '{}', reconnecting...", msg.Region));
    return ReaderStep::CloseAndEnd;
}

// Whatever the error, the reader ends. The link is not closed here: the supervisor does that when
// it handles the end as a lost link.
ClientService::ReaderStep ClientService::onTunnelError(int n, tunnel::Connection*,
                                                       protocol::Message& msg) {
    console_->AddLog(LogError, fmt::format("Connection {}: Tunnel error", n), msg.Error);
    // The text is turned into an error first and the choice rests on its code, so the wording is
    // interpreted in one place.
    if (TunnelError(msg.Error).code() == Errc::AuthRefused) {
        log::Errorf(
            "Connection {}: Authentication error detected - signaling application termination", n);
        // Wakes watchAuthErrors, which ends the process. For other errors this is skipped and the
        // supervisor simply retries.
        signalAuthError();
    }
    return ReaderStep::End;
}

// Checks and marks the request without awaiting in between, then leaves the serving to a task of
// its own, so a slow request does not keep the reader from pongs and further requests.
ClientService::ReaderStep ClientService::onHTTPRequest(int n, tunnel::Connection* conn,
                                                       protocol::Message& msg) {
    if (conn->HasProcessedRequest(msg.ID)) {
        log::Infof(
            FMT_COMPILE("Connection {}: ⏭️  Skipping duplicate request {} (already processed)"),
            n, msg.ID);
        console_->AddLog(LogInfo, fmt::format(FMT_COMPILE("Skipped duplicate request {}"), msg.ID),
                         "Already processed");
        return ReaderStep::ReadOn;
    }
    // Marked before the task is started, not when it completes, so a repeat that arrives while the
    // first is still being served is skipped too.
    conn->MarkRequestProcessed(msg.ID);
    // Taken before the task is spawned, so the duration shown on the console includes any wait
    // before the task first runs.
    const auto arrived = std::chrono::steady_clock::now();
    console_->UpdateHTTPRequest(msg.ID, msg.Method, msg.RequestPath);
    // The message is moved into the task, so the console call that reads its fields has to come
    // first. The connection goes along as a bare pointer and must outlive the task.
    spawn(handleHTTPRequest(n, conn, std::move(msg), arrived));
    return ReaderStep::ReadOn;
}

// Turns a request given up in reassembly into an ordinary response: 413 when the byte bound was
// exceeded, 503 when too many requests were in reassembly at once.
void ClientService::onDroppedRequest(int n, tunnel::Connection* conn,
                                     const tunnel::DroppedRequest& dropped) {
    const bool tooLarge = dropped.bound == protocol::AssemblyBound::Bytes;
    const std::string_view what = tooLarge ? "Request too large" : "Too many large requests";
    // The limit has two units. For the byte bound it is a number of bytes, and the shift by 20
    // gives whole MiB, rounded down: 67108864 becomes 64. For the other bound it is a count and is
    // printed as it is.
    const std::string bound =
        tooLarge ? fmt::format("the {} MiB reassembly bound", dropped.limit >> 20)
                 : fmt::format("the bound of {} requests in reassembly", dropped.limit);
    const protocol::MessageHead& head = dropped.head;
    if (head.id.empty()) {
        // Its identifier is in a piece that has not come: it is answered when that piece comes.
        console_->AddLog(
            LogError, fmt::format("Connection {}: {}", n, what),
            fmt::format("Sequence {}: over {}, not answered yet", dropped.sequenceId, bound));
        return;
    }
    const std::int64_t status = tooLarge ? 413 : 503;
    // The subdomain is not set here because SendWhole stamps it. The answer holds its own copy of
    // the identifier, so the spawned task does not depend on the dropped record.
    protocol::Message answer;
    answer.Type = "http_response";
    answer.ID = head.id;
    answer.StatusCode = status;
    answer.Headers["Content-Type"] = std::vector<std::string>{"text/plain; charset=utf-8"};
    answer.Body = protocol::Text{
        tooLarge ? fmt::format("Request too large: the tunnel client reassembles at most {} MiB "
                               "of request data per connection",
                               dropped.limit >> 20)
                 : fmt::format("Too many large requests at once: the tunnel client reassembles "
                               "at most {} requests per connection at a time",
                               dropped.limit)};
    log::Errorf("Connection {}: ❌ Request {} dropped over {}: answering {}", n, head.id, bound,
                status);
    console_->AddLog(LogError,
                     head.method.empty() && head.path.empty()
                         ? fmt::format("Connection {}: {}", n, what)
                         : fmt::format("Connection {}: {}: {} {}", n, what, head.method, head.path),
                     fmt::format("Request ID: {} | over {}, answered {}", head.id, bound, status));
    // A dropped request never reaches handleHTTPRequest, where the others reset the timer, so it
    // is counted as activity here.
    ResetActivityTimer();
    spawn(sendAnswer(n, conn, std::move(answer)));
}

asio::awaitable<void> ClientService::sendAnswer(int n, tunnel::Connection* conn,
                                                protocol::Message response) {
    // Copied because the response is moved into the send and the failure line still needs the
    // identifier.
    const std::string id = response.ID;
    auto sent = co_await responses_->SendWhole(conn, std::move(response));
    if (!sent) {
        const Error err = sent.error();
        log::Errorf("Connection {}: Failed to send response to request {}: {}", n, id, err);
    }
}

// The request is taken by value so that it lives in this coroutine's frame after the reader has
// moved on. ProtobufDisabled picks the path: one whole response, or records sent as they are
// produced.
asio::awaitable<void> ClientService::handleHTTPRequest(
    int n, tunnel::Connection* conn, protocol::Message request,
    std::chrono::steady_clock::time_point arrived) {
    ResetActivityTimer();
    if (!conn->IsConnected()) {
        log::Warnf("Connection {}: Not connected, skipping request {}", n, request.ID);
        co_return;
    }
    log::Infof(FMT_COMPILE("Connection {}: 📨 Received HTTP request {} {} (ID: {})"), n,
               request.Method, request.RequestPath, request.ID);
    if (request.RequestPath.find(".js") != std::string::npos) {
        log::Infof(FMT_COMPILE("Connection {}: 🔍 JavaScript file request detected: {}"), n,
                   request.RequestPath);
    }

    if (!config_->ProtobufDisabled) {
        // The request is moved into the handler below, so what the console and the log need
        // afterwards is copied first.
        std::string id = request.ID;
        std::string method = request.Method;
        std::string path = request.RequestPath;
        protocol::Message response = co_await httpHandler_->ProcessRequest(std::move(request));
        // Comes before the send, which moves the response away. The time shown therefore runs from
        // arrival to the finished response and leaves out the sending.
        console_->UpdateHTTPResponse(id, std::move(method), std::move(path), response.StatusCode,
                                     std::chrono::steady_clock::now() - arrived);
        auto sent = co_await responses_->SendWhole(conn, std::move(response));
        if (!sent) {
            const Error err = sent.error();
            log::Errorf("Connection {}: Failed to send response: {}", n, err);
        }
        log::Infof(
            FMT_COMPILE("Connection {}: ✅ Completed response for request {} (protobuf mode)"), n,
            id);
        co_return;
    }

    // The records are sent one after the other, each awaited: they may use this frame's state.
    StreamedRequest streamed{request.ID, request.Method, request.RequestPath, arrived, 0};
    ResponseWriter* writer = responses_.get();
    auto send = [writer, n, conn, &streamed](protocol::StreamingMessage message) {
        return writer->SendStreamed(n, conn, &streamed, std::move(message));
    };
    auto result = co_await httpHandler_->ProcessRequestWithStreaming(send, std::move(request));
    if (!result) {
        const Error err = result.error();
        log::Errorf("Connection {}: ❌ Failed to process streaming request {}: {}", n, streamed.id,
                    err);
    } else {
        log::Infof(FMT_COMPILE("Connection {}: ✅ Completed streaming response for request {}"), n,
                   streamed.id);
    }
}

}  // namespace tarnix::service
