/*
 * Plays the server end of WebSocket connections on loopback, over plain TCP or TLS, and can also
 * send and read frames byte by byte. WsPeer listens and turns each accepted socket into a
 * PeerSession, which holds either a plain or a TLS stream, depending on whether a certificate was
 * given. Accept already runs the TLS handshake; the caller then uses ReadUpgrade, followed by
 * AcceptUpgrade or Refuse, before exchanging messages. ReadUpgrade, Read and the raw frame reader
 * share buffer_. The raw calls work on the TCP socket itself, below any TLS.
 */
#include "ws_peer.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

namespace tarnix::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token an operation hands back its error code as the first tuple element instead of
// throwing, so network failures here become return values.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The memory belongs to the BIO, so the text is copied out before the caller frees it.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

void AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("cannot make certificate extension " + value);
    // X509_add_ext stores a copy, so ext still has to be freed here; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

PeerCertificate MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                          const std::vector<std::string>& ipAddresses) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make test key");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    std::uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The shift clears the top bit, so the serial number is not negative even where long has 32
    // bits.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial >> 1));
    // The validity starts an hour in the past, so a clock that is slightly behind still accepts
    // the certificate; it ends 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarnix test peer"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    std::string san;
    for (const auto& dns : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
    for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) AddExtension(cert, NID_subject_alt_name, san);
    AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    // The signature covers the fields and extensions set above, so it has to come last.
    X509_sign(cert, key, EVP_sha256());

    BIO* certBio = BIO_new(BIO_s_mem());
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    PeerCertificate out{BioText(certBio), BioText(keyBio)};
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Builds one unmasked frame, as a server sends it: opcode 1 with "hi" and fin set gives the bytes
// 81 02 68 69. A declaredLength changes only the length field and its form, not the payload, so a
// frame can announce more or fewer bytes than it carries.
std::string ServerFrame(std::uint8_t opcode, std::string_view payload, bool fin,
                        std::optional<std::uint64_t> declaredLength) {
    std::uint64_t len = declaredLength.value_or(payload.size());
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    // Lengths up to 125 fit in the second byte. 200 is written as 126, 00, C8, and 65536 or more
    // as 127 followed by eight bytes, highest first.
    if (len < 126) {
        out.push_back(static_cast<char>(len));
    } else if (len <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>((len >> 8) & 0xFF));
        out.push_back(static_cast<char>(len & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((len >> shift) & 0xFF));
        }
    }
    out.append(payload);
    return out;
}

// One of the two streams is created and the other pointer stays null; the methods below choose
// their path by testing those pointers.
PeerSession::PeerSession(tcp::socket socket, std::shared_ptr<ssl::context> tls)
    : tlsContext_(std::move(tls)) {
    if (tlsContext_) {
        tlsWs_ = std::make_unique<TlsWs>(std::move(socket), *tlsContext_);
    } else {
        plainWs_ = std::make_unique<PlainWs>(std::move(socket));
    }
}

PeerSession::~PeerSession() = default;

// Returns the TCP socket at the bottom of the stack, one layer down for a plain session and two
// for TLS.
tcp::socket& PeerSession::socket() {
    return plainWs_ ? plainWs_->next_layer() : tlsWs_->next_layer().next_layer();
}

asio::awaitable<void> PeerSession::TlsHandshake() {
    if (!tlsWs_) co_return;
    auto [ec] = co_await tlsWs_->next_layer().async_handshake(ssl::stream_base::server, kAwait);
    // The failure is only recorded, so Accept still returns the session and a test can examine it;
    // ReadUpgrade then returns false without reading.
    if (ec) tlsError_ = ec.message();
}

// Leaves the parsed request in request_, where AcceptUpgrade needs it. Bytes received beyond the
// request stay in buffer_.
asio::awaitable<bool> PeerSession::ReadUpgrade() {
    error_code ec;
    if (plainWs_) {
        std::tie(ec, std::ignore) =
            co_await http::async_read(plainWs_->next_layer(), buffer_, request_, kAwait);
    } else {
        if (!tlsError_.empty()) co_return false;
        std::tie(ec, std::ignore) =
            co_await http::async_read(tlsWs_->next_layer(), buffer_, request_, kAwait);
    }
    co_return !ec;
}

asio::awaitable<void> PeerSession::Refuse(http::status status,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::string body) {
    // 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> response{status, 11};
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    for (auto& [name, value] : headers) response.insert(name, value);
    response.body() = std::move(body);
    response.keep_alive(false);
    // This derives Content-Length from the body, so it must run after the body is set.
    response.prepare_payload();
    if (plainWs_) {
        co_await http::async_write(plainWs_->next_layer(), response, kAwait);
    } else {
        co_await http::async_write(tlsWs_->next_layer(), response, kAwait);
    }
    // The connection is closed whether or not the answer could be written.
    Drop();
}

// Call this after a successful ReadUpgrade: async_accept checks the stored request instead of
// reading one, and answers with the handshake. It returns false when the request is no valid
// upgrade or the write fails.
asio::awaitable<bool> PeerSession::AcceptUpgrade() {
    error_code ec;
    if (plainWs_) {
        // 64 << 20 is 67,108,864 bytes, the largest message a read will accept. It is set before
        // the handshake, so it holds from the first message.
        plainWs_->read_message_max(64 << 20);
        std::tie(ec) = co_await plainWs_->async_accept(request_, kAwait);
    } else {
        tlsWs_->read_message_max(64 << 20);
        std::tie(ec) = co_await tlsWs_->async_accept(request_, kAwait);
    }
    co_return !ec;
}

// Reads one whole message and sorts the outcome into Text, Binary, Close or Failed. Beast handles
// pings and pongs inside async_read, so they do not come out as frames here.
template <class WebSocket>
asio::awaitable<PeerFrame> PeerSession::readFrom(WebSocket& ws, boost::beast::flat_buffer& buffer) {
    // async_read appends to the buffer, so the previous message must be cleared or it would become
    // a prefix of this one.
    buffer.consume(buffer.size());
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    PeerFrame frame;
    if (!ec) {
        frame.kind = ws.got_text() ? PeerFrame::Kind::Text : PeerFrame::Kind::Binary;
        frame.payload.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
        co_return frame;
    }
    // The close reason is kept even when answering the close frame failed afterwards.
    const auto& reason = ws.reason();
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
        frame.kind = PeerFrame::Kind::Close;
        // 1005 is the reserved code for a close frame that carried no status, so the caller can
        // tell that case from a real code.
        frame.closeCode = reason.code == websocket::close_code::none ? 1005 : reason.code;
        frame.payload.assign(reason.reason.data(), reason.reason.size());
        co_return frame;
    }
    frame.kind = PeerFrame::Kind::Failed;
    frame.error = ec.message();
    co_return frame;
}

asio::awaitable<PeerFrame> PeerSession::Read() {
    if (plainWs_) co_return co_await readFrom(*plainWs_, buffer_);
    co_return co_await readFrom(*tlsWs_, buffer_);
}

asio::awaitable<bool> PeerSession::WriteText(std::string payload) {
    error_code ec;
    if (plainWs_) {
        // The mode stays on the stream between writes, so WriteText and WriteBinary each set their
        // own every time.
        plainWs_->text(true);
        std::tie(ec, std::ignore) = co_await plainWs_->async_write(asio::buffer(payload), kAwait);
    } else {
        tlsWs_->text(true);
        std::tie(ec, std::ignore) = co_await tlsWs_->async_write(asio::buffer(payload), kAwait);
    }
    co_return !ec;
}

// Like WriteText, takes the payload by value: the coroutine owns the bytes until the write has
// finished.
asio::awaitable<bool> PeerSession::WriteBinary(std::string payload) {
    error_code ec;
    if (plainWs_) {
        plainWs_->binary(true);
        std::tie(ec, std::ignore) = co_await plainWs_->async_write(asio::buffer(payload), kAwait);
    } else {
        tlsWs_->binary(true);
        std::tie(ec, std::ignore) = co_await tlsWs_->async_write(asio::buffer(payload), kAwait);
    }
    co_return !ec;
}

// The payload is the code in two bytes, highest first, then the reason: 1000 becomes 03 E8. The
// frame is built by hand, so the stream's own closing state is untouched, Beast does not check the
// code, and no reply is awaited.
asio::awaitable<bool> PeerSession::SendClose(int code, std::string reason) {
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xFF));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason;
    co_return co_await WriteRaw(ServerFrame(0x8, payload));
}

// Sends the bytes as they are, without framing or encryption, and returns true only if all of them
// were written.
asio::awaitable<bool> PeerSession::WriteRaw(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(socket(), asio::buffer(bytes), kAwait);
    co_return !ec;
}

asio::awaitable<std::optional<std::string>> PeerSession::readExactly(std::size_t n) {
    // Bytes the WebSocket layer already buffered come first.
    std::string out;
    // With n = 8 and 3 bytes buffered, 3 come from buffer_ and 5 from the socket. When n is 0 the
    // socket is not touched, so a frame with an empty payload does not wait for data.
    std::size_t fromBuffer = std::min(n, buffer_.size());
    out.append(static_cast<const char*>(buffer_.data().data()), fromBuffer);
    buffer_.consume(fromBuffer);
    if (out.size() < n) {
        std::string rest(n - out.size(), '\0');
        auto [ec, got] = co_await asio::async_read(socket(), asio::buffer(rest), kAwait);
        // Bytes already taken from the buffer are not put back after a failure, so the stream
        // cannot be read on from the same place.
        if (ec) co_return std::nullopt;
        out += rest;
    }
    co_return out;
}

// Reads a frame in wire order: two head bytes, extended length, mask key, payload. It returns the
// opcode and the unmasked payload; the FIN bit is not reported, and fragments are not joined. An
// empty result means a read failed along the way.
asio::awaitable<std::optional<std::pair<std::uint8_t, std::string>>> PeerSession::ReadRawFrame() {
    using Result = std::optional<std::pair<std::uint8_t, std::string>>;
    auto head = co_await readExactly(2);
    if (!head) co_return Result{};
    auto opcode = static_cast<std::uint8_t>((*head)[0] & 0x0F);
    bool masked = ((*head)[1] & 0x80) != 0;
    std::uint64_t len = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
    if (len >= 126) {
        // A 7-bit length of 126 means that two length bytes follow, and 127 means eight.
        auto ext = co_await readExactly(len == 126 ? 2 : 8);
        if (!ext) co_return Result{};
        len = 0;
        // The bytes come highest first, so 01 00 gives 256. The cast keeps a byte of 0x80 or more
        // from being sign-extended into the higher bits.
        for (char c : *ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    std::array<std::uint8_t, 4> mask{};
    if (masked) {
        auto key = co_await readExactly(4);
        if (!key) co_return Result{};
        for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>((*key)[i]);
    }
    auto payload = co_await readExactly(static_cast<std::size_t>(len));
    if (!payload) co_return Result{};
    if (masked) {
        // Masking is an XOR with the four key bytes in turn, so doing it again restores the data;
        // byte 5 uses mask[1].
        for (std::size_t i = 0; i < payload->size(); ++i) {
            (*payload)[i] =
                static_cast<char>(static_cast<std::uint8_t>((*payload)[i]) ^ mask[i % 4]);
        }
    }
    co_return Result{std::in_place, opcode, std::move(*payload)};
}

// Ends the connection without a close frame or a TLS shutdown. Errors are ignored, so calling it
// on a closed socket does no harm.
void PeerSession::Drop() {
    error_code ignored;
    socket().close(ignored);
}

// Port 0 lets the system choose a free port, which is read back into port_. The acceptor listens
// from construction on, so clients can connect before Accept is called. Without a certificate tls_
// stays null and the sessions are plain.
WsPeer::WsPeer(asio::io_context& ioc, std::optional<PeerCertificate> certificate)
    : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    if (certificate) {
        tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
        tls_->use_certificate_chain(asio::buffer(certificate->certPem));
        tls_->use_private_key(asio::buffer(certificate->keyPem), ssl::context::pem);
    }
}

std::string WsPeer::Url(std::string_view scheme, std::string_view host,
                        std::string_view path) const {
    return fmt::format("{}://{}:{}{}", scheme, host, port_, path);
}

// Returns null when accepting fails, for instance after Stop. With TLS it resumes only after the
// handshake has succeeded or failed, so a non-null session may still hold a TLS error.
asio::awaitable<std::unique_ptr<PeerSession>> WsPeer::Accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return nullptr;
    auto session = std::make_unique<PeerSession>(std::move(socket), tls_);
    co_await session->TlsHandshake();
    co_return session;
}

// Tells whether a client connection was waiting, without blocking. The accepted socket is local,
// so that connection is closed on return.
bool WsPeer::TakeWaitingConnection() {
    error_code ec;
    // In this mode accept fails at once when nobody is waiting, instead of blocking the thread;
    // the setting is put back afterwards.
    acceptor_.non_blocking(true, ec);
    tcp::socket socket(acceptor_.get_executor());
    acceptor_.accept(socket, ec);
    error_code ignored;
    acceptor_.non_blocking(false, ignored);
    return !ec;
}

// Closing the acceptor also makes a pending Accept finish with an error, once the io_context runs,
// and return null. Sessions already handed out keep their sockets.
void WsPeer::Stop() {
    error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace tarnix::testing
