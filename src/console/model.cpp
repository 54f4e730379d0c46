/*
 * Holds what the console shows and changes it one message at a time. Update picks a branch by
 * message type, and key presses go on to handleKey, which either changes the model or asks the
 * host to start outside work. A returned Cmd::Quit is the only signal to end the loop. One shared
 * mutex guards the tunnel facts, the activity lines and the update news, since lines can also be
 * added from another thread; host calls are made without holding it.
 */
#include "console/model.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnix::console {

Model::Model(const config::Config& config, ModelHost* host, ColorProfile profile, Clock now)
    : host_(host),
      profile_(profile),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      service_(config.Service) {
    tunnelInfo_.Subdomain = config.Subdomain;
    tunnelInfo_.LocalPort = config.LocalPort;
    tunnelInfo_.Connections = config.Connections;
    tunnelInfo_.LastActivity = now_();
}

// The caller must hold mutex_ exclusively. Lines leave at the front, so the 21st one pushes out
// the oldest.
void Model::addLocked(LogEntry entry) {
    logs_.push_back(std::move(entry));
    while (logs_.size() > kMaxLogs) logs_.pop_front();
}

// Takes the lock itself, so it must not be called by code that already holds mutex_.
void Model::AddActivityLine(LogEntry entry) {
    std::unique_lock lock(mutex_);
    addLocked(std::move(entry));
}

TunnelInfo Model::Info() const {
    std::shared_lock lock(mutex_);
    return tunnelInfo_;
}

std::vector<LogEntry> Model::Logs() const {
    std::shared_lock lock(mutex_);
    return {logs_.begin(), logs_.end()};
}

// Codes outside 200 to 399 are warnings only in the 4xx range; 101, 0 and 503 all count as errors.
LogLevel LevelForStatusCode(std::int64_t code) {
    if (code >= 200 && code <= 299) return LogSuccess;
    if (code >= 300 && code <= 399) return LogInfo;
    if (code >= 400 && code <= 499) return LogWarning;
    return LogError;
}

Cmd Model::Update(const Msg& msg) {
    return std::visit(
        [this](const auto& m) -> Cmd {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, TimerUpdateMsg>) {
                std::unique_lock lock(mutex_);
                tunnelInfo_.TimeRemaining = m.Remaining;
            } else if constexpr (std::is_same_v<T, PauseRequestMsg>) {
                std::unique_lock lock(mutex_);
                tunnelInfo_.IsPaused = true;
                tunnelInfo_.Status = "Paused";
            } else if constexpr (std::is_same_v<T, ClientInfoUpdateMsg>) {
                std::unique_lock lock(mutex_);
                // An empty field means no news, so the earlier value or the initial "Unknown"
                // stays.
                if (!m.ClientIP.empty()) tunnelInfo_.ClientIP = m.ClientIP;
                if (!m.Region.empty()) tunnelInfo_.Region = m.Region;
            } else if constexpr (std::is_same_v<T, RestartAfterUpdateMsg> ||
                                 std::is_same_v<T, QuitMsg>) {
                return Cmd::Quit;
            } else if constexpr (std::is_same_v<T, HTTPResponseMsg>) {
                // The entry is built before the lock is taken, which keeps formatting out of the
                // locked section.
                LogEntry entry{now_(), LevelForStatusCode(m.StatusCode),
                               fmt::format("⬆️ {} {}", m.Method, m.Path),
                               fmt::format("{} | {}", m.StatusCode, m.RequestID)};
                std::unique_lock lock(mutex_);
                addLocked(std::move(entry));
            } else if constexpr (std::is_same_v<T, LogUpdateMsg>) {
                const auto now = now_();
                std::unique_lock lock(mutex_);
                // The entry keeps the time stamp its sender gave it, while LastActivity takes the
                // time at which the message is applied.
                addLocked(m.Entry);
                tunnelInfo_.LastActivity = now;
            } else if constexpr (std::is_same_v<T, StatusUpdateMsg>) {
                const auto now = now_();
                std::unique_lock lock(mutex_);
                tunnelInfo_.Status = m.Status;
                tunnelInfo_.LastActivity = now;
                // The flag follows the text, so any status other than "Paused" also clears a pause
                // set by PauseRequestMsg. The resume key depends on this flag.
                tunnelInfo_.IsPaused = m.Status == "Paused";
            } else if constexpr (std::is_same_v<T, InspectURLUpdateMsg>) {
                std::unique_lock lock(mutex_);
                tunnelInfo_.InspectURL = m.InspectURL;
            } else if constexpr (std::is_same_v<T, WindowSizeMsg>) {
                std::unique_lock lock(mutex_);
                ready_ = true;
            } else if constexpr (std::is_same_v<T, UpdateAvailableMsg>) {
                std::unique_lock lock(mutex_);
                updateAvailable_ = true;
                latestBuild_ = m.LatestBuild;
                updateBinaries_ = m.Binaries;
            } else if constexpr (std::is_same_v<T, ConnectionInfoUpdateMsg>) {
                const protocol::TunnelConnection& record = m.TunnelConn;
                // All strings are worked out before locking and then stored together, so a reader
                // never sees the address of one record beside the authentication type of another.
                std::string authType = record.AuthType.DisplayString();
                std::string publicURL = record.GetPublicUrl(service_);
                std::string secretURL = record.GetSecretPublicUrl(service_);
                const auto now = now_();
                std::unique_lock lock(mutex_);
                tunnelInfo_.AuthType = std::move(authType);
                tunnelInfo_.PublicURL = std::move(publicURL);
                tunnelInfo_.SecretPublicURL = std::move(secretURL);
                tunnelInfo_.Region = record.Region;
                tunnelInfo_.LastActivity = now;
            } else if constexpr (std::is_same_v<T, KeyMsg>) {
                return handleKey(m.Key);
            }
            return Cmd::None;
        },
        msg.value);
}

Cmd Model::handleKey(const std::string& key) {
    if (key == "q" || key == "ctrl+c") return Cmd::Quit;

    if (key == "c") {
        std::string secret;
        std::string shown;
        {
            std::shared_lock lock(mutex_);
            secret = tunnelInfo_.SecretPublicURL;
            shown = tunnelInfo_.PublicURL;
        }
        // The address copied is the secret one, but the activity line below shows only the public
        // one. With no secret address, no host or a failed write, the key leaves no line.
        if (secret.empty() || host_ == nullptr || !host_->CopyToClipboard(secret)) {
            return Cmd::None;
        }
        LogEntry entry{now_(), LogSuccess, "Public URL copied to clipboard", std::move(shown)};
        std::unique_lock lock(mutex_);
        addLocked(std::move(entry));
        return Cmd::None;
    }

    if (key == "r") {
        // The flag is read once, so the logged value and the decision to resume agree even if the
        // state changes in between.
        bool paused = false;
        {
            std::shared_lock lock(mutex_);
            paused = tunnelInfo_.IsPaused;
        }
        {
            std::unique_lock lock(mutex_);
            addLocked(
                LogEntry{now_(), LogInfo, fmt::format("'r' key pressed, isPaused={}", paused), ""});
            if (paused) addLocked(LogEntry{now_(), LogInfo, "Resuming tunnel...", ""});
        }
        if (paused && host_ != nullptr) host_->StartResume();
        return Cmd::None;
    }

    if (key == "u") {
        // Being optional, this tells "no update announced" from an announced update whose map is
        // empty.
        std::optional<std::map<std::string, std::string>> binaries;
        {
            std::shared_lock lock(mutex_);
            if (updateAvailable_) binaries = updateBinaries_;
        }
        // A second press while an update runs is ignored: both tasks would write the same
        // temporary download.
        if (!binaries || host_ == nullptr || host_->UpdateRunning()) return Cmd::None;
        {
            std::unique_lock lock(mutex_);
            addLocked(LogEntry{now_(), LogInfo, "Starting auto-update...", ""});
        }
        // The activity line is added first, so it stands before the lines of the update task. The
        // lock is free by now, because that task may add lines through AddActivityLine.
        host_->StartUpdate(std::move(*binaries));
        return Cmd::None;
    }
    return Cmd::None;
}

std::string FormatClock(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    // localtime_r fills the caller's own buffer, so threads formatting at the same time do not
    // share a result.
    localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace tarnix::console
