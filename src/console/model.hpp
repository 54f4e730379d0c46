#pragma once
// The console's model: the tunnel facts shown on the screen, the newest activity lines and the
// news of an update. Update and View run on the console's event-loop thread only; the update
// task may add activity lines from its own thread (AddActivityLine).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "console/console.hpp"
#include "console/messages.hpp"
#include "console/style.hpp"

namespace tarnix::console {

struct TunnelInfo {
    std::string Subdomain;
    std::int64_t LocalPort = 0;
    std::string PublicURL = "Not connected";
    std::string SecretPublicURL;
    std::string InspectURL;
    std::string Status = "Connecting";
    std::string AuthType = "N/A";
    std::int64_t Connections = 0;
    std::string ClientIP = "Unknown";
    std::string Region = "Unknown";
    std::chrono::system_clock::time_point LastActivity;
    std::chrono::nanoseconds TimeRemaining{0};
    bool IsPaused = false;
};

/// What a model answer asks of the event loop.
enum class Cmd { None, Quit };

/// The work that keys start outside the model. Called on the event-loop thread.
class ModelHost {
  public:
    virtual ~ModelHost() = default;
    /// Starts the resume on a task of its own.
    virtual void StartResume() = 0;
    /// True while an update task started earlier still runs.
    virtual bool UpdateRunning() = 0;
    /// Starts the update on a task of its own with the announced binaries map.
    virtual void StartUpdate(std::map<std::string, std::string> binaries) = 0;
    /// Writes the text to the clipboard; true when the write worked.
    virtual bool CopyToClipboard(const std::string& text) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Model {
  public:
    static constexpr std::size_t kMaxLogs = 20;

    /// `host` may be null (keys that start work then do nothing of it). `now` defaults to the
    /// system clock.
    Model(const config::Config& config, ModelHost* host, ColorProfile profile, Clock now = {});

    /// Applies one message; returns Cmd::Quit when the loop should end.
    Cmd Update(const Msg& msg);
    /// The whole screen as text.
    std::string View() const;

    /// Adds an activity line (newest 20 kept) from any thread.
    void AddActivityLine(LogEntry entry);

    /// Copies of the state, for tests and the console.
    TunnelInfo Info() const;
    std::vector<LogEntry> Logs() const;

    std::chrono::system_clock::time_point Now() const { return now_(); }

  private:
    Cmd handleKey(const std::string& key);
    void addLocked(LogEntry entry);

    mutable std::shared_mutex mutex_;
    std::deque<LogEntry> logs_;
    TunnelInfo tunnelInfo_;
    bool ready_ = true;
    bool updateAvailable_ = false;
    std::string latestBuild_;
    std::optional<std::map<std::string, std::string>> updateBinaries_;
    ModelHost* host_;
    ColorProfile profile_;
    Clock now_;
    config::ServiceLocation service_;  // the tunnel record's addresses depend on it
};

/// The level of a request's activity line: success for 2xx, information for 3xx, warning for
/// 4xx, error for everything else.
LogLevel LevelForStatusCode(std::int64_t code);

/// Local time of day as "HH:MM:SS", as the screen shows time stamps.
std::string FormatClock(std::chrono::system_clock::time_point t);

}  // namespace tarnix::console
