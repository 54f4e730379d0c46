#pragma once
// The client service: owns the connections, the forwarder, the console, the inspector, the
// response writer with its content-hash memory, the inactivity timer, the pause state and every
// task it starts; supervises and reconnects the connections and dispatches what arrives on them.
// Its members are defined in one file per job: client_service.cpp (assembly, start, stop),
// supervisor.cpp (the supervisor and the authentication watcher), dispatcher.cpp (the reader's
// table of message handlers and the request task), pause.cpp (inactivity pause and resume).
//
// Threading: assembled on the main thread before the event loop runs; afterwards every member
// runs on the loop's thread, except ResumeConnections (any thread; posts to the loop).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "console/console.hpp"
#include "forward/handler.hpp"
#include "forward/inspector_feed.hpp"
#include "net/bounded_set.hpp"
#include "net/task_group.hpp"
#include "protocol/message.hpp"
#include "service/activity.hpp"
#include "service/response_writer.hpp"
#include "service/supervisor.hpp"
#include "service/tunnel_record.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/signals.hpp"

namespace tarnix::service {

/// The fixed delays of the supervisor and the reports, in one place so tests can shorten them.
struct Timings {
    Duration afterLostConnection = std::chrono::seconds(2);
    Duration remainingReport = std::chrono::seconds(10);
    Duration defaultSessionTimeout = std::chrono::minutes(60);
};

/// Makes the inspector when the tunnel record enables it (filled by the inspector's own code);
/// returns null when none can be made.
using InspectorFactory = std::function<std::unique_ptr<forward::InspectorFeed>(
    const config::Config& config, const protocol::TunnelConnection& record)>;

struct ServiceOptions {
    Timings timings;
    /// The console; a terminal console on standard input and output when empty.
    std::function<std::unique_ptr<console::Console>(const config::Config&)> makeConsole;
    InspectorFactory makeInspector;
    /// Ends the process (status 1 after an authentication refusal). Tests replace it.
    std::function<void(int)> exitProcess;
    /// When not empty, the connections dial this address instead of the record's (tests, whose
    /// peers listen on a port of their own).
    std::string connectUrl;
};

class ClientService final : public console::ResumeTarget {
  public:
    ClientService(boost::asio::any_io_executor executor, std::shared_ptr<config::Config> config,
                  std::optional<auth::Credentials> credentials, ServiceOptions options);
    ~ClientService() override;

    /// Starts the console and one supervisor per connection; returns when every supervisor has
    /// ended (success) or when `ctx` closes (after Stop; the error "context canceled").
    boost::asio::awaitable<Result<void>> StartWithContext(std::shared_ptr<tunnel::Signal> ctx);
    /// Stops the activity timer, every connection and the console, then cancels the service's
    /// remaining tasks and returns once every one has ended. Safe to repeat and to run from
    /// several tasks at once; not from a task of the service.
    boost::asio::awaitable<void> Stop();

    /// Restarts the inactivity period (every forwarded request).
    void ResetActivityTimer();
    /// The console's resume key: any thread.
    void ResumeConnections() override;
    void NotifyUpdateAvailable(std::string latestBuild,
                               std::map<std::string, std::string> binaries);

    console::Console& GetConsole() { return *console_; }
    const config::Config& GetConfig() const { return *config_; }
    /// Tasks of the service still running (supervisors, readers, keep-alives, requests, ...).
    std::size_t RunningTasks() const { return tasks_.Running(); }

  private:
    friend std::unique_ptr<ClientService> AssembleClientService(boost::asio::any_io_executor,
                                                                std::shared_ptr<config::Config>,
                                                                std::optional<auth::Credentials>,
                                                                const protocol::TunnelConnection&,
                                                                ServiceOptions);
    void assemble(const protocol::TunnelConnection& record);

    // What the reader does once a message's handler has run.
    enum class ReaderStep {
        ReadOn,       // take the next message
        SendResume,   // send "tunnel_resume", then read on
        CloseAndEnd,  // close the connection and end the reader
        End,          // end the reader
    };
    using MessageHandler = ReaderStep (ClientService::*)(int n, tunnel::Connection* conn,
                                                         protocol::Message& msg);
    /// The handler of a message type; null for a type the client does not know.
    static MessageHandler handlerFor(std::string_view type);
    ReaderStep onConnectionEstablished(int n, tunnel::Connection* conn, protocol::Message& msg);
    ReaderStep onTunnelCreated(int n, tunnel::Connection* conn, protocol::Message& msg);
    ReaderStep onPong(int n, tunnel::Connection* conn, protocol::Message& msg);
    ReaderStep onTunnelError(int n, tunnel::Connection* conn, protocol::Message& msg);
    ReaderStep onHTTPRequest(int n, tunnel::Connection* conn, protocol::Message& msg);
    boost::asio::awaitable<void> sendResume(tunnel::Connection* conn);
    /// The reader gave up a chunked request to stay within its bounds: tells the console and,
    /// once the request's identifier is known, answers it at once (413 past the bytes bound).
    void onDroppedRequest(int n, tunnel::Connection* conn, const tunnel::DroppedRequest& dropped);
    boost::asio::awaitable<void> sendAnswer(int n, tunnel::Connection* conn,
                                            protocol::Message response);

    boost::asio::awaitable<void> startSingleConnectionWithContext(
        std::shared_ptr<tunnel::Signal> ctx, int n, tunnel::Connection* conn);
    boost::asio::awaitable<void> watchAuthErrors(std::shared_ptr<tunnel::Signal> ctx);
    /// The connection's ping loop; tells the log and the console when it gave the link up as
    /// lost for want of an answer.
    boost::asio::awaitable<void> keepAlive(int n, tunnel::Connection* conn,
                                           std::shared_ptr<tunnel::Signal> endSignal);
    boost::asio::awaitable<void> handleMessages(int n, tunnel::Connection* conn,
                                                std::shared_ptr<tunnel::Signal> endSignal);
    boost::asio::awaitable<void> handleHTTPRequest(int n, tunnel::Connection* conn,
                                                   protocol::Message request,
                                                   std::chrono::steady_clock::time_point arrived);
    boost::asio::awaitable<void> closeConnection(tunnel::Connection* conn);
    boost::asio::awaitable<void> pauseProcedure();
    boost::asio::awaitable<void> handleTimeout();
    boost::asio::awaitable<void> resumeOnLoop();
    boost::asio::awaitable<void> timerUpdateLoop();
    boost::asio::awaitable<void> stopConsole();
    /// Stop's steps without the join: for the watcher, itself a task of the service.
    boost::asio::awaitable<void> shutDown();
    boost::asio::awaitable<bool> sleepOrCancel(Duration delay, std::shared_ptr<tunnel::Signal> ctx);
    void signalAuthError();
    void spawn(boost::asio::awaitable<void> task);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<config::Config> config_;
    std::optional<auth::Credentials> credentials_;
    ServiceOptions options_;
    boost::asio::thread_pool blockingPool_{1};

    std::unique_ptr<console::Console> console_;
    std::unique_ptr<ResponseWriter> responses_;
    std::unique_ptr<forward::InspectorFeed> inspectServer_;
    std::unique_ptr<forward::Handler> httpHandler_;
    std::unique_ptr<PauseManager> pauseManager_;
    std::unique_ptr<ActivityTimer> activityTimer_;
    std::vector<std::unique_ptr<tunnel::Connection>> connections_;
    std::shared_ptr<tunnel::Signal> authErrorChan_;
    net::TaskGroup tasks_;
};

/// Assembles the service around a tunnel record: creates the console, the inspector when the
/// record enables it, the forwarder, the pause manager, the activity timer and one connection
/// per configured connection. Main thread, before the loop runs; the returned service's tasks
/// run once the loop runs.
std::unique_ptr<ClientService> AssembleClientService(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<config::Config> config,
                                                     std::optional<auth::Credentials> credentials,
                                                     const protocol::TunnelConnection& record,
                                                     ServiceOptions options = {});

/// Fetches the tunnel record (ending the process with status 1 when it cannot) and assembles the
/// service around it. Main thread, before the loop runs.
std::unique_ptr<ClientService> NewClientService(boost::asio::any_io_executor executor,
                                                std::shared_ptr<config::Config> config,
                                                std::optional<auth::Credentials> credentials,
                                                ServiceOptions options = {});

}  // namespace tarnix::service
