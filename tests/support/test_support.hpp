#pragma once
// Helpers shared by the test suites: temporary directories and running built binaries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::testing {

/// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// Sets an environment variable (or with nullopt removes it) for the life of the object, and
/// puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

/// Path of a binary built by this project (tarnix, tarnix-devserver, test programs).
std::filesystem::path BuiltBinary(const std::string& name);

struct RunResult {
    int exitStatus = -1;  // exit status, or 128+signal when killed by a signal
    std::string out;      // standard output
    std::string err;      // standard error
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    std::vector<std::string> unsetEnv;       // removed from the inherited environment
    std::optional<std::string> stdinText;    // standard input; /dev/null when absent
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout{20000};  // killed after this; exitStatus is then -1
    bool isolateNetwork = false;  // run in a network namespace of its own (125 if refused)
};

/// Moves the calling process into a new network namespace with no usable interface, so that it
/// can reach no address at all (not even loopback). Needs root; false when refused.
bool IsolateNetworkHere();
/// Whether this machine lets the tests isolate a child's network.
bool CanIsolateNetwork();

/// Whether `text` begins with `shape`, where '9' in the shape stands for any digit, '+' for a
/// plus or a minus sign, and every other character for itself.
bool StartsWithShape(std::string_view text, std::string_view shape);

/// The port that tarnix-devserver's line "listening on 127.0.0.1:<port>" in `output` names; 0
/// until the whole line is there.
std::uint16_t ListeningPort(std::string_view output);

/// Runs a program to completion and captures its output. argv[0] is the program path.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tarnix::testing
