#pragma once
// The console's event loop: one model, one message at a time, redrawn after the messages that
// are waiting have all been applied, at most once a frame interval and no faster than a byte
// budget allows: under load only intermediate frames are left out, every message still changes
// the model. Input keys and window-size changes are read on a thread of its own and arrive as
// messages.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "console/messages.hpp"

namespace tarnix::console {

class Model;
class Renderer;

class Program {
  public:
    struct Options {
        int inputFd = 0;
        int outputFd = 1;
        /// The shortest time between two frames.
        std::chrono::milliseconds frameInterval{100};
        /// After a frame of n bytes the next waits at least n / bytesPerSecond; 0: no budget.
        std::size_t bytesPerSecond = 0;
    };

    Program(Model& model, Options options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    /// Queues a message for the loop; any thread, never waits for the loop. Messages sent before
    /// Run are kept for it; once the loop has ended they are dropped (false).
    bool Send(Msg msg);
    /// Sends the quit message.
    void Quit() { Send(QuitMsg{}); }

    /// Takes the terminal over, runs the loop on the calling thread until a quit, and gives the
    /// terminal back. Once. Returns the text of an error that ended the loop, if any.
    std::optional<std::string> Run();

    /// Called on the loop's thread with each message before the model sees it.
    void SetObserver(std::function<void(const Msg&)> observer) { observer_ = std::move(observer); }

    /// Screens drawn so far; any thread.
    std::size_t FramesDrawn() const { return frames_.load(); }

  private:
    void inputLoop(int stopFd);
    // Draws the model; the bytes written.
    std::size_t draw(Renderer& renderer);
    // The least time from a frame of `bytes` to the next.
    std::chrono::steady_clock::duration pause(std::size_t bytes) const;
    void write(const std::string& bytes);

    Model& model_;
    Options options_;
    std::function<void(const Msg&)> observer_;
    std::atomic<std::size_t> frames_{0};

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Msg> queue_;
    std::size_t urgentQueued_ = 0;  // queued messages that must not wait for the next frame
    bool idle_ = false;             // the loop sleeps until the next message
    bool ended_ = false;
};

}  // namespace tarnix::console
