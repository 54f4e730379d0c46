/*
 * Runs an interactive screen: reports from other code become messages for a Program on a loop
 * thread, while Host carries the model's requests back, the longer ones as background tasks.
 * Reports made before Start wait in a queue that Start hands over; once Stop has begun, sendMsg
 * drops them. The loop ends through Stop, through the user quitting, which raises SIGINT, or
 * through a finished update, which leads to the restart function. Stop also restores the terminal
 * mode that Start saved.
 */
#include "console/console.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "console/clipboard.hpp"
#include "console/messages.hpp"
#include "console/model.hpp"
#include "console/plain.hpp"
#include "console/program.hpp"
#include "console/style.hpp"
#include "console/task_group.hpp"
#include "console/terminal.hpp"
#include "log/log.hpp"

namespace tarnix::console {
namespace {

const char* GetEnv(const char* name) { return std::getenv(name); }

constexpr auto kQuitSignalDelay = std::chrono::milliseconds(50);
constexpr auto kStopWaitForLoop = std::chrono::seconds(1);
constexpr auto kStopSettle = std::chrono::milliseconds(100);
constexpr auto kRestartDelay = std::chrono::milliseconds(200);
// At most 10 frames a second, and under a heavy load (every frame a screenful of new activity
// lines) fewer: a remote terminal over a slow link keeps up, and the terminal's own work stays
// small beside the tunnel's.
constexpr auto kFrameInterval = std::chrono::milliseconds(100);
constexpr std::size_t kBytesPerSecond = 15000;

}  // namespace

struct TerminalConsole::State {
    // One lock for the flag and the queue, so that a report either joins the queue before
    // Start drains it or goes to the loop after: none is left behind in between.
    std::mutex startedMu;
    bool started = false;
    ResumeTarget* clientService = nullptr;
    std::vector<Msg> pendingMsgs;

    // Set at the very beginning of Stop and not cleared again. sendMsg reads it to drop reports,
    // runLoop to tell a Stop from the user quitting.
    std::mutex stoppingMu;
    bool stopping = false;

    std::mutex restartMu;
    bool restartPending = false;

    // The loop thread sets programDone for Stop, and the destructor sets cancelQuitSignal for the
    // quit task. Both waits share doneCv, so each change must use notify_all.
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool programDone = false;
    bool cancelQuitSignal = false;

    // The terminal mode from before the loop ran; when it is empty, Stop leaves the mode alone.
    std::optional<termios> oldState;
    std::thread loop;
    bool loopStarted = false;  // written by Start before any reader can look

    std::mutex stopMu;  // one Stop at a time; later ones find `stopped`
    bool stopped = false;

    // Both functions are stored and called without a lock, so they must be set before a restart or
    // an update can begin.
    RestartFunction restart;
    UpdateFunction update;
    std::atomic<bool> updateRunning{false};
};

// Keeps just a reference to the console, so it must not be used after the console is gone.
class TerminalConsole::Host final : public ModelHost, public UpdateHost {
  public:
    explicit Host(TerminalConsole& console) : console_(console) {}

    // The resume runs as a task, so the caller does not wait for ResumeConnections.
    void StartResume() override {
        console_.spawn([this] { console_.triggerResume(); });
    }
    bool UpdateRunning() override { return console_.state_->updateRunning.load(); }
    void StartUpdate(std::map<std::string, std::string> binaries) override {
        console_.startUpdate(std::move(binaries));
    }
    bool CopyToClipboard(const std::string& text) override {
        const int fd = console_.options_.outputFd;
        return console::CopyToClipboard(text, fd, IsTerminal(fd), GetEnv);
    }

    // Writes straight to the model instead of going through sendMsg, so the stopping flag does not
    // suppress these lines; the redraw message then asks the loop to show them.
    void AddActivityLine(LogLevel level, std::string message, std::string details) override {
        console_.model_->AddActivityLine(
            LogEntry{console_.model_->Now(), level, std::move(message), std::move(details)});
        console_.program_->Send(RedrawMsg{});
    }
    void RestartAfterUpdate() override { console_.restartAfterUpdate(); }

  private:
    TerminalConsole& console_;
};

// The model takes the host's pointer and the program takes the model, so the class must declare
// host_, model_ and program_ in that order: members are initialized in declaration order.
TerminalConsole::TerminalConsole(const config::Config& config, TerminalOptions options)
    : options_(options),
      host_(std::make_unique<Host>(*this)),
      model_(std::make_unique<Model>(config, host_.get(),
                                     DetectColorProfile(GetEnv, IsTerminal(options.outputFd)))),
      program_(std::make_unique<Program>(
          *model_,
          Program::Options{options.inputFd, options.outputFd, kFrameInterval, kBytesPerSecond})),
      tasks_(std::make_unique<TaskGroup>()),
      state_(std::make_unique<State>()) {}

// The order matters: Stop ends the loop, the cancel flag calls off a quit signal still in its
// delay, and the loop is joined before the tasks because runLoop may still spawn one.
TerminalConsole::~TerminalConsole() {
    bool running = false;
    {
        std::lock_guard lock(state_->startedMu);
        running = state_->started;
    }
    if (running) Stop();
    {
        std::lock_guard lock(state_->doneMu);
        state_->cancelQuitSignal = true;
    }
    state_->doneCv.notify_all();
    if (state_->loop.joinable()) {
        // A thread cannot join itself, so when the destructor runs on the loop thread the thread
        // is detached.
        if (state_->loop.get_id() == std::this_thread::get_id()) {
            state_->loop.detach();
        } else {
            state_->loop.join();
        }
    }
    tasks_->JoinAll();
}

void TerminalConsole::spawn(std::function<void()> job) {
    tasks_->Spawn([job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            log::Errorf("Console task failed: {}", e.what());
        }
    });
}

// The stopping lock is released before the started lock is taken, so the two are not held together
// here. Callers must not hold startedMu, which is not recursive.
void TerminalConsole::sendMsg(Msg msg) {
    {
        std::lock_guard lock(state_->stoppingMu);
        if (state_->stopping) return;
    }
    std::lock_guard lock(state_->startedMu);
    if (state_->started) {
        program_->Send(std::move(msg));
    } else {
        state_->pendingMsgs.push_back(std::move(msg));
    }
}

void TerminalConsole::AddLog(LogLevel level, std::string message, std::string details) {
    sendMsg(LogUpdateMsg{
        LogEntry{std::chrono::system_clock::now(), level, std::move(message), std::move(details)}});
}

void TerminalConsole::NotifyUpdateAvailable(std::string latestBuild,
                                            std::map<std::string, std::string> binaries) {
    sendMsg(UpdateAvailableMsg{std::move(latestBuild), std::move(binaries)});
}

void TerminalConsole::RequestResume() {}

void TerminalConsole::UpdateClientInfo(std::string clientIP, std::string region) {
    sendMsg(ClientInfoUpdateMsg{std::move(clientIP), std::move(region)});
}

void TerminalConsole::UpdateConnectionInfo(const protocol::TunnelConnection& record) {
    sendMsg(ConnectionInfoUpdateMsg{record});
}

void TerminalConsole::UpdateConnections(std::int64_t) {}

void TerminalConsole::UpdateHTTPRequest(std::string requestID, std::string method,
                                        std::string path) {
    sendMsg(LogUpdateMsg{LogEntry{std::chrono::system_clock::now(), LogInfo,
                                  fmt::format(FMT_COMPILE("⬇️ {} {}"), method, path),
                                  fmt::format(FMT_COMPILE("Request ID: {}"), requestID)}});
}

void TerminalConsole::UpdateHTTPResponse(std::string requestID, std::string method,
                                         std::string path, std::int64_t statusCode,
                                         std::chrono::nanoseconds) {
    sendMsg(HTTPResponseMsg{std::move(requestID), std::move(method), std::move(path), statusCode});
}

void TerminalConsole::UpdateInspectURL(std::string url) {
    sendMsg(InspectURLUpdateMsg{std::move(url)});
}

void TerminalConsole::UpdateTimerRemaining(std::chrono::nanoseconds remaining) {
    sendMsg(TimerUpdateMsg{remaining});
}

void TerminalConsole::UpdateTunnelStatus(std::string status) {
    sendMsg(StatusUpdateMsg{std::move(status)});
}

// The pointer is not owned: the service must outlive any resume that may still use it. The lock is
// the one triggerResume reads it under.
void TerminalConsole::SetClientService(ResumeTarget* service) {
    std::lock_guard lock(state_->startedMu);
    state_->clientService = service;
}

void TerminalConsole::SetRestartFunction(RestartFunction restart) {
    state_->restart = std::move(restart);
}

void TerminalConsole::SetUpdateFunction(UpdateFunction update) {
    state_->update = std::move(update);
}

void TerminalConsole::SetMessageObserverForTesting(std::function<void(const Msg&)> observer) {
    program_->SetObserver(std::move(observer));
}

// A second call returns at once. The terminal mode is read before the thread is created, so it
// cannot be one that the running program has set.
void TerminalConsole::Start() {
    {
        std::lock_guard lock(state_->stopMu);
        if (state_->loopStarted) return;
        state_->loopStarted = true;
        state_->oldState = ReadMode(options_.inputFd);
        state_->loop = std::thread([this] { runLoop(); });
    }
    // The loop's own queue keeps what it is sent before it runs, so the pending reports can go
    // over at once, in the order they came, under the lock that new reports take too.
    std::lock_guard lock(state_->startedMu);
    state_->started = true;
    for (Msg& msg : state_->pendingMsgs) program_->Send(std::move(msg));
    state_->pendingMsgs.clear();
}

// After the loop ends, a pending restart takes precedence and runs Stop on this thread; a Stop
// from elsewhere needs nothing more; otherwise the user quit and the process gets an interrupt.
void TerminalConsole::runLoop() {
    if (std::optional<std::string> failure = program_->Run()) {
        log::Errorf("Console event loop failed: {}", *failure);
    }
    bool restart = false;
    {
        std::lock_guard lock(state_->restartMu);
        restart = state_->restartPending;
    }
    bool stopping = false;
    {
        std::lock_guard lock(state_->stoppingMu);
        stopping = state_->stopping;
    }
    if (restart) {
        Stop();
    } else if (!stopping) {
        // The user quit: shut the process down as an interrupt from outside would. When Stop
        // ended the loop the shutdown is already under way and a second interrupt could end
        // the process before it is done.
        spawn([this] {
            std::unique_lock lock(state_->doneMu);
            // A true result means the destructor cancelled the signal within the 50 ms; a timeout
            // goes on to send it.
            if (state_->doneCv.wait_for(lock, kQuitSignalDelay,
                                        [this] { return state_->cancelQuitSignal; })) {
                return;
            }
            lock.unlock();
            ::kill(::getpid(), SIGINT);
        });
    }
    {
        std::lock_guard lock(state_->doneMu);
        state_->programDone = true;
    }
    state_->doneCv.notify_all();
}

// Concurrent calls queue on stopMu, so a later caller returns only after the first has finished.
// Called before Start it does no terminal work, yet the stopping flag stays set and later reports
// are dropped.
void TerminalConsole::Stop() {
    {
        std::lock_guard lock(state_->stoppingMu);
        // This must come before Quit: runLoop checks the flag once the program returns, and would
        // otherwise take the end for a user's quit and send SIGINT.
        state_->stopping = true;
    }
    std::lock_guard stopLock(state_->stopMu);
    if (state_->stopped || !state_->loopStarted) return;
    state_->stopped = true;

    program_->Quit();
    {
        std::unique_lock lock(state_->doneMu);
        // The wait is bounded so that a stuck loop cannot keep the terminal from being restored;
        // after one second the code goes on regardless.
        if (state_->doneCv.wait_for(lock, kStopWaitForLoop,
                                    [this] { return state_->programDone; })) {
            lock.unlock();
            std::this_thread::sleep_for(kStopSettle);
        }
    }
    if (state_->oldState) WriteMode(options_.inputFd, *state_->oldState);
    // Shows the cursor again, resets colours and attributes and starts a new line. The size minus
    // one leaves out the terminating NUL.
    static constexpr char kReset[] = "\033[?25h\033[0m\n";
    WriteAll(options_.outputFd, kReset, sizeof kReset - 1);

    bool restart = false;
    {
        std::lock_guard lock(state_->restartMu);
        restart = state_->restartPending;
    }
    if (!restart) return;
    std::this_thread::sleep_for(kRestartDelay);
    // A restart that works is not expected to return, so any return is reported as a failure. The
    // message goes directly to the output because the screen has already ended.
    const Error err = state_->restart ? state_->restart() : Error("restart is not available");
    log::Errorf("Failed to restart after update: {}", err);
    const std::string line = fmt::format("Failed to restart: {}\n", err);
    WriteAll(options_.outputFd, line.data(), line.size());
}

// Copies the pointer under the lock and lets go before reporting, since sendMsg takes startedMu
// itself and would deadlock.
void TerminalConsole::triggerResume() {
    ResumeTarget* service = nullptr;
    {
        std::lock_guard lock(state_->startedMu);
        service = state_->clientService;
    }
    if (service == nullptr) {
        sendMsg(LogUpdateMsg{LogEntry{std::chrono::system_clock::now(), LogError,
                                      "Resume failed: client service not set", ""}});
        return;
    }
    // Sent before the call so that this line precedes whatever the resume itself reports.
    sendMsg(LogUpdateMsg{
        LogEntry{std::chrono::system_clock::now(), LogInfo, "Calling ResumeConnections()...", ""}});
    service->ResumeConnections();
}

void TerminalConsole::startUpdate(std::map<std::string, std::string> binaries) {
    // Set before the task is spawned, so UpdateRunning is already true when this method returns.
    state_->updateRunning.store(true);
    spawn([this, binaries = std::move(binaries)]() mutable {
        // The destructor clears the flag on every way out of the job, including an exception from
        // the update function; otherwise UpdateRunning would stay true.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false); }
        } done{state_->updateRunning};
        if (state_->update) state_->update(std::move(binaries), *host_);
    });
}

void TerminalConsole::restartAfterUpdate() {
    {
        std::lock_guard lock(state_->restartMu);
        // The flag must be set before the message is sent, because handling the message may end
        // the loop, and runLoop then looks at the flag.
        state_->restartPending = true;
    }
    program_->Send(RestartAfterUpdateMsg{});
}

std::unique_ptr<TerminalConsole> NewTerminalConsole(const config::Config& config) {
    return std::make_unique<TerminalConsole>(config, TerminalOptions{});
}

std::unique_ptr<Console> NewConsole(const config::Config& config) {
    // Only standard output decides: with output piped to a file, the plain console is used even if
    // the input is a terminal.
    if (!IsTerminal(STDOUT_FILENO)) {
        return std::make_unique<PlainConsole>(STDOUT_FILENO, config.Service);
    }
    return NewTerminalConsole(config);
}

}  // namespace tarnix::console
