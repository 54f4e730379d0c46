#pragma once
// The console when standard output is no terminal (a file, a pipe, a service manager's journal):
// no screen, no keys and no colour, but one line per event, handed to the output as soon as
// the console's writer thread gets to it. A line reads
//
//   2024-05-01T14:02:37.125+02:00 SUCCESS GET /index.html status=200 duration_ms=3.210 id=7
//
// the local time with milliseconds and zone offset, the level (INFO, SUCCESS, WARN or ERROR,
// padded to 7 columns), the message, then key=value fields. A value that is empty or holds a
// blank, a double quote or '=' is written in double quotes, with \" and \\ inside. Control
// characters (and bytes that are not UTF-8) appear as \xNN, so a line never holds an escape
// sequence or a line break of its own.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "console/console.hpp"

namespace tarnix::console {

/// One key=value field of a plain line.
struct PlainField {
    std::string_view key;
    std::string_view value;
};

/// Appends one plain line, newline included, to `out`. Pure; any thread.
void AppendPlainLine(std::string& out, std::chrono::system_clock::time_point at, LogLevel level,
                     std::string_view message, std::initializer_list<PlainField> fields);

/// The plain console. Reports may come from any thread and never wait for the output: lines
/// queue (up to a bound, past which they are counted and dropped until the output catches up)
/// and a writer thread writes whatever has queued in one go. Lines reported before Start are
/// written once Start runs.
///
/// Lines: every AddLog; one line per answered request (UpdateHTTPResponse; the arrival itself
/// writes none); "Tunnel ready" with the public address each time the tunnel becomes active;
/// "Tunnel status" when the status changes to anything else; the inspector's address; an
/// announced update. Timer reports, client information and the tunnel record write nothing.
class PlainConsole final : public Console {
  public:
    /// `service` decides the public address shown in "Tunnel ready".
    explicit PlainConsole(int outputFd, config::ServiceLocation service = {});
    ~PlainConsole() override;
    PlainConsole(const PlainConsole&) = delete;
    PlainConsole& operator=(const PlainConsole&) = delete;

    void AddLog(LogLevel level, std::string message, std::string details) override;
    void UpdateHTTPRequest(std::string requestID, std::string method, std::string path) override;
    void NotifyUpdateAvailable(std::string latestBuild,
                               std::map<std::string, std::string> binaries) override;
    void RequestResume() override;
    /// Starts the writer. Once; a repeat does nothing.
    void Start() override;
    /// Writes what has queued (waiting at most about a second for a stuck output) and ends the
    /// writer; later reports are dropped. Safe to repeat.
    void Stop() override;
    void UpdateClientInfo(std::string clientIP, std::string region) override;
    void UpdateConnectionInfo(const protocol::TunnelConnection& record) override;
    void UpdateConnections(std::int64_t count) override;
    void UpdateHTTPResponse(std::string requestID, std::string method, std::string path,
                            std::int64_t statusCode, std::chrono::nanoseconds duration) override;
    void UpdateInspectURL(std::string url) override;
    void UpdateTimerRemaining(std::chrono::nanoseconds remaining) override;
    void UpdateTunnelStatus(std::string status) override;

  private:
    void emit(LogLevel level, std::string_view message, std::initializer_list<PlainField> fields);

    struct Output;
    std::shared_ptr<Output> output_;  // shared with the writer, which may outlive a Stop that
                                      // gave up waiting for it

    const config::ServiceLocation service_;
    std::mutex infoMu_;
    std::string publicURL_;
    std::string status_;
};

}  // namespace tarnix::console
