/*
 * Compares this build's time stamp with the one in a downloaded manifest, and on request fetches,
 * verifies and installs the newer build and executes it in place of the running one. performUpdate
 * drives the stages in order: DownloadUpdate yields a file in a private directory, ApplyUpdate
 * stages a copy beside the target and renames it over, and the host is then asked to restart. The
 * installed path is the state that outlives a stage: ApplyUpdate stores it under a mutex and
 * RestartApplication reads it. Failures travel as Result or Error values, wrapped with the name of
 * the step that failed.
 */
#include "update/update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "config/build_info.hpp"
#include "config/config.hpp"
#include "config/home.hpp"
#include "log/log.hpp"
#include "net/curl_client.hpp"

extern char** environ;

namespace tarnix::update {
namespace {

namespace fs = std::filesystem;

constexpr auto kCheckLimit = std::chrono::seconds(3);
constexpr auto kDownloadLimit = std::chrono::seconds(60);
// A manifest and a checksum file are a few lines; anything far larger is not one.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr std::uint64_t kMaxChecksumBytes = 64 << 10;
constexpr std::string_view kTempDirPrefix = "tarnix-update-";

// Guards installedPath, which the installing thread writes and another thread may read for the
// restart.
std::mutex installedMu;
fs::path installedPath;

// "<operation> <path>: <reason>" for a failed system call, as errno left it.
Error SysError(std::string_view operation, const fs::path& path, int err = errno) {
    // The default for err is evaluated at the call, so a caller that makes other system calls
    // first must save errno and pass it in.
    return Error(fmt::format("{} {}: {}", operation, path.string(), std::strerror(err)));
}

// Go-style base-10 signed integer: an optional sign, then digits only.
Result<std::int64_t> ParseBuildTime(std::string_view text) {
    std::string_view digits = text;
    // from_chars accepts a leading '-' but not '+', so the plus sign is dropped here: "+17" gives
    // 17.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // Kept apart from a syntax error: 9223372036854775808, one past the largest value, is well
    // formed but does not fit.
    if (ec == std::errc::result_out_of_range) {
        return Error(fmt::format("parsing {:?}: value out of range", text));
    }
    // from_chars stops quietly at the first character that is no digit, so ptr must also reach the
    // end: "12a" yields 12 there and is rejected here.
    if (ec != std::errc() || ptr != end || digits.empty() || digits.front() == '+') {
        return Error(fmt::format("parsing {:?}: invalid syntax", text));
    }
    return value;
}

// Reads the file at `path` to its end, handing each block to `consume`, which may stop the
// reading with an error.
template <class F>
Result<void> ForEachBlock(const fs::path& path, F consume) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("open", path);
    std::array<char, 65536> buf{};
    Result<void> result;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal interrupted the read before any data came; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is built before the close below, which could overwrite errno.
            result = SysError("read", path);
            break;
        }
        if (n == 0) break;
        // The view points into buf and is valid only during this call, because the next read
        // overwrites it. A consumer that needs the bytes later must copy them.
        result = consume(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        // Leaves the loop instead of returning, so that the descriptor is closed on this path too.
        if (!result) break;
    }
    ::close(fd);
    return result;
}

// Reads to the end of the file instead of asking for its size first, which also suits /proc files
// that report size 0. The limit is tested after each block is appended, so memory use can pass it
// by up to one block. With a limit of 65536, a file of 65536 bytes passes and one of 65537 fails.
Result<std::string> ReadFileText(const fs::path& path, std::uint64_t limit) {
    std::string text;
    auto read = ForEachBlock(path, [&](std::string_view block) -> Result<void> {
        text += block;
        if (text.size() > limit) {
            return Error(fmt::format("read {}: longer than {} bytes", path.string(), limit));
        }
        return {};
    });
    if (!read) return read.error();
    // An Error can be built from a string as well, so the tag states that this string is the
    // value.
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// Copies every byte of the file at `source` to the open descriptor `out`.
Result<void> CopyInto(const fs::path& source, int out, const fs::path& destination) {
    // Writes from the current offset of `out` and leaves it open for the caller to close.
    // `destination` serves only the error text.
    return ForEachBlock(source, [&](std::string_view block) -> Result<void> {
        while (!block.empty()) {
            const ssize_t w = ::write(out, block.data(), block.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return SysError("write", destination);
            // write may take less than it was offered: if 40000 of 65536 bytes go out, the
            // remaining 25536 are offered in the next round.
            block.remove_prefix(static_cast<std::size_t>(w));
        }
        return {};
    });
}

// Creates the directory and its missing parents with `mode`; existing ones stay as they are.
Result<void> MakeDirs(const fs::path& dir, mode_t mode) {
    fs::path partial;
    for (const fs::path& part : dir) {
        // Grows one component at a time: for /home/u/.tarnix/bin it tries /, /home, /home/u,
        // /home/u/.tarnix and then the whole path.
        partial /= part;
        if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
        return SysError("mkdir", partial);
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path is checked for being a
    // directory. stat follows links, so a link to a directory passes.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return SysError("stat", dir);
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
    return {};
}

// For cleanup where a failure must not hide the real result; a file that is already gone is no
// error. It can change errno, so callers build their error before calling it.
void RemoveQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Result<fs::path> RunningExecutable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("readlink /proc/self/exe: " + ec.message());
    return Result<fs::path>(boost::system::in_place_value, std::move(exe));
}

Result<std::vector<std::string>> OwnArguments() {
    // The kernel gives the arguments as one block in which each ends with a NUL byte.
    auto text = ReadFileText("/proc/self/cmdline", 1 << 22);
    if (!text) return text.error();
    std::vector<std::string> args;
    std::size_t start = 0;
    // Empty arguments survive and the last NUL adds none: "a\0--x\0\0" gives "a", "--x" and "",
    // then start equals the size and the loop ends.
    while (start < text->size()) {
        std::size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        args.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Removes the private download directory that holds `file`, and only such a directory.
void RemoveDownloadDir(const fs::path& file) {
    const fs::path dir = file.parent_path();
    // The path comes from a replaceable download step, so the name is checked before a recursive
    // delete: /tmp/tarnix-update-Ab12Cd/tarnix-new loses its directory, /tmp/work/tarnix-new does
    // not.
    if (!dir.filename().string().starts_with(kTempDirPrefix)) return;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace

std::string StorageBase(const config::ServiceLocation& service) {
    if (service.Local) return "http://" + service.Address;
    return fmt::format("https://{}", config::kObjectStorageHost);
}

std::string UpdateManifestURL(const config::ServiceLocation& service) {
    // The slash inside the object name is written %2F so that the name stays one segment of the
    // URL path.
    return fmt::format("{}/v0/b/{}/o/latest%2Fmanifest.json?alt=media", StorageBase(service),
                       config::kUpdateBucket);
}

UpdateCheck checkForUpdates(const config::ServiceLocation& service) {
    return checkForUpdates(config::BuildTime, UpdateManifestURL(service), kCheckLimit);
}

UpdateCheck checkForUpdates(std::string_view buildTime, const std::string& manifestURL,
                            std::chrono::milliseconds limit) {
    if (buildTime == "unknown") {
        log::Debugf("Skipping update check: build time is unknown");
        return {};
    }
    log::Infof("Checking for updates...");
    // Parsed before the request, so a build with an unusable time stamp causes no network traffic.
    auto current = ParseBuildTime(buildTime);
    if (!current) {
        const Error err = current.error();
        log::Warnf("Failed to parse build time: {}", err);
        return {};
    }
    net::CurlRequest request;
    request.url = manifestURL;
    request.timeout = limit;
    request.maxBodyBytes = kMaxManifestBytes;
    auto response = net::CurlPerform(request);
    if (!response) {
        const Error err = response.error();
        log::Warnf("Failed to check for updates: {}", err);
        return {};
    }
    if (response->status != 200) {
        log::Warnf("Failed to fetch manifest: HTTP {}", response->status);
        return {};
    }
    auto manifest = ParseManifest(response->body);
    if (!manifest) {
        const Error err = manifest.error();
        log::Warnf("Failed to parse manifest: {}", err);
        return {};
    }
    // Strictly older only: an equal time stamp means this is the newest build, and a local build
    // newer than the manifest is not downgraded. A manifest without a build time counts as 0 and
    // so offers nothing to a build with a positive stamp.
    if (*current < manifest->BuildTime) {
        log::Infof("Update available!");
        UpdateCheck found;
        found.available = true;
        found.latestBuild = std::to_string(manifest->BuildTime);
        found.manifest = std::move(*manifest);
        return found;
    }
    log::Infof("Client is up to date");
    return {};
}

// The result is the lookup key into the manifest's binaries, so it must match the manifest's
// spelling exactly: x86_64 becomes linux-amd64 and aarch64 becomes linux-arm64.
std::string GetCurrentPlatform() {
#if defined(__linux__)
    constexpr std::string_view os = "linux";
#else
#error "unsupported operating system"
#endif
#if defined(__x86_64__)
    constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "arm64";
#else
#error "unsupported processor"
#endif
    return fmt::format("{}-{}", os, arch);
}

Result<void> downloadFile(const std::string& url, const fs::path& path, std::uint64_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return SysError("open", path);
    // From here the stream owns the descriptor and fclose closes it. Only when fdopen fails must
    // fd be closed by hand.
    std::FILE* file = ::fdopen(fd, "w+");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        RemoveQuietly(path);
        return SysError("open", path, err);
    }
    net::CurlRequest request;
    request.url = url;
    request.timeout = kDownloadLimit;
    request.sink = file;
    request.maxBodyBytes = maxBytes;
    auto response = net::CurlPerform(request);
    // Flushed explicitly because the last buffered bytes may fail to reach the file, for example
    // on a full disk. errno is saved before fclose can change it and means something only if the
    // flush failed.
    const bool flushed = std::fflush(file) == 0;
    const int flushErr = errno;
    std::fclose(file);
    if (!response) {
        // A body over the limit leaves nothing behind; other transfers keep what came.
        if (response.error().code() == Errc::TooLarge) {
            RemoveQuietly(path);
        }
        return response.error();
    }
    // The file may hold the body of an error page at this point, so it is removed and not left as
    // if it were the download.
    if (response->status != 200) {
        RemoveQuietly(path);
        return Error(fmt::format("HTTP {}", response->status));
    }
    // Reported last, since a transfer error or a bad status explains more. The incomplete file
    // stays; DownloadUpdate removes its whole directory on failure.
    if (!flushed) return SysError("write", path, flushErr);
    return {};
}

fs::path updateTempRoot() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') return "/tmp";
    return dir;
}

Result<fs::path> DownloadUpdate(const std::map<std::string, std::string>& binaries,
                                std::string_view base) {
    const std::string platform = GetCurrentPlatform();
    const auto found = binaries.find(platform);
    if (found == binaries.end()) {
        return Error(fmt::format("no binary available for platform: {}", platform));
    }
    const std::string binaryURL = convertGSToHTTPS(found->second, base);
    // The suffix goes on before the conversion, because the converted address ends in a query:
    // added afterwards it would land behind "?alt=media" and not on the object's name.
    const std::string checksumURL = convertGSToHTTPS(found->second + ".sha256", base);
    log::Infof("Downloading update from: {}", binaryURL);

    // A directory of our own: nobody else can plant or swap files in it between the download,
    // the check and the install.
    std::string dirTemplate =
        (updateTempRoot() / (std::string(kTempDirPrefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X characters in place, so dirTemplate must be a
    // mutable string and is the real path only after this call.
    if (::mkdtemp(dirTemplate.data()) == nullptr) {
        return Error::Wrap("failed to create temporary directory",
                           SysError("mkdtemp", dirTemplate));
    }
    const fs::path dir = dirTemplate;
    const fs::path binaryPath = dir / "tarnix-new";
    const fs::path checksumPath = dir / "tarnix-new.sha256";
    // Every failure after the directory exists must leave through this helper, which deletes the
    // directory with whatever was downloaded so far.
    const auto fail = [&](std::string_view phrase, const Error& cause) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return Error::Wrap(phrase, cause);
    };
    if (auto r = downloadFile(binaryURL, binaryPath); !r) {
        return fail("failed to download binary", r.error());
    }
    if (auto r = downloadFile(checksumURL, checksumPath, kMaxChecksumBytes); !r) {
        return fail("failed to download checksum", r.error());
    }
    if (auto r = verifyChecksum(binaryPath, checksumPath); !r) {
        return fail("checksum verification failed", r.error());
    }
    // Only the verified build remains, in a directory that performUpdate removes after the
    // install.
    RemoveQuietly(checksumPath);
    log::Infof("Update downloaded and verified successfully");
    return Result<fs::path>(boost::system::in_place_value, binaryPath);
}

Result<std::string> fileSHA256(const fs::path& file) {
    // The deleter frees the context on every return path, including a failed read.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return Error("cannot start SHA-256");
    }
    auto read = ForEachBlock(file, [&](std::string_view block) -> Result<void> {
        EVP_DigestUpdate(ctx.get(), block.data(), block.size());
        return {};
    });
    if (!read) return read.error();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    std::string hex;
    hex.reserve(len * 2);
    // Two digits for each byte with a leading zero: 0x0a must give "0a", not "a", or the 32 bytes
    // would not make 64 characters.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return Result<std::string>(boost::system::in_place_value, std::move(hex));
}

Result<void> verifyChecksum(const fs::path& file, const fs::path& checksumFile) {
    auto text = ReadFileText(checksumFile, kMaxChecksumBytes);
    if (!text) return text.error();
    // The checksum text is parsed before the build is hashed, so a malformed file fails without
    // reading the large one.
    auto expected = ParseChecksumText(*text);
    if (!expected) return expected.error();
    auto actual = fileSHA256(file);
    if (!actual) return actual.error();
    if (*expected != *actual) {
        return Error(fmt::format("checksum mismatch: expected {}, got {}", *expected, *actual));
    }
    return {};
}

Result<void> copyFile(const fs::path& source, const fs::path& destination) {
    // The source must open before the destination is created or truncated.
    if (const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
        ::close(in);
    } else {
        return SysError("open", source);
    }
    const int out = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return SysError("open", destination);
    // A failed copy leaves a partial destination behind; ApplyUpdate deletes it when this was the
    // backup.
    auto copied = CopyInto(source, out, destination);
    ::close(out);
    return copied;
}

Result<void> ApplyUpdate(const fs::path& newFile) {
    auto exe = RunningExecutable();
    if (!exe) return Error::Wrap("failed to get current executable path", exe.error());
    InstallPaths paths;
    paths.executable = *exe;
    // A missing home directory is no error yet: it matters only if the executable's directory
    // turns out not to be writable.
    if (auto home = config::UserHomeDir()) paths.home = *home;
    return ApplyUpdate(newFile, paths);
}

Result<void> ApplyUpdate(const fs::path& newFile, const InstallPaths& paths) {
    std::error_code ec;
    // With links resolved, the rename replaces the real file. If /usr/local/bin/tarnix links to
    // /opt/tarnix/tarnix, the latter is the target and the link keeps working.
    const fs::path exe = fs::canonical(paths.executable, ec);
    if (ec) {
        return Error::Wrap("failed to resolve symlinks",
                           Error(fmt::format("{}: {}", paths.executable.string(), ec.message())));
    }

    fs::path target;
    // Creating a file next to the executable tests what the install needs, namely write access to
    // the directory. Opening the executable itself for writing would tell nothing, since Linux
    // refuses that while it runs.
    const fs::path probe = exe.string() + ".test";
    if (const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        fd >= 0) {
        ::close(fd);
        RemoveQuietly(probe);
        target = exe;
        log::Infof("Updating binary in place: {}", exe.string());
    } else {
        if (paths.home.empty()) {
            return Error::Wrap("failed to get home directory",
                               Error("$HOME is not defined and the user has no home directory"));
        }
        const fs::path dir = paths.home / ".tarnix" / "bin";
        if (auto made = MakeDirs(dir, 0755); !made) {
            return Error::Wrap("failed to create user bin directory", made.error());
        }
        target = dir / "tarnix";
        log::Infof("Cannot write to {}, installing to user directory: {}", exe.string(),
                   target.string());
    }

    // The previous build stays reachable as the backup until the new one is in place. The target
    // itself is never moved away: the new build replaces it in one rename.
    const fs::path backup = target.string() + ".backup";
    struct stat st {};
    bool backedUp = false;
    // On a first install into the user directory there is no target yet, hence nothing to back up.
    if (::lstat(target.c_str(), &st) == 0) {
        // link fails if its new name exists, so a backup left by an interrupted install goes
        // first.
        RemoveQuietly(backup);
        // A hard link costs no copy and keeps the old file's data when the rename later gives the
        // target's name to another file. File systems without hard links get a real copy.
        if (::link(target.c_str(), backup.c_str()) != 0) {
            if (auto copied = copyFile(target, backup); !copied) {
                RemoveQuietly(backup);
                return Error::Wrap("failed to create backup", copied.error());
            }
        }
        backedUp = true;
    }
    // Usable only up to the rename: until then the target is untouched, so undoing means no more
    // than dropping the backup.
    const auto rollback = [&](std::string_view phrase, const Error& cause) {
        if (backedUp) RemoveQuietly(backup);
        return Error::Wrap(phrase, cause);
    };

    // Staged in the target's own directory because rename cannot cross file systems, and the
    // download may lie on another one.
    std::string staged = (target.parent_path() / ".tarnix-new-XXXXXX").string();
    const int fd = ::mkstemp(staged.data());
    if (fd < 0) return rollback("failed to copy new binary", SysError("mkstemp", staged));
    const auto dropStaged = [&] {
        ::close(fd);
        RemoveQuietly(staged);
    };
    if (auto copied = CopyInto(newFile, fd, staged); !copied) {
        dropStaged();
        return rollback("failed to copy new binary", copied.error());
    }
    // mkstemp creates the file with mode 0600, which could not be executed. fchmod, unlike a mode
    // given to open, is not reduced by the umask.
    if (::fchmod(fd, 0755) != 0) {
        const Error err = SysError("chmod", staged);
        dropStaged();
        return rollback("failed to set executable permissions", err);
    }
    // The contents must be on disk before the name points to them; otherwise a crash after the
    // rename could leave an incomplete executable under the target's name.
    if (::fsync(fd) != 0) {
        const Error err = SysError("fsync", staged);
        dropStaged();
        return rollback("failed to copy new binary", err);
    }
    ::close(fd);
    // The running process keeps executing the old file, which the kernel holds until its last user
    // ends.
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        const Error err = SysError("rename", target);
        RemoveQuietly(staged);
        return rollback("failed to install new binary", err);
    }
    // The rename itself reaches the disk with the directory.
    if (const int dirFd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }

    if (backedUp) RemoveQuietly(backup);
    RemoveQuietly(newFile);
    log::Infof("Update applied successfully to: {}", target.string());
    // Stored only after success, so a failed install does not change what RestartApplication runs.
    std::lock_guard lock(installedMu);
    installedPath = target;
    return {};
}

fs::path InstalledPath() {
    std::lock_guard lock(installedMu);
    return installedPath;
}

Error RestartApplication() {
    fs::path path = InstalledPath();
    // After an in-place install /proc/self/exe names the replaced file with " (deleted)" appended,
    // so the path kept by ApplyUpdate takes precedence.
    if (path.empty()) {
        auto exe = RunningExecutable();
        if (!exe) return exe.error();
        path = *exe;
    }
    log::Infof("Restarting with: {}", path.string());
    auto args = OwnArguments();
    if (!args) return args.error();
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    // execve discards user-space buffers and runs no destructors, so log lines still pending must
    // go out now.
    log::Flush();
    return Exec(path, *args, env);
}

Error Exec(const fs::path& path, const std::vector<std::string>& argv,
           const std::vector<std::string>& env) {
    // The pointers refer to the caller's strings, which must stay unchanged until execve. Both
    // arrays need a null pointer as their end mark.
    std::vector<char*> argvp;
    argvp.reserve(argv.size() + 1);
    for (const auto& a : argv) argvp.push_back(const_cast<char*>(a.c_str()));
    argvp.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Sockets, the log file and the event loop's descriptors belong to this image: the tunnel's
    // connections must end with it, not live on unseen in the new one.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        if (DIR* d = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(d);
            while (dirent* entry = ::readdir(d)) {
                const int fd = std::atoi(entry->d_name);
                // The entries "." and ".." convert to 0 and are skipped with the standard streams.
                // The directory's own descriptor is left to closedir.
                if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            ::closedir(d);
        }
    }
    // The new image starts with this thread's signal mask; it must not inherit blocked signals.
    sigset_t none;
    sigset_t old;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &old);
    ::execve(path.c_str(), argvp.data(), envp.data());
    // Reached only if execve failed. errno is saved first, then the old signal mask returns so
    // that the caller can carry on as before.
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Error(std::strerror(err));
}

void performUpdate(std::map<std::string, std::string> binaries, console::UpdateHost& host,
                   const config::ServiceLocation& service) {
    UpdateSteps steps;
    // The base is computed once and captured by value, so the step does not depend on `service`
    // staying alive.
    steps.download = [base = StorageBase(service)](const std::map<std::string, std::string>& b) {
        return DownloadUpdate(b, base);
    };
    // ApplyUpdate is overloaded, so its bare name could not be assigned; the lambda picks the
    // version that finds the install paths itself.
    steps.apply = [](const fs::path& file) { return ApplyUpdate(file); };
    performUpdate(std::move(binaries), host, steps);
}

void performUpdate(std::map<std::string, std::string> binaries, console::UpdateHost& host,
                   const UpdateSteps& steps) {
    log::Infof("Downloading update...");
    auto downloaded = steps.download(binaries);
    // No cleanup is needed here, because DownloadUpdate removes its directory when it fails.
    if (!downloaded) {
        const Error err = downloaded.error();
        log::Errorf("Failed to download update: {}", err);
        host.AddActivityLine(console::LogError, "Update failed", err.message());
        return;
    }
    log::Infof("Applying update...");
    host.AddActivityLine(console::LogInfo, "Applying update...", "");
    auto applied = steps.apply(*downloaded);
    // The download's private directory goes whatever the install did.
    RemoveDownloadDir(*downloaded);
    if (!applied) {
        const Error err = applied.error();
        log::Errorf("Failed to apply update: {}", err);
        host.AddActivityLine(console::LogError, "Failed to apply update", err.message());
        return;
    }
    log::Infof("Restarting application...");
    host.AddActivityLine(console::LogSuccess, "Update successful! Restarting...", "");
    // Keeps the success line visible before the restart replaces the screen. It blocks this
    // thread, by default for 1000 ms; tests can set a shorter time.
    std::this_thread::sleep_for(steps.showSuccessFor);
    host.RestartAfterUpdate();
}

}  // namespace tarnix::update
