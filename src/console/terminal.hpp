#pragma once
// The terminal under the console: saving and restoring its mode, raw mode, the alternate
// screen, the cursor, the window size and the window-size signal. While a TerminalSession is
// open, the terminal is also given back on the way out of the process: at exit, on fatal and
// terminating signals, and through RestoreTerminalNow (console.hpp).

#include <termios.h>

#include <cstddef>
#include <optional>

namespace tarnix::console {

bool IsTerminal(int fd);

/// The terminal mode of `fd`, or none when `fd` is no terminal.
std::optional<termios> ReadMode(int fd);
/// Puts `fd` back into `mode`; failures are ignored.
void WriteMode(int fd, const termios& mode);

struct WindowSize {
    int width = 0;
    int height = 0;
};
/// The window size of the terminal on `fd`, or none.
std::optional<WindowSize> ReadWindowSize(int fd);

/// The screen taken over for the event loop: raw mode on the input when it is a terminal, the
/// alternate screen and a hidden cursor on the output. The destructor gives it all back. One
/// session at a time; made and destroyed on the same thread.
class TerminalSession {
  public:
    TerminalSession(int inputFd, int outputFd);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
};

/// The read end of a process-wide non-blocking pipe that receives one byte for each SIGWINCH.
/// The handler is installed on the first call and stays; the pipe is never closed.
int ResizeEventsFd();

/// Writes all of `data` to `fd`, retrying after interruptions; false on failure.
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace tarnix::console
