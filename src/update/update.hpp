#pragma once
// Self-update: the manifest check at start, download and verification of a newer build,
// installation over the running executable (or into ~/.tarnix/bin), and the restart into it.
//
// Everything here blocks (network, disk): call it before the event loop runs or on a thread of
// its own, never on the loop's thread. The functions are safe to call from any thread, but two
// installs at once are not supported (the console starts at most one update at a time).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "console/console.hpp"

namespace tarnix::update {

/// The manifest object that names the newest build. Unknown keys are ignored; missing keys
/// leave a field empty or zero.
struct Manifest {
    std::string Version;
    std::string BuildID;
    std::int64_t BuildTime = 0;
    std::string CommitSHA;
    std::map<std::string, std::string> Binaries;  // platform key -> "gs://<bucket>/<path>"
};

/// Decodes the manifest's JSON text; a field of the wrong type fails the whole record. Pure;
/// any thread.
Result<Manifest> ParseManifest(std::string_view json);

/// The checksum that a checksum file's text gives: its first word. Text that starts with "{"
/// (an error page in JSON rather than a checksum) and text without a word are errors. Pure; any
/// thread.
Result<std::string> ParseChecksumText(std::string_view text);

/// What the check at start found: a newer build's label (its build time in decimal) and the
/// manifest, or no update.
struct UpdateCheck {
    bool available = false;
    std::string latestBuild;
    std::optional<Manifest> manifest;
};

/// Where manifests and builds are downloaded from: the object-storage host over HTTPS, or in the
/// local run mode the local service over plain HTTP with the same paths.
std::string StorageBase(const config::ServiceLocation& service);
/// The manifest's download address (latest/manifest.json in the update bucket).
std::string UpdateManifestURL(const config::ServiceLocation& service);

/// Compares this build's time stamp with the manifest's; every failure is one warning in the log
/// and counts as no update. Waits at most about 3 s for the network.
UpdateCheck checkForUpdates(const config::ServiceLocation& service);
/// The same with the build time, the manifest's address and the time limit given.
UpdateCheck checkForUpdates(std::string_view buildTime, const std::string& manifestURL,
                            std::chrono::milliseconds limit);

/// "linux-amd64" on this system.
std::string GetCurrentPlatform();

/// The download address of "gs://<bucket>/<path>" (the "gs://" is optional) below `base`:
/// "<base>/v0/b/<bucket>/o/<path with every / as %2F>?alt=media". Empty when there is no "/"
/// after the bucket.
std::string convertGSToHTTPS(std::string_view location, std::string_view base);

/// Largest body a download may have; a longer one fails and leaves no file.
inline constexpr std::uint64_t kMaxDownloadBytes = 512ull << 20;

/// GETs `url` into `path` (created 0666 before the umask) within 60 s. A status other than 200
/// is the error "HTTP <status>" and leaves no file; a transport failure may leave part of it.
Result<void> downloadFile(const std::string& url, const std::filesystem::path& path,
                          std::uint64_t maxBytes = kMaxDownloadBytes);

/// The directory under which downloads get a private directory: $TMPDIR, or /tmp when unset or
/// empty.
std::filesystem::path updateTempRoot();

/// Downloads this platform's build and its checksum into a new private directory (mode 0700)
/// under updateTempRoot() as "tarnix-new" and "tarnix-new.sha256", verifies the build and
/// returns its path. Both come from below the storage base `base`. On failure the directory is
/// gone again. The caller removes the returned file's directory once the update has ended.
Result<std::filesystem::path> DownloadUpdate(const std::map<std::string, std::string>& binaries,
                                             std::string_view base);

/// Checks `file` against the first word of `checksumFile` (64 lower-case hex digits).
Result<void> verifyChecksum(const std::filesystem::path& file,
                            const std::filesystem::path& checksumFile);
/// SHA-256 of the file's bytes in lower-case hexadecimal.
Result<std::string> fileSHA256(const std::filesystem::path& file);

/// Copies every byte of `source` into `destination` (created or truncated, 0666 before umask).
Result<void> copyFile(const std::filesystem::path& source,
                      const std::filesystem::path& destination);

/// Installs `newFile` over the running executable, or into ~/.tarnix/bin/tarnix when the
/// executable's directory cannot be written. The target is replaced by one rename of a fully
/// written, 0755, flushed copy, so it is the old build or the new one at every moment. On success
/// the installed path is kept for RestartApplication and `newFile` is removed.
Result<void> ApplyUpdate(const std::filesystem::path& newFile);

/// Where ApplyUpdate finds the running executable and the home directory; tests point them
/// elsewhere.
struct InstallPaths {
    std::filesystem::path executable;  // as found, before symbolic links are resolved
    std::filesystem::path home;
};
Result<void> ApplyUpdate(const std::filesystem::path& newFile, const InstallPaths& paths);

/// The path that the last successful ApplyUpdate installed to; empty before.
std::filesystem::path InstalledPath();

/// Replaces the process with the installed build (or, before any install, the running
/// executable), with this process's own argument list and environment. Returns only on failure.
Error RestartApplication();

/// Replaces the process image. Descriptors that the new image did not ask for are closed on
/// the way and the signal mask is cleared. Returns only on failure.
Error Exec(const std::filesystem::path& path, const std::vector<std::string>& argv,
           const std::vector<std::string>& env);

/// The update started by the console's update key: download, verify, install, report each stage
/// in the activity list and the log, and on success hand over to the console for the restart.
/// Downloads from the storage of `service`. Runs on a thread of its own.
void performUpdate(std::map<std::string, std::string> binaries, console::UpdateHost& host,
                   const config::ServiceLocation& service);

/// performUpdate with its steps replaceable, for tests.
struct UpdateSteps {
    std::function<Result<std::filesystem::path>(const std::map<std::string, std::string>&)>
        download;
    std::function<Result<void>(const std::filesystem::path&)> apply;
    std::chrono::milliseconds showSuccessFor{1000};
};
void performUpdate(std::map<std::string, std::string> binaries, console::UpdateHost& host,
                   const UpdateSteps& steps);

}  // namespace tarnix::update
