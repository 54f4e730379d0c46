/*
 * Turns a stream of log lines into a current file plus stamped backups, with the work split
 * between the writing thread and one background thread. Write and WriteLines check the size line
 * by line, open the file on first need through openExistingOrNew, and go through rotate and
 * openNew when a line does not fit. fd_, size_ and lastBackup_ belong to the writing side and have
 * no lock. The background thread is woken through flags under millMu_ and finds its work by
 * listing the directory and parsing names, so BackupName and ParseBackupName must change together.
 */
#include "log/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "base/ascii.hpp"
#include "log/gzip.hpp"

namespace tarnix::log {
namespace {

constexpr std::size_t kStampLen = 23;  // "2006-01-02T15-04-05.000"

std::string Reason(int err) { return base::LowerFirst(std::strerror(err)); }

// The error number is a parameter because a caller may make further system calls after the failing
// one, and those can change errno.
Error PathError(std::string_view op, std::string_view path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, Reason(err)));
}

struct PathParts {
    std::string dir;   // "." when the path names no directory
    std::string stem;  // file name without the extension
    std::string ext;   // from the last dot of the file name, dot included; may be empty
    bool hasDir = false;
};

// At -O2 GCC 12 warns that the string assignment and concatenation of a literal inlined in the
// two functions below may copy overlapping bytes: a false positive of its own (bug 105651);
// nothing overlaps here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
PathParts Split(std::string_view path) {
    PathParts p;
    std::string_view name = path;
    // The directory is cut off first so that a dot in it is not taken for the extension:
    // "logs.d/app" gives stem "app" and no extension, "logs/app.tar.log" gives "app.tar" and
    // ".log".
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
        p.hasDir = true;
        p.dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
        name = path.substr(slash + 1);
    } else {
        p.dir = ".";
    }
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        p.stem = std::string(name.substr(0, dot));
        p.ext = std::string(name.substr(dot));
    } else {
        p.stem = std::string(name);
    }
    return p;
}

// Keeps the form of the original path: a bare file name stays bare instead of gaining "./", and
// the root directory does not produce a double slash.
std::string JoinDir(const PathParts& p, std::string_view name) {
    if (!p.hasDir) return std::string(name);
    if (p.dir == "/") return "/" + std::string(name);
    return p.dir + "/" + std::string(name);
}
#pragma GCC diagnostic pop

// lstat does not follow links, so a dangling symbolic link also counts as a taken name. A failure
// for another reason reads as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Reads exactly `n` decimal digits from `pos`; signs and blanks are refused. The caller must make
// sure that `pos + n` lies within `s`, and `n` must be small enough for an int.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// What the mill compresses with, kept from one rotated file to the next: a busy log rotates
// every few hundred milliseconds, and fresh buffers each time would be faulted in and zeroed
// afresh.
struct RotatingFile::MillScratch {
    GzipEncoder encoder;
    std::vector<char> in = std::vector<char>(kReadPiece);
    fmt::memory_buffer packed;

    // The encoder's own piece size, so input, history and output stay in the cache.
    static constexpr std::size_t kReadPiece = 128 * 1024;
};

namespace {

// Compresses `src` into `dst` with gzip, keeping the source's permission bits, and removes the
// source once the compressed copy is complete.
void CompressFile(const std::string& src, const std::string& dst, GzipEncoder& encoder,
                  std::vector<char>& buf, fmt::memory_buffer& packed) {
    // Each early return leaves the source in place, so it remains a plain backup that a later pass
    // finds and tries again.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    struct stat st {};
    mode_t mode = 0600;
    if (::fstat(in, &st) == 0) mode = st.st_mode & 0777;
    // O_TRUNC discards a partial copy left by an interrupted run. The mode given here is subject
    // to the umask, hence the fchmod that follows.
    int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        ::close(in);
        return;
    }
    (void)::fchmod(out, mode);
    bool ok = true;
    // The encoder is shared between files, so each one has to start a new gzip stream.
    encoder.Reset();
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        packed.clear();
        encoder.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)), packed);
        if (WriteAll(out, packed.data(), packed.size()) != 0) {
            ok = false;
            break;
        }
    }
    if (ok) {
        packed.clear();
        encoder.Finish(packed);
        ok = WriteAll(out, packed.data(), packed.size()) == 0;
    }
    // A delayed write error may show up only at close, so the source must not be removed before
    // this result is known.
    if (::close(out) != 0) ok = false;
    ::close(in);
    // One of the two names is removed in either case: the source after a complete copy, otherwise
    // the incomplete copy.
    if (ok) {
        ::unlink(src.c_str());
    } else {
        ::unlink(dst.c_str());
    }
}

}  // namespace

std::string BackupName(std::string_view path, Instant t) {
    PathParts p = Split(path);
    std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // Zero padding gives the stamp the fixed width of kStampLen, which ParseBackupName requires.
    return JoinDir(p, fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", p.stem,
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, t.millis, p.ext));
}

// Peels the name from both ends: for "logs/app.log", "app-<stamp>.log.gz" loses "app-", then
// ".gz", then ".log", and exactly the stamp must remain.
std::optional<std::int64_t> ParseBackupName(std::string_view path, std::string_view fileName) {
    PathParts p = Split(path);
    std::string prefix = p.stem + "-";
    if (!fileName.starts_with(prefix)) return std::nullopt;
    fileName.remove_prefix(prefix.size());
    if (fileName.ends_with(".gz")) fileName.remove_suffix(3);
    if (!fileName.ends_with(p.ext)) return std::nullopt;
    fileName.remove_suffix(p.ext.size());
    // This check must precede the indexing below, which reaches up to position 22.
    if (fileName.size() != kStampLen) return std::nullopt;
    const std::string_view s = fileName;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' ||
        s[19] != '.') {
        return std::nullopt;
    }
    int year, month, day, hour, minute, second, millis;
    if (!ParseDigits(s, 0, 4, year) || !ParseDigits(s, 5, 2, month) || !ParseDigits(s, 8, 2, day) ||
        !ParseDigits(s, 11, 2, hour) || !ParseDigits(s, 14, 2, minute) ||
        !ParseDigits(s, 17, 2, second) || !ParseDigits(s, 20, 3, millis)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value makes mktime work out whether daylight saving time applied, since the name
    // does not record it.
    tm.tm_isdst = -1;
    std::time_t secs = std::mktime(&tm);
    return static_cast<std::int64_t>(secs) * 1000 + millis;
}

// Works from the top down by recursion: for "logs/a/b" it first ensures "logs/a", which first
// ensures "logs". It stops at a directory that exists or at a path with no parent left to create.
Result<void> MakeDirectories(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", dir, ENOTDIR);
    }
    // Without the trimming, the parent of "a/b/" would come out as "a/b", the same directory.
    std::string_view trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (auto slash = trimmed.rfind('/'); slash != std::string_view::npos && slash > 0) {
        if (auto parent = MakeDirectories(std::string(trimmed.substr(0, slash))); !parent) {
            return parent;
        }
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int err = errno;
        // Another process may have created the directory since the check above; that counts as
        // success.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", dir, err);
    }
    return {};
}

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
    {
        std::lock_guard lock(millMu_);
        // Set under the lock so that the thread cannot miss it between testing its condition and
        // going to sleep. A pass that is still pending runs before the thread ends.
        millStop_ = true;
    }
    millCv_.notify_all();
    if (mill_.joinable()) mill_.join();
    if (fd_ >= 0) ::close(fd_);
}

Error RotatingFile::tooLong(std::size_t len) const {
    return Error(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.maxBytes));
}

Result<void> RotatingFile::Write(std::string_view line) {
    // A line of exactly maxBytes is accepted. With a maximum of 100 and 60 bytes in the file, a
    // line of 40 still fits and one of 41 rotates.
    if (line.size() > options_.maxBytes) return tooLong(line.size());
    if (fd_ < 0) {
        if (auto r = openExistingOrNew(line.size()); !r) return r;
    } else if (size_ + line.size() > options_.maxBytes) {
        if (auto r = rotate(); !r) return r;
    }
    return writeRaw(line.data(), line.size());
}

void RotatingFile::WriteLines(std::string_view data, std::span<const std::size_t> lens) {
    // Lines that fit go out together; the rotation decision is still taken line by line.
    std::size_t offset = 0;
    // The run is one contiguous range of `data` that is accepted but not yet written, so size_
    // does not include it. The lengths in `lens` must together stay within `data`.
    std::size_t runStart = 0;
    std::size_t runLen = 0;
    auto flushRun = [&] {
        if (runLen > 0) {
            if (auto r = writeRaw(data.data() + runStart, runLen); !r) {
                ReportWriteFailure(r.error().message());
            }
        }
        runLen = 0;
    };
    for (std::size_t len : lens) {
        Result<void> ready;
        // Tested first, so that a refused line neither opens nor rotates the file.
        if (len > options_.maxBytes) {
            ready = tooLong(len);
        } else if (fd_ < 0) {
            // While the file is closed the run is empty, so only this line's length counts.
            ready = openExistingOrNew(len);
        } else if (size_ + runLen + len > options_.maxBytes) {
            // The run belongs to the old file and must go out before rotate closes it. With a
            // maximum of 100, size_ 50 and lengths 20, 30 and 10, the first two fill the file to
            // 100 and the third starts the new one.
            flushRun();
            ready = rotate();
        }
        if (!ready) {
            // The refused line's bytes would otherwise fall inside the run; writing the run now
            // also keeps it ahead of the report.
            flushRun();
            ReportWriteFailure(ready.error().message());
        } else {
            if (runLen == 0) runStart = offset;
            runLen += len;
        }
        offset += len;
    }
    flushRun();
}

Result<void> RotatingFile::writeRaw(const char* data, std::size_t size) {
    if (int err = WriteAll(fd_, data, size); err != 0) {
        // Part of the data may have reached the file before the failure, so the size is read back
        // to keep later rotation decisions right.
        struct stat st {};
        if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
        return PathError("write", options_.path, err);
    }
    size_ += size;
    return {};
}

Result<void> RotatingFile::openExistingOrNew(std::size_t writeLen) {
    // Leftovers of earlier runs (uncompressed or expired backups) are tidied once at start.
    scheduleMill();
    struct stat st {};
    if (::stat(options_.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return openNew();
        return Error::Wrap("error getting log file info", PathError("stat", options_.path, errno));
    }
    // rotate also works with no file open: it then just moves the existing file aside.
    if (static_cast<std::uint64_t>(st.st_size) + writeLen > options_.maxBytes) return rotate();
    int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // A file that exists but cannot be opened for writing is moved aside like a full one.
    if (fd < 0) return openNew();
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

// Expects no open file, since fd_ is overwritten without being closed. On failure fd_ stays
// negative, and the next write starts again at openExistingOrNew.
Result<void> RotatingFile::openNew() {
    PathParts parts = Split(options_.path);
    if (auto r = MakeDirectories(parts.dir); !r) {
        return Error::Wrap("can't make directories for new logfile", r.error());
    }
    bool rotated = false;
    if (Exists(options_.path)) {
        // Two rotations within one millisecond would share a name; never overwrite a backup.
        // A name is also never older than the last one given out: pruning may have freed an
        // older name, and a backup with it would count as the oldest and be deleted first.
        Instant t = Now();
        if (t.seconds < lastBackup_.seconds ||
            (t.seconds == lastBackup_.seconds && t.millis <= lastBackup_.millis)) {
            t = lastBackup_;
            // Carries into the seconds: after a backup at 10.999 the next name is at least 11.000.
            if (++t.millis == 1000) {
                t.millis = 0;
                ++t.seconds;
            }
        }
        std::string name = BackupName(options_.path, t);
        // The ".gz" name counts as taken too, because compressing a new backup of that name would
        // overwrite the older archive.
        while (Exists(name) || Exists(name + ".gz")) {
            if (++t.millis == 1000) {
                t.millis = 0;
                ++t.seconds;
            }
            name = BackupName(options_.path, t);
        }
        if (::rename(options_.path.c_str(), name.c_str()) != 0) {
            return Error::Wrap("can't rename log file", PathError("rename", options_.path, errno));
        }
        lastBackup_ = t;
        rotated = true;
    }
    int fd =
        ::open(options_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error::Wrap("can't open new logfile", PathError("open", options_.path, errno));
    fd_ = fd;
    size_ = 0;
    if (rotated) scheduleMill();
    return {};
}

Result<void> RotatingFile::rotate() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return openNew();
}

void RotatingFile::scheduleMill() {
    std::lock_guard lock(millMu_);
    // A flag and not a counter: several requests during one pass lead to a single further pass,
    // which lists the directory afresh.
    millPending_ = true;
    if (!mill_.joinable()) {
        try {
            mill_ = std::thread([this] { millLoop(); });
        } catch (const std::system_error&) {
            // If the flag stayed set with no thread to clear it, WaitIdle would never return.
            millPending_ = false;  // no thread: backups stay as they are until a later rotation
            return;
        }
    }
    millCv_.notify_all();
}

void RotatingFile::WaitIdle() {
    std::unique_lock lock(millMu_);
    millCv_.wait(lock, [this] { return !millPending_ && !millBusy_; });
}

void RotatingFile::millLoop() {
    // Compressing and pruning backups can wait. At the lowest priority this thread takes the
    // CPU only when the threads serving requests leave it, so a rotation under load no longer
    // shows as a latency spike; it still runs, only later.
    ::pthread_setname_np(::pthread_self(), "log-mill");
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kMillNice);
    MillScratch scratch;
    std::unique_lock lock(millMu_);
    for (;;) {
        millCv_.wait(lock, [this] { return millPending_ || millStop_; });
        if (!millPending_) return;
        // Cleared before the pass, so that a rotation during it asks for another. millBusy_ is set
        // under the same lock, so WaitIdle never sees both flags down while work remains.
        millPending_ = false;
        millBusy_ = true;
        // The pass runs unlocked so that a rotating writer does not wait in scheduleMill for the
        // compression.
        lock.unlock();
        millOnce(scratch);
        lock.lock();
        millBusy_ = false;
        millCv_.notify_all();
    }
}

void RotatingFile::millOnce(MillScratch& scratch) {
    PathParts parts = Split(options_.path);
    // One rotation, which may be on disk as a plain file, an archive or both. Grouping by name
    // makes it count once towards maxBackups.
    struct Backup {
        std::string name;  // without ".gz"
        std::int64_t millis;
        bool plain = false;
        bool gz = false;
    };
    std::map<std::string, Backup> byName;
    if (DIR* d = ::opendir(parts.dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            auto millis = ParseBackupName(options_.path, name);
            if (!millis) continue;
            bool gz = name.ends_with(".gz");
            std::string base(gz ? name.substr(0, name.size() - 3) : name);
            Backup& b = byName[base];
            b.name = base;
            b.millis = *millis;
            (gz ? b.gz : b.plain) = true;
        }
        ::closedir(d);
    }
    std::vector<Backup> backups;
    backups.reserve(byName.size());
    for (auto& [name, b] : byName) backups.push_back(b);
    // Newest first, so that an index below equals the number of backups ranked ahead. With
    // maxBackups 7, indexes 0 to 6 are kept and the rest deleted.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        return a.millis != b.millis ? a.millis > b.millis : a.name > b.name;
    });

    Instant now = Now();
    // The cast comes before the multiplication because the seconds of a very large day count would
    // overflow an int.
    const std::int64_t cutoff =
        (now.seconds - static_cast<std::int64_t>(options_.maxAgeDays) * 86400) * 1000 + now.millis;
    for (std::size_t i = 0; i < backups.size(); ++i) {
        const Backup& b = backups[i];
        const std::string path = JoinDir(parts, b.name);
        // Either limit is enough to expire a backup, and a limit of 0 switches its own test off.
        bool expired =
            (options_.maxBackups > 0 && i >= static_cast<std::size_t>(options_.maxBackups)) ||
            (options_.maxAgeDays > 0 && b.millis < cutoff);
        if (expired) {
            if (b.plain) ::unlink(path.c_str());
            if (b.gz) ::unlink((path + ".gz").c_str());
        } else if (options_.compress && b.plain) {
            CompressFile(path, path + ".gz", scratch.encoder, scratch.in, scratch.packed);
        }
    }
}

}  // namespace tarnix::log
