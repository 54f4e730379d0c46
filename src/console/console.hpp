#pragma once
// The console that the client service reports to, and its only kind: the full-screen terminal
// console. Every reporting operation may be called from any thread and never waits for the
// screen: reports are queued and the console's own event-loop thread applies them in order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "protocol/message.hpp"

namespace tarnix::console {

/// Kind of an activity line. Any other value is shown without a level label.
enum LogLevel : int { LogInfo = 0, LogSuccess = 1, LogWarning = 2, LogError = 3 };

/// One activity line; Details is empty when there are none.
struct LogEntry {
    std::chrono::system_clock::time_point Timestamp;
    LogLevel Level = LogInfo;
    std::string Message;
    std::string Details;
};

/// What the console's resume key calls: the client service.
class ResumeTarget {
  public:
    virtual ~ResumeTarget() = default;
    virtual void ResumeConnections() = 0;
};

/// The reporting operations. None returns or reports a failure; all may be called from any
/// thread and none blocks its caller for longer than taking a short lock, except Stop, whose
/// wait is bounded (about 1.1 s at most).
class Console {
  public:
    virtual ~Console() = default;
    virtual void AddLog(LogLevel level, std::string message, std::string details) = 0;
    /// A forwarded request has arrived and goes to the local server.
    virtual void UpdateHTTPRequest(std::string requestID, std::string method, std::string path) = 0;
    virtual void NotifyUpdateAvailable(std::string latestBuild,
                                       std::map<std::string, std::string> binaries) = 0;
    virtual void RequestResume() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void UpdateClientInfo(std::string clientIP, std::string region) = 0;
    virtual void UpdateConnectionInfo(const protocol::TunnelConnection& record) = 0;
    virtual void UpdateConnections(std::int64_t count) = 0;
    /// The request's answer is ready, `duration` after the request arrived.
    virtual void UpdateHTTPResponse(std::string requestID, std::string method, std::string path,
                                    std::int64_t statusCode, std::chrono::nanoseconds duration) = 0;
    virtual void UpdateInspectURL(std::string url) = 0;
    virtual void UpdateTimerRemaining(std::chrono::nanoseconds remaining) = 0;
    virtual void UpdateTunnelStatus(std::string status) = 0;
};

/// What the update task may do with the console while it runs (any thread).
class UpdateHost {
  public:
    virtual ~UpdateHost() = default;
    /// Adds an activity line stamped now straight to the model (newest 20 kept) and asks for a
    /// redraw.
    virtual void AddActivityLine(LogLevel level, std::string message, std::string details) = 0;
    /// Marks the restart as pending and tells the event loop to end; once the loop has ended the
    /// console stops, gives the terminal back and calls the restart function.
    virtual void RestartAfterUpdate() = 0;
};

/// The update started by the update key, on a task of its own, with the announced binaries map.
using UpdateFunction =
    std::function<void(std::map<std::string, std::string> binaries, UpdateHost& host)>;
/// Replaces the process with the installed build; returns only on failure.
using RestartFunction = std::function<Error()>;

/// Where the console reads keys and draws. The defaults are the process's standard input and
/// output; tests point them elsewhere.
struct TerminalOptions {
    int inputFd = 0;
    int outputFd = 1;
};

struct Msg;
class Model;
class Program;
class TaskGroup;

/// The full-screen console. Construction touches no terminal; Start takes the terminal over and
/// Stop gives it back.
class TerminalConsole final : public Console {
  public:
    TerminalConsole(const config::Config& config, TerminalOptions options);
    ~TerminalConsole() override;
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    void AddLog(LogLevel level, std::string message, std::string details) override;
    /// An information line "⬇️ <method> <path>" with the details "Request ID: <id>".
    void UpdateHTTPRequest(std::string requestID, std::string method, std::string path) override;
    void NotifyUpdateAvailable(std::string latestBuild,
                               std::map<std::string, std::string> binaries) override;
    /// Part of the interface; the terminal console does nothing with it.
    void RequestResume() override;
    /// Takes the terminal over and starts the event loop. Once; a repeat does nothing.
    void Start() override;
    /// Ends the event loop, restores the terminal and, after a successful update, restarts the
    /// process. Safe to repeat: later calls wait for the first one and return.
    void Stop() override;
    void UpdateClientInfo(std::string clientIP, std::string region) override;
    /// The record is copied: the screen reads the copy, never the caller's object.
    void UpdateConnectionInfo(const protocol::TunnelConnection& record) override;
    /// Part of the interface; the terminal console does nothing with it.
    void UpdateConnections(std::int64_t count) override;
    /// The screen shows no duration.
    void UpdateHTTPResponse(std::string requestID, std::string method, std::string path,
                            std::int64_t statusCode, std::chrono::nanoseconds duration) override;
    void UpdateInspectURL(std::string url) override;
    void UpdateTimerRemaining(std::chrono::nanoseconds remaining) override;
    void UpdateTunnelStatus(std::string status) override;

    /// The client service that the resume key resumes. Any thread, any time.
    void SetClientService(ResumeTarget* service);
    /// The restart after an update (filled by the self-update). Set before Start.
    void SetRestartFunction(RestartFunction restart);
    /// The update that the update key starts (filled by the self-update). Set before Start.
    void SetUpdateFunction(UpdateFunction update);
    /// Tests only: called on the event-loop thread with every message before the model sees it.
    void SetMessageObserverForTesting(std::function<void(const Msg&)> observer);

  private:
    class Host;
    friend class Host;

    void sendMsg(Msg msg);
    void spawn(std::function<void()> job);
    void runLoop();
    void triggerResume();
    void startUpdate(std::map<std::string, std::string> binaries);
    void restartAfterUpdate();

    TerminalOptions options_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<Model> model_;
    std::unique_ptr<Program> program_;
    std::unique_ptr<TaskGroup> tasks_;
    struct State;
    std::unique_ptr<State> state_;
};

/// A new terminal console on the process's standard input and output.
std::unique_ptr<TerminalConsole> NewTerminalConsole(const config::Config& config);
/// The console for this process: the terminal console when standard output is a terminal, else
/// the plain console (plain.hpp) on standard output.
std::unique_ptr<Console> NewConsole(const config::Config& config);

/// Puts the terminal back the way the console found it (mode, main screen, visible cursor),
/// when the console has it; otherwise does nothing. Async-signal-safe and safe to repeat: the
/// log's fatal path calls it before the process ends without running exit handlers.
void RestoreTerminalNow() noexcept;

}  // namespace tarnix::console
