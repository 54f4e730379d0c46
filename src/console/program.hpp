#pragma once
// The console's event loop: one model, one message at a time, redrawn after the messages that
// are waiting have all been applied and at most about 60 times a second. Input keys and
// window-size changes are read on a thread of its own and arrive as messages.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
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
        std::chrono::milliseconds frameInterval{16};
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
    void draw(Renderer& renderer);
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
