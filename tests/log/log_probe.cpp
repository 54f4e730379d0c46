// A small program for the log tests that need a process of their own: the default logger of a
// process that never set one up, the flush at exit, and the fatal functions ending the process.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/log.hpp"

namespace {
void AtExit() {
    constexpr char kText[] = "exit handlers ran\n";
    (void)!::write(STDERR_FILENO, kText, sizeof(kText) - 1);
}
}  // namespace

int main(int argc, char** argv) {
    using namespace tarnix::log;
    std::string_view mode = argc > 1 ? argv[1] : "";
    std::atexit(AtExit);
    if (mode == "default") {
        Info("hello", 42);
        Debugf("below the default threshold");
        return 0;
    }
    if (mode == "fatalf" || mode == "fatal") {
        Initialize("info", "text", "probe");
        Infof("before");
        if (mode == "fatalf") Fatalf("cannot go on: {}", "reason");
        Fatal("cannot", "go", "on", 1);
    }
    return 3;
}
