#pragma once
// The devserver's web console: a second listener on 127.0.0.1 that serves the inspect page of
// the local run mode ("/console/inspect?subdomain=<name>") and the small JSON answer the page
// reads to find the inspector of that subdomain's tunnel record. The page itself is carried in
// the binary and loads nothing from elsewhere.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "line_log.hpp"
#include "wire.hpp"

namespace tarnix::devserver {

/// What the tunnel record tells a client about its inspector.
struct InspectSettings {
    bool enabled = false;
    /// As in the record: 0 means the client's default.
    std::int64_t port = 0;
    std::string secret;
};

/// The inspector port a client uses for a record's port (0 stands for 4000).
std::int64_t EffectiveInspectPort(std::int64_t recordPort);

/// A new inspect secret: 32 lower-case hexadecimal digits from the system's random source.
std::string RandomInspectSecret();

/// One answer of the console listener.
struct ConsoleReply {
    unsigned status = 404;
    std::vector<Field> fields;
    std::string body;
};

/// Routes one request of the console listener: the page at "/console/inspect", the JSON answer
/// at "/console/api/inspect?subdomain=<name>" (400 without a subdomain), 405 for methods other
/// than GET and HEAD there, and 404 for every other path. Pure; any thread.
ConsoleReply RouteConsole(std::string_view method, std::string_view target,
                          const InspectSettings& inspect);

/// The listener. Everything runs on the thread that runs the io_context; no member is
/// thread-safe.
class ConsoleServer {
  public:
    ConsoleServer(boost::asio::io_context& ioc, InspectSettings inspect, LineLog& log);
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    /// Binds and listens on 127.0.0.1:`port` (0 picks a free one).
    boost::system::error_code Listen(std::uint16_t port);
    /// The port actually bound; valid after Listen succeeded.
    std::uint16_t Port() const;
    /// Starts accepting connections.
    void Start();
    /// Closes the listener and every connection; safe to repeat.
    void Stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnix::devserver
