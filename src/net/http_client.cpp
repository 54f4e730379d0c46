/*
 * Sends HTTP/1.1 requests to one host over a pool of keep-alive connections and reads each answer
 * in two steps, header first and body later. ClientState holds what the requests share (pool,
 * addresses, list of armed deadlines) and has no lock, so everything must run on one thread.
 * SendExchange takes or opens a Conn, writes the request, reads the header and hands its Exchange
 * to the caller inside an HttpResponse; ReadExchangeBody then reads the body and returns the Conn
 * through Release or closes it. Sweep runs beside them while a deadline is armed and closes the
 * sockets of late exchanges, so the waiting coroutine resumes, sees expired and returns the
 * time-out error.
 */
#include "net/http_client.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>

#include "base/ascii.hpp"
#include "log/log.hpp"

namespace tarnix::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A default-sized read buffer makes Beast read 512 bytes per system call; 64 KiB is the most
// it reads at once anyway.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// A longer header fails the read with header_limit, which ReadHeaderError reports as a malformed
// response.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Header fields a response usually has at most; 16 of them take one 1 KiB block.
constexpr std::size_t kFieldsReserved = 16;
// Content-Length is the server's word; memory is committed as bytes actually arrive beyond this.
constexpr std::uint64_t kMaxPreallocate = 64ull * 1024 * 1024;
// The most one read of a sized body asks for; small enough that the part being filled stays in
// the cache between zeroing it and the socket's copy into it.
constexpr std::size_t kBodyReadStep = 256 * 1024;
// The eighth interim answer to one request fails it; up to seven are skipped.
constexpr int kMaxInterimResponses = 8;
// With as_tuple an await returns its error code instead of throwing, so the code after each
// co_await has to look at it.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Built at compile time: one flag per byte value, so IsHttpToken needs one lookup per character.
// Indexes go through unsigned types because a plain char may be negative.
constexpr std::array<bool, 256> MakeTokenTable() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> kTokenTable = MakeTokenTable();

// Refuses control characters except tab. A CR or LF would end the field early and turn the rest of
// the value into another line of the head. Bytes from 0x80 up pass, and so does an empty value.
bool IsValidFieldValue(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// A space would end the target early within the request line, so it is refused along with the
// control characters. The leading slash rule also refuses the "*" form of OPTIONS.
bool IsValidTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Used in the time-out message: 30000 ms gives "30s", 1500 ms gives "1500ms", and anything under a
// millisecond is shown in nanoseconds. A fraction of a millisecond above that is dropped.
std::string FormatDuration(std::chrono::nanoseconds d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms >= 1000 && ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms > 0) return fmt::format("{}ms", ms);
    return fmt::format("{}ns", d.count());
}

// An IPv6 address is bracketed so that its colons stay apart from the port's, as in "[::1]:8080".
std::string EndpointText(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Checks a comma-separated list item by item, ignoring case and the blanks around each item:
// "keep-alive, Close" matches, "closed" does not.
bool ContainsCloseToken(std::string_view value) {
    std::size_t pos = 0;
    // After the last item pos becomes size + 1, which ends the loop; pos equal to size is still a
    // valid, empty item, as after a trailing comma.
    while (pos <= value.size()) {
        std::size_t end = value.find(',', pos);
        if (end == std::string_view::npos) end = value.size();
        std::string_view item = value.substr(pos, end - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (beast::iequals(item, "close")) return true;
        pos = end + 1;
    }
    return false;
}

// The answer's status line, header fields (canonical names, transfer framing left out) and
// body, collected straight from the parser: no intermediate field container.
class Parser final : public http::basic_parser<false> {
  public:
    int status = 0;
    std::string reason;
    HttpFields fields;
    std::string body;

  private:
    // basic_parser declares this pure virtual, so a response parser has to define it too; it
    // refuses the message.
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                         error_code& ec) override {
        ec = http::error::bad_method;
    }
    void on_response_impl(int code, beast::string_view text, int, error_code& ec) override {
        status = code;
        reason.assign(text.data(), text.size());
        ec = {};
    }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       error_code& ec) override {
        ec = {};
        // on_header_impl sets the flag, so fields that follow the last chunk do not get mixed into
        // the header fields.
        if (headerDone_) return;  // trailer fields of a chunked body
        if (name.size() == 17 && beast::iequals(name, "Transfer-Encoding")) return;
        // Room for a usual header in one allocation, instead of growing one field at a time.
        if (fields.capacity() == 0) fields.reserve(kFieldsReserved);
        fields.push_back(HttpField{CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                                   std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code& ec) override {
        headerDone_ = true;
        ec = {};
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        // Content-Length is the server's word; memory is committed as bytes arrive beyond this.
        if (length) body.reserve(static_cast<std::size_t>(std::min(*length, kMaxPreallocate)));
        ec = {};
    }
    // Receives a body that is not chunked when Beast reads it, which here means one that runs
    // until the server closes. Bodies with a Content-Length are read by ReadExchangeBody without
    // passing through here.
    std::size_t on_body_impl(beast::string_view data, error_code& ec) override {
        body.append(data.data(), data.size());
        ec = {};
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override {
        ec = {};
    }
    // Chunk data arrives already stripped of its size lines, so appending the pieces in order
    // gives the decoded body.
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                   error_code& ec) override {
        body.append(data.data(), data.size());
        ec = {};
        return data.size();
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    bool headerDone_ = false;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = upper ? base::AsciiUpper(c) : base::AsciiLower(c);
        // Looks at the character just written, so a hyphen makes the next letter upper case:
        // "x-request-ID" becomes "X-Request-Id".
        upper = c == '-';
    }
    return out;
}

bool IsHttpToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!kTokenTable[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

bool IsIdempotentMethod(std::string_view method) {
    // The comparison is case-sensitive, so "get" does not count as idempotent and is not sent
    // again after a failed header read.
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

namespace detail {

// A socket together with its read buffer. The two stay together because the buffer may hold bytes
// already read past the header, which belong to the body or to the next answer on this socket.
struct Conn {
    explicit Conn(const asio::any_io_executor& executor) : socket(executor) {
        // The buffer stays allocated while the connection is idle, so a full pool of 256
        // connections holds about 16 MiB.
        buffer.reserve(kReadBufferSize);
    }
    void Close() {
        // The error is dropped: the connection is being given up, and closing a socket twice must
        // not throw.
        error_code ec;
        socket.close(ec);
    }
    tcp::socket socket;
    beast::flat_buffer buffer;
    // Set by Release and meaningful only while the connection sits in the pool.
    Clock::time_point idleSince{};
};

// Held through shared_ptr by the client, each Exchange and the running sweeper, so it outlives the
// HttpClient while requests are in flight.
struct ClientState {
    ClientState(asio::any_io_executor ex, HttpClientOptions opts)
        : executor(std::move(ex)),
          options(std::move(opts)),
          sweepTimer(executor),
          endpoints(options.endpoints) {
        // The port is a separate option, so a colon in the host means an IPv6 literal, which needs
        // brackets: "::1" and port 8080 give "[::1]:8080".
        const bool v6Literal = options.host.find(':') != std::string::npos;
        hostHeader = v6Literal ? fmt::format("[{}]:{}", options.host, options.port)
                               : fmt::format("{}:{}", options.host, options.port);
        // Deadlines are checked on a coarse tick rather than with a timer per request: arming
        // and cancelling a timer per exchange costs more than the exchange's own I/O.
        const auto tenth = options.timeout / 10;
        // A limit of 500 ms is checked every 50 ms and one of 30 s every 100 ms, so a request may
        // overrun its limit by about one tick. The lower bound keeps very short limits from making
        // the sweeper spin.
        tick = std::clamp<Clock::duration>(std::chrono::duration_cast<Clock::duration>(tenth),
                                           std::chrono::milliseconds(1),
                                           std::chrono::milliseconds(100));
    }

    std::unique_ptr<Conn> TakeIdle();
    void Release(std::unique_ptr<Conn> conn);

    // Members are initialised in declaration order: sweepTimer is built from executor and
    // endpoints from options, so those two must stay declared ahead of them.
    asio::any_io_executor executor;
    HttpClientOptions options;
    asio::steady_timer sweepTimer;
    // Taken from the options or filled by the first successful lookup, and then kept for the life
    // of the state.
    std::vector<tcp::endpoint> endpoints;
    std::string hostHeader;
    Clock::duration tick{};
    // Ordered by idle time: Release appends at the back, so the front has waited longest.
    std::deque<std::unique_ptr<Conn>> idle;
    Exchange* armed = nullptr;  // exchanges under a deadline, linked through Exchange::next
    bool sweeping = false;
    // Set when the client is destroyed; Release then closes connections instead of pooling them.
    bool closed = false;
    std::uint64_t opened = 0;
};

// One request from Send to the end of ReadBody.
struct Exchange {
    explicit Exchange(std::shared_ptr<ClientState> s) : state(std::move(s)) {}
    ~Exchange() {
        // Unlinking comes first and is needed on every way out: the list holds raw pointers, and
        // the sweeper would otherwise follow one into a destroyed Exchange.
        Disarm();
        CloseConn();
    }

    void Arm(Clock::time_point at);
    void Disarm() {
        // Makes a second call harmless: ReadExchangeBody disarms, and the destructor does so
        // again.
        if (!linked) return;
        if (prev != nullptr)
            prev->next = next;
        else
            state->armed = next;
        if (next != nullptr) next->prev = prev;
        prev = next = nullptr;
        linked = false;
    }
    // Called by the sweeper: the coroutine's pending operation completes with an error, and
    // `expired` tells it why.
    void Expire() {
        // Set before the close, and tested ahead of the error code after the awaits; otherwise the
        // caller would see a cancelled operation instead of a time-out.
        expired = true;
        // The Conn is closed but not destroyed, because the coroutine's pending operation still
        // refers to its socket and buffer.
        if (conn) conn->Close();
        if (resolver != nullptr) resolver->cancel();
    }
    void CloseConn() {
        if (conn) {
            conn->Close();
            conn.reset();
        }
    }
    Error TimeoutError() const {
        return Error(fmt::format("timeout: time limit of {} exceeded while {}",
                                 FormatDuration(state->options.timeout), phase));
    }

    std::shared_ptr<ClientState> state;
    Exchange* prev = nullptr;
    Exchange* next = nullptr;
    bool linked = false;
    Clock::time_point deadline{};
    bool expired = false;
    // Names the current step for TimeoutError. Only the pointer is kept, so assign string
    // literals.
    const char* phase = "connecting";
    std::unique_ptr<Conn> conn;
    // Points to a local of Connect and is set only while the lookup is pending, so that Expire can
    // cancel it.
    tcp::resolver* resolver = nullptr;
    // Optional so that each answer, interim ones included, gets a fresh parser; the last one is
    // kept because the body is read with it.
    std::optional<Parser> parser;
    bool headRequest = false;
    // Whether the header and the request allow another request on this connection;
    // ReadExchangeBody still checks the buffer and the socket before pooling it.
    bool reusable = false;
    bool bodyRead = false;
    int statusCode = 0;
    std::string status;
    HttpFields headers;
};

namespace {

asio::awaitable<void> Sweep(std::shared_ptr<ClientState> s) {
    // Ends as soon as no exchange is armed, so an idle client leaves no timer pending to keep the
    // event loop running. Arm starts a new sweeper when one is needed.
    while (s->armed != nullptr) {
        s->sweepTimer.expires_after(s->tick);
        auto [ec] = co_await s->sweepTimer.async_wait(kToken);
        (void)ec;
        const auto now = Clock::now();
        // Walking the list while expiring is sound because Asio does not run the completions of
        // cancelled operations inside close or cancel. The coroutines resume later and unlink
        // themselves then.
        for (Exchange* e = s->armed; e != nullptr; e = e->next) {
            // An expired exchange stays linked until its coroutine resumes or its answer is
            // destroyed, so later ticks must skip it.
            if (!e->expired && e->deadline <= now) e->Expire();
        }
    }
    s->sweeping = false;
}

}  // namespace

// Call it once per Exchange and not while linked, since linking the same node twice would break
// the list. The new node goes to the front, in no order of deadline, which is why Sweep visits the
// whole list.
void Exchange::Arm(Clock::time_point at) {
    deadline = at;
    next = state->armed;
    if (next != nullptr) next->prev = this;
    state->armed = this;
    linked = true;
    // At most one sweeper runs per client. The exchange is linked before the spawn, so the sweeper
    // finds the list non-empty when it starts.
    if (!state->sweeping) {
        state->sweeping = true;
        asio::co_spawn(state->executor, Sweep(state), [](std::exception_ptr e) {
            if (e) log::Errorf("HTTP client deadline sweeper ended by an exception");
        });
    }
}

// Takes the newest connection first and closes unusable ones until one passes or the pool is
// empty. With the default limits, one idle for 0.5 s is returned at once, one idle for 5 s is
// peeked at first, and one idle for 95 s is closed.
std::unique_ptr<Conn> ClientState::TakeIdle() {
    const auto now = Clock::now();
    while (!idle.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle.back());
        idle.pop_back();
        const auto age = now - conn->idleSince;
        bool alive = age < options.idleTimeout;
        if (alive && age >= options.idleCheckAfter) {
            // A server that closed the connection meanwhile has left an EOF (or a reset) to be
            // read; a live idle connection has nothing to read.
            char byte = 0;
            const ssize_t n =
                ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // Only "would block" counts as alive. Zero means EOF, and a positive count means bytes
            // no request asked for, which would be taken for the start of the next answer.
            alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        if (alive) return conn;
        conn->Close();
    }
    return nullptr;
}

// Takes ownership in every case: the connection is either pooled or closed.
void ClientState::Release(std::unique_ptr<Conn> conn) {
    if (closed || options.maxIdleConnections == 0) {
        conn->Close();
        return;
    }
    const auto now = Clock::now();
    conn->idleSince = now;
    idle.push_back(std::move(conn));
    // The newest idle connection is reused first, so after a burst the older ones sit at the
    // front untouched while a light load goes on; those past the idle limit are closed here,
    // with their sockets and read buffers, rather than kept for good.
    while (idle.size() > options.maxIdleConnections ||
           (idle.size() > 1 && now - idle.front()->idleSince >= options.idleTimeout)) {
        idle.front()->Close();
        idle.pop_front();
    }
}

}  // namespace detail

namespace {

using detail::ClientState;
using detail::Conn;
using detail::Exchange;

// Host, Content-Length, Transfer-Encoding and Trailer: the client writes the framing itself.
bool IsClientOwnedField(std::string_view name) {
    // The length picks the one candidate name, so most fields cost no string comparison.
    switch (name.size()) {
        case 4:
            return beast::iequals(name, "Host");
        case 7:
            return beast::iequals(name, "Trailer");
        case 14:
            return beast::iequals(name, "Content-Length");
        case 17:
            return beast::iequals(name, "Transfer-Encoding");
        default:
            return false;
    }
}

// Checks and builds everything up to the blank line, or returns an error before a connection is
// touched. requestClose is only ever set to true, so the caller has to start it at false.
Result<std::string> BuildHead(const ClientState& state, const HttpRequest& request,
                              bool& requestClose) {
    const std::string_view method =
        request.method.empty() ? std::string_view("GET") : request.method;
    if (!IsHttpToken(method)) return Error(fmt::format("invalid method \"{}\"", method));
    if (!IsValidTarget(request.target)) {
        return Error(fmt::format("invalid request target \"{}\"", request.target));
    }
    std::string head;
    head.reserve(128 + request.target.size() + request.headers.size() * 48);
    head.append(method).append(" ").append(request.target).append(" HTTP/1.1\r\nHost: ");
    head.append(state.hostHeader).append("\r\n");
    for (const HttpField& f : request.headers) {
        if (!IsHttpToken(f.name))
            return Error(fmt::format("invalid header field name \"{}\"", f.name));
        // Runs before the client's own fields are dropped, so a bad value fails the request even
        // in a field that would not be sent.
        if (!IsValidFieldValue(f.value)) {
            return Error(fmt::format("invalid header field value for \"{}\"", f.name));
        }
        if (IsClientOwnedField(f.name)) continue;
        if (f.name.size() == 10 && beast::iequals(f.name, "Connection") &&
            ContainsCloseToken(f.value)) {
            // The field is still sent; the flag makes this side close the connection after the
            // answer as well.
            requestClose = true;
        }
        head.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // A GET without a body carries no length, while an empty POST says "Content-Length: 0", so
        // the server knows that no body follows.
        head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    }
    head.append("\r\n");
    return Result<std::string>(boost::system::in_place_value, std::move(head));
}

// Leaves a connected socket in ex->conn or returns an error. The Exchange is passed as a raw
// pointer because SendExchange owns it and awaits this call.
asio::awaitable<Result<void>> Connect(Exchange* ex) {
    ClientState& state = *ex->state;
    if (state.endpoints.empty()) {
        ex->phase = "resolving the host";
        tcp::resolver resolver(state.executor);
        ex->resolver = &resolver;
        auto [ec, results] = co_await resolver.async_resolve(
            state.options.host, std::to_string(state.options.port), kToken);
        ex->resolver = nullptr;
        // Tested before ec, since a lookup cancelled by the deadline also reports an error.
        if (ex->expired) co_return ex->TimeoutError();
        if (ec) {
            co_return Error(fmt::format("dial tcp: lookup {}: {}", state.options.host,
                                        base::LowerFirst(ec.message())));
        }
        // Requests started together may each run a lookup; the first to finish fills the list, and
        // the others must not append the addresses again.
        if (state.endpoints.empty()) {
            for (const auto& entry : results) state.endpoints.push_back(entry.endpoint());
        }
        if (state.endpoints.empty()) {
            co_return Error(fmt::format("dial tcp: lookup {}: no addresses", state.options.host));
        }
    }
    ex->phase = "connecting";
    ex->conn = std::make_unique<Conn>(state.executor);
    ++state.opened;
    // Keeps the first address's failure as the one reported. The list is not empty here, so it is
    // set whenever the loop runs out.
    std::optional<Error> first;
    // A copy, because the loop awaits in between and the shared vector must not be able to change
    // under its iterators.
    const std::vector<tcp::endpoint> endpoints = state.endpoints;
    for (const tcp::endpoint& ep : endpoints) {
        auto [ec] = co_await ex->conn->socket.async_connect(ep, kToken);
        if (ex->expired) co_return ex->TimeoutError();
        if (!ec) {
            error_code ignored;
            // Turns off Nagle's algorithm, so small writes are not held back; a failure costs only
            // speed and is ignored.
            ex->conn->socket.set_option(tcp::no_delay(true), ignored);
            co_return Result<void>();
        }
        if (!first) {
            first = Error(fmt::format("dial tcp {}: connect: {}", EndpointText(ep),
                                      base::LowerFirst(ec.message())));
        }
        // async_connect opens a closed socket with the protocol of its endpoint, so after this an
        // IPv4 address can follow an IPv6 one on the same Conn.
        ex->conn->Close();
    }
    co_return *first;
}

// nothingReceived separates a server that closed without answering from one that stopped in the
// middle of the header.
Error ReadHeaderError(const error_code& ec, bool nothingReceived) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof) {
        return Error(nothingReceived ? "EOF: the server closed the connection without a response"
                                     : "unexpected EOF while reading the response header");
    }
    if (ec == http::error::partial_message)
        return Error("unexpected EOF while reading the response header");
    if (ec.category() == http::make_error_code(http::error::bad_method).category() ||
        ec == http::error::header_limit) {
        return Error(fmt::format("malformed HTTP response: {}", base::LowerFirst(ec.message())));
    }
    return Error(fmt::format("read: {}", base::LowerFirst(ec.message())));
}

Error ReadBodyError(const error_code& ec) {
    // A close before the promised end of the body is an error and the part already read is
    // dropped, so a caller never takes a cut body for a whole one.
    if (ec == asio::error::eof || ec == http::error::partial_message ||
        ec == http::error::end_of_stream) {
        return Error("unexpected EOF");
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        return Error(
            fmt::format("malformed HTTP response body: {}", base::LowerFirst(ec.message())));
    }
    return Error(fmt::format("read: {}", base::LowerFirst(ec.message())));
}

// Copies out what the answer shows to the caller. The parser itself stays, since it still knows
// the body's framing.
void SnapshotHeader(Exchange& ex) {
    Parser& p = *ex.parser;
    ex.statusCode = p.status;
    std::string_view reason = p.reason;
    // A 404 without a reason becomes "404 Not Found"; a code Beast does not know, such as 299,
    // becomes just "299".
    if (reason.empty()) {
        const http::status known = http::int_to_status(static_cast<unsigned>(p.status));
        if (known != http::status::unknown) {
            const auto r = http::obsolete_reason(known);
            reason = std::string_view(r.data(), r.size());
        }
    }
    ex.status = reason.empty() ? std::to_string(ex.statusCode)
                               : fmt::format(FMT_COMPILE("{} {}"), ex.statusCode, reason);
    ex.headers = std::move(p.fields);
}

// State and request are taken by value and so live in the coroutine frame; the body buffer handed
// to the write points into that request.
asio::awaitable<Result<HttpResponse>> SendExchange(std::shared_ptr<ClientState> state,
                                                   HttpRequest request) {
    auto ex = std::make_unique<Exchange>(state);
    if (state->options.timeout > std::chrono::nanoseconds::zero()) {
        // Armed before anything else, so connecting, a second attempt and the later ReadBody all
        // share one limit.
        ex->Arm(Clock::now() + std::chrono::duration_cast<Clock::duration>(state->options.timeout));
    }
    bool requestClose = false;
    Result<std::string> head = BuildHead(*state, request, requestClose);
    if (!head) co_return head.error();
    const std::string_view method =
        request.method.empty() ? std::string_view("GET") : request.method;
    ex->headRequest = method == "HEAD";
    const bool idempotent = IsIdempotentMethod(method);

    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        // Only the first attempt looks in the pool. The second opens a fresh connection, for which
        // reused is false, so a request is sent at most twice.
        if (attempt == 0) {
            ex->conn = state->TakeIdle();
            reused = ex->conn != nullptr;
        }
        if (!ex->conn) {
            Result<void> connected = co_await Connect(ex.get());
            if (!connected) co_return connected.error();
        }

        ex->phase = "writing the request";
        // Head and body go out in one gathered write, without copying the body behind the head.
        const std::array<asio::const_buffer, 2> out{asio::buffer(*head),
                                                    asio::buffer(request.body)};
        auto [wec, written] = co_await asio::async_write(ex->conn->socket, out, kToken);
        (void)written;
        if (ex->expired) co_return ex->TimeoutError();
        if (wec) {
            // Drops the Conn so that the next pass finds none and connects anew.
            ex->CloseConn();
            // The idle connection was dead before the server could read the request.
            if (reused) continue;
            co_return Error(fmt::format("write: {}", base::LowerFirst(wec.message())));
        }

        ex->phase = "awaiting headers";
        error_code rec;
        bool nothingReceived = true;
        for (int interim = 0;; ++interim) {
            // A parser handles one message only. Bytes already read past an interim header stay in
            // conn->buffer, so a 100 and a 200 that arrive together are both seen.
            ex->parser.emplace();
            ex->parser->header_limit(kHeaderLimit);
            // Lifts Beast's default body limit, which would otherwise fail large answers.
            ex->parser->body_limit(boost::none);
            // An answer to HEAD may carry a Content-Length but has no body; without skip, reading
            // the body would wait for bytes that never come.
            if (ex->headRequest) ex->parser->skip(true);
            auto [ec, n] = co_await http::async_read_header(ex->conn->socket, ex->conn->buffer,
                                                            *ex->parser, kToken);
            // Even a partial header or an interim answer shows that the server began to respond,
            // and that rules out sending the request again.
            if (n > 0 || ex->conn->buffer.size() > 0) nothingReceived = false;
            if (ec) {
                rec = ec;
                break;
            }
            const int code = ex->parser->status;
            // 101 is a final answer here: the connection changes protocol, and no further HTTP
            // header follows.
            if (code >= 100 && code < 200 && code != 101) {
                if (interim + 1 >= kMaxInterimResponses) {
                    ex->CloseConn();
                    co_return Error("too many interim (1xx) responses");
                }
                continue;
            }
            break;
        }
        if (ex->expired) co_return ex->TimeoutError();
        if (rec) {
            ex->CloseConn();
            // A stale keep-alive connection: nothing came back, so the request may be sent
            // again when sending it twice is harmless.
            if (reused && nothingReceived && idempotent) continue;
            co_return ReadHeaderError(rec, nothingReceived);
        }
        break;
    }

    SnapshotHeader(*ex);
    // After a 101 the connection no longer speaks HTTP, so it must not reach the pool.
    ex->reusable = ex->parser->keep_alive() && !requestClose && ex->statusCode != 101;
    co_return HttpResponse(std::move(ex));
}

// Runs on the Exchange inside the HttpResponse, which must stay alive until this ends. Moving the
// HttpResponse meanwhile is fine, since the Exchange itself stays at its address.
asio::awaitable<Result<std::string>> ReadExchangeBody(Exchange* ex) {
    if (ex->bodyRead) co_return Error("response body already read");
    ex->bodyRead = true;
    if (!ex->conn) co_return Error("connection already closed");
    ex->phase = "reading the response body";
    Parser& parser = *ex->parser;
    Conn& conn = *ex->conn;
    std::string body;
    const bool noBody = parser.is_done() || ex->statusCode == 101;
    if (!noBody) {
        const auto length = parser.content_length();
        if (length && !parser.chunked()) {
            // Read straight into the body: larger reads than the parser's 64 KiB, and no copy.
            // The string is sized a step at a time just ahead of the reads: sizing it whole at
            // once would zero all of it, and the socket's copy would then fetch those lines
            // back from memory instead of finding them in the cache.
            const std::uint64_t total = *length;
            body = std::move(parser.body);
            // The parser stops at the end of the header, before it would reserve for the body.
            body.reserve(static_cast<std::size_t>(std::min(total, kMaxPreallocate)));
            // Part of the body may have come in with the header. Only bytes up to the stated
            // length are taken; anything beyond stays in the buffer and later keeps the connection
            // out of the pool.
            std::size_t have =
                std::min<std::size_t>(conn.buffer.size(), static_cast<std::size_t>(total));
            body.resize(have);
            asio::buffer_copy(asio::buffer(body.data(), have), conn.buffer.data());
            conn.buffer.consume(have);
            while (have < total) {
                // Grows only once the current part is full. With 600000 bytes in total and 1000
                // already buffered, the size goes 1000, 263144, 525288, 600000.
                if (have == body.size()) {
                    body.resize(static_cast<std::size_t>(
                        std::min<std::uint64_t>(total, have + kBodyReadStep)));
                }
                auto [ec, n] = co_await conn.socket.async_read_some(
                    asio::buffer(body.data() + have, body.size() - have), kToken);
                have += n;
                if (ex->expired) co_return ex->TimeoutError();
                if (ec) {
                    ex->CloseConn();
                    co_return ReadBodyError(ec);
                }
            }
        } else {
            // Handles chunked bodies and those that end when the server closes; the parser decides
            // where the body ends and collects it.
            auto [ec, n] = co_await http::async_read(conn.socket, conn.buffer, parser, kToken);
            (void)n;
            if (ex->expired) co_return ex->TimeoutError();
            if (ec) {
                ex->CloseConn();
                co_return ReadBodyError(ec);
            }
            body = std::move(parser.body);
        }
    }
    // The time limit ends here, though the Exchange lives on in the HttpResponse for its status
    // and headers.
    ex->Disarm();
    // Bytes left over would be read as the start of the next answer, and the socket is already
    // closed if the deadline passed after the last read.
    if (ex->reusable && conn.buffer.size() == 0 && conn.socket.is_open()) {
        ex->state->Release(std::move(ex->conn));
    } else {
        ex->CloseConn();
    }
    co_return Result<std::string>(boost::system::in_place_value, std::move(body));
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<detail::Exchange> exchange)
    : exchange_(std::move(exchange)) {}
HttpResponse::HttpResponse() = default;
// Defined here rather than in the header because destroying the unique_ptr needs the complete
// Exchange type. That destructor also closes a connection whose body was not read.
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
int HttpResponse::StatusCode() const { return exchange_->statusCode; }
const std::string& HttpResponse::Status() const { return exchange_->status; }
const HttpFields& HttpResponse::Headers() const { return exchange_->headers; }

std::string_view HttpResponse::Header(std::string_view name) const {
    // Returns a view into the stored field, so it must not be used after those fields are gone.
    for (const HttpField& f : exchange_->headers) {
        if (beast::iequals(f.name, name)) return f.value;
    }
    return {};
}

HttpFields HttpResponse::TakeHeaders() { return std::move(exchange_->headers); }

asio::awaitable<Result<std::string>> HttpResponse::ReadBody() {
    return ReadExchangeBody(exchange_.get());
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : state_(std::make_shared<ClientState>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() {
    // Set first, for the exchanges still in flight: they hold the state and will call Release
    // after the client is gone.
    state_->closed = true;
    for (auto& conn : state_->idle) conn->Close();
    state_->idle.clear();
    // Let the loop end now rather than a tick later when nothing waits on a deadline.
    if (state_->armed == nullptr) state_->sweepTimer.cancel();
}

asio::awaitable<Result<HttpResponse>> HttpClient::Send(HttpRequest request) {
    // Not a coroutine itself: state_ is copied into SendExchange's frame at the call, so the
    // awaitable does not depend on this HttpClient staying alive.
    return SendExchange(state_, std::move(request));
}

namespace {
asio::awaitable<Result<HttpReply>> DoExchange(std::shared_ptr<ClientState> state,
                                              HttpRequest request) {
    auto sent = co_await SendExchange(std::move(state), std::move(request));
    if (!sent) co_return sent.error();
    // The answer lives in this frame, so a failed ReadBody destroys it on return, and its
    // connection with it.
    HttpResponse response = std::move(*sent);
    auto body = co_await response.ReadBody();
    if (!body) co_return body.error();
    HttpReply reply;
    reply.statusCode = response.StatusCode();
    reply.status = response.Status();
    reply.headers = response.TakeHeaders();
    reply.body = std::move(*body);
    co_return reply;
}
}  // namespace

asio::awaitable<Result<HttpReply>> HttpClient::Do(HttpRequest request) {
    return DoExchange(state_, std::move(request));
}

std::size_t HttpClient::IdleConnections() const { return state_->idle.size(); }
std::uint64_t HttpClient::ConnectionsOpened() const { return state_->opened; }

}  // namespace tarnix::net
