/*
 * Drives the console with two threads that meet at one message queue. The thread inside Run takes
 * whatever is queued, applies it to the model and draws when a frame is due, while the input
 * thread turns key bytes and window-size changes into messages through Send. The queue, the urgent
 * count and the idle and ended flags are shared and change only under `mu_`. On the way out the
 * loop first marks itself ended, then wakes and joins the input thread, and only then lets the
 * terminal session go.
 */
#include "console/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
#include <type_traits>
#include <variant>

#include "console/keys.hpp"
#include "console/model.hpp"
#include "console/renderer.hpp"
#include "console/terminal.hpp"

namespace tarnix::console {

Program::Program(Model& model, Options options) : model_(model), options_(options) {}

Program::~Program() = default;

namespace {

// Reports only change what the next frame shows; everything else (keys, size, quit, redraw and
// the commands) is handled at once.
bool Urgent(const Msg& msg) {
    return std::holds_alternative<KeyMsg>(msg.value) ||
           std::holds_alternative<WindowSizeMsg>(msg.value) ||
           std::holds_alternative<QuitMsg>(msg.value) ||
           std::holds_alternative<RedrawMsg>(msg.value) ||
           std::holds_alternative<PauseRequestMsg>(msg.value) ||
           std::holds_alternative<RestartAfterUpdateMsg>(msg.value);
}

}  // namespace

bool Program::Send(Msg msg) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        // Checked under the same lock as the push, so no message can slip into the queue after Run
        // has cleared it.
        if (ended_) return false;
        const bool urgent = Urgent(msg);
        // Rises together with the push and drops to zero together with the swap in Run; if the two
        // drifted apart, the loop would sleep through a key or spin without waiting.
        if (urgent) ++urgentQueued_;
        queue_.push_back(std::move(msg));
        // While a frame is pending the loop wakes at its time anyway and takes every report
        // queued by then: a busy tunnel's reports cost no wake-up each.
        wake = idle_ || urgent;
    }
    if (wake) cv_.notify_one();
    return true;
}

void Program::write(const std::string& bytes) {
    if (!bytes.empty()) WriteAll(options_.outputFd, bytes.data(), bytes.size());
}

// An unchanged screen gives no bytes: nothing is written, yet the frame counts as drawn and the
// returned 0 leaves the plain frame interval as the pause.
std::size_t Program::draw(Renderer& renderer) {
    const std::string bytes = renderer.Frame(model_.View());
    write(bytes);
    frames_.fetch_add(1);
    return bytes.size();
}

std::chrono::steady_clock::duration Program::pause(std::size_t bytes) const {
    // A frame that wrote much keeps the next one back long enough to stay within the budget.
    std::chrono::steady_clock::duration pause = options_.frameInterval;
    // With 10000 bytes per second, a frame of 5000 bytes earns 500 ms and replaces an interval of
    // 100 ms, while one of 500 bytes earns 50 ms and the interval stands. The test also keeps a
    // budget of 0 out of the division.
    if (options_.bytesPerSecond > 0) {
        const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) /
                                          static_cast<double>(options_.bytesPerSecond)));
        pause = std::max(pause, earned);
    }
    return pause;
}

// Sleeps in poll without a timeout, so it ends only when something happens on `stopFd` or when
// poll itself fails.
void Program::inputLoop(int stopFd) {
    bool readKeys = IsTerminal(options_.inputFd);
    const int sizeFd = IsTerminal(options_.outputFd) ? options_.outputFd : options_.inputFd;
    const int resizeFd = ResizeEventsFd();
    char buf[256];
    while (true) {
        pollfd fds[3] = {{stopFd, POLLIN, 0}, {resizeFd, POLLIN, 0}, {options_.inputFd, POLLIN, 0}};
        // The key descriptor comes last so that a count of 2 leaves it out. An input at its end
        // would otherwise make every poll return at once.
        const int n = ::poll(fds, readKeys ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            // The bytes only signal a change, so one read may fold several into a single message.
            // The size is asked for afterwards, and a later signal starts another round.
            const ssize_t got = ::read(resizeFd, buf, sizeof buf);
            if (got > 0) {
                if (const auto size = ReadWindowSize(sizeFd)) {
                    Send(WindowSizeMsg{size->width, size->height});
                }
            }
        }
        if (readKeys && fds[2].revents != 0) {
            const ssize_t got = ::read(options_.inputFd, buf, sizeof buf);
            // An interrupted or empty read is no end of input; keys stay on and poll waits again.
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                readKeys = false;  // the terminal went away: go on drawing without keys
                continue;
            }
            for (std::string& key :
                 DecodeKeys(std::string_view(buf, static_cast<std::size_t>(got)))) {
                Send(KeyMsg{std::move(key)});
            }
        }
    }
}

std::optional<std::string> Program::Run() {
    using SteadyClock = std::chrono::steady_clock;
    std::optional<std::string> failure;

    int wake[2];
    ResizeEventsFd();
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Ends the program as a finished loop would: later Send calls return false and messages
        // queued before Run are dropped. The terminal has not been touched yet.
        std::lock_guard lock(mu_);
        ended_ = true;
        queue_.clear();
        urgentQueued_ = 0;
        return std::string("cannot create the input wake-up pipe");
    }
    {
        // Declared before the input thread and destroyed at the end of this block, after the join,
        // so the session covers the whole time in which keys are read and frames are drawn.
        TerminalSession session(options_.inputFd, options_.outputFd);
        std::thread input([this, fd = wake[0]] { inputLoop(fd); });

        Renderer renderer;
        const int sizeFd = IsTerminal(options_.outputFd) ? options_.outputFd : options_.inputFd;
        // The renderer gets the size directly because the first frame is drawn before any message
        // is taken; the message brings the same size to the model in the first batch.
        if (const auto size = ReadWindowSize(sizeFd)) {
            renderer.Resize(size->width, size->height);
            Send(WindowSizeMsg{size->width, size->height});
        }

        // An exception from the observer, the model or the drawing must not leave this block:
        // destroying a thread that is still joinable terminates the process.
        try {
            auto nextFrame = SteadyClock::now() + pause(draw(renderer));
            bool dirty = false;
            std::deque<Msg> batch;
            bool quit = false;
            while (!quit) {
                {
                    std::unique_lock lock(mu_);
                    // With nothing to show, the loop sleeps until any message arrives. With a
                    // change still undrawn, it sleeps until the frame is due or something urgent
                    // is queued, and once the time has passed it goes on even with an empty batch.
                    if (!dirty) {
                        idle_ = true;
                        cv_.wait(lock, [this] { return !queue_.empty(); });
                        idle_ = false;
                    } else if (urgentQueued_ == 0 && SteadyClock::now() < nextFrame) {
                        // Reports wait for the frame; anything urgent cuts the wait short.
                        cv_.wait_until(lock, nextFrame, [this] { return urgentQueued_ > 0; });
                    }
                    // Everything queued by now is applied under one lock: a busy tunnel's
                    // reports cost neither a wake-up nor a lock round each.
                    batch.swap(queue_);
                    urgentQueued_ = 0;
                }
                for (Msg& msg : batch) {
                    if (observer_) observer_(msg);
                    // Messages behind a quit in the same batch are dropped, but changes made by
                    // those before it still get a last frame.
                    if (std::holds_alternative<QuitMsg>(msg.value)) {
                        quit = true;
                        break;
                    }
                    if (const auto* size = std::get_if<WindowSizeMsg>(&msg.value)) {
                        renderer.Resize(size->Width, size->Height);
                    }
                    const Cmd cmd = model_.Update(msg);
                    dirty = true;
                    if (cmd == Cmd::Quit) {
                        quit = true;
                        break;
                    }
                }
                batch.clear();
                if (quit) break;
                const auto now = SteadyClock::now();
                // Urgent messages reach the model at once but do not bring the frame forward: with
                // 100 ms to go, a key arriving after 30 ms is applied then and shown at 100 ms,
                // together with the reports queued by that time.
                if (dirty && now >= nextFrame) {
                    nextFrame = now + pause(draw(renderer));
                    dirty = false;
                }
            }
            // What changed since the last frame is shown before the screen is left.
            if (dirty) draw(renderer);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        {
            // From here on Send refuses messages, so keys the input thread still reads are
            // dropped.
            std::lock_guard lock(mu_);
            ended_ = true;
            queue_.clear();
            urgentQueued_ = 0;
        }
        const char stop = 'q';
        // This byte is what gets the input thread out of poll, so it must come before the join.
        WriteAll(wake[1], &stop, 1);
        input.join();
    }
    ::close(wake[0]);
    ::close(wake[1]);
    return failure;
}

}  // namespace tarnix::console
