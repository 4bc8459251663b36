// SPDX-License-Identifier: MIT
// The file steps on POSIX: open, flock, renameat2 and their fallbacks.
#include "file_ops.h"
#include "records/file_ops_os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace tiltcal::records {

using os::failure;

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Call it straight after the failing call, since any later system call may overwrite errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Owns one descriptor and closes it on every way out, which also drops a flock held through it.
// The destructor cannot report a failed close, so steps that wrote data call close() themselves
// before claiming success. Copying is barred because two owners would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now and reports the outcome; the lock, if any, goes with it.
    bool close() {
        const int r = ::close(fd_);
        // Cleared even when closing failed: Linux has released the number by then, and a second
        // close could hit a file another thread has just opened.
        fd_ = -1;
        return r == 0;
    }

  private:
    int fd_;
};

int openFile(const fs::path& file, int flags) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs started by exec, where an inherited copy
        // would keep the flock alive after this process closes its own.
        fd = ::open(file.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Polls, because a blocking flock takes no time limit. The lock is tried before the deadline is
// checked, so a wait of zero still makes one attempt. The steady clock keeps a change of the wall
// clock from stretching or cutting the wait.
FileOpResult takeLock(int fd, std::chrono::milliseconds lockWait) {
    const auto deadline = SteadyClock::now() + lockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        // EWOULDBLOCK means another holder has the lock and waiting may help; other errors are
        // reported at once.
        if (errno != EWOULDBLOCK) {
            return failure(FileStage::Lock, lastError());
        }
        if (SteadyClock::now() >= deadline) {
            return failure(FileStage::Lock, std::make_error_code(std::errc::timed_out));
        }
        std::this_thread::sleep_for(os::kLockRetry);
    }
}

// Errors that can mean the kernel or file system lacks the operation, so that a fallback is worth
// trying. EPERM is among them because link() gives it on file systems without hard links.
bool isUnsupported(int e) {
    return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP || e == EPERM;
}

}  // namespace

namespace detail {

// Rename into a name reserved by creating it exclusively: the rename then replaces only the
// empty placeholder that this call made itself.
FileOpResult renameOverPlaceholder(const fs::path& from, const fs::path& to) {
    Fd placeholder(openFile(to, O_WRONLY | O_CREAT | O_EXCL));
    if (!placeholder.valid()) {
        return failure(errno == EEXIST ? FileStage::Exists : FileStage::Rename, lastError());
    }
    // Only the name is needed from here on; nothing was written, so the outcome of closing does
    // not matter.
    placeholder.close();
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // Saved first, since the unlink that frees the reserved name may change errno.
        const std::error_code ec = lastError();
        ::unlink(to.c_str());
        return failure(FileStage::Rename, ec);
    }
    return {};
}

// link() refuses a taken name in the same step that creates the new one, so no separate check can
// go stale. For a moment the file has both names, until the old one is unlinked.
FileOpResult renameByLink(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return failure(FileStage::Exists, lastError());
        }
        // EMLINK means the file has as many links as the file system allows; a rename needs no
        // further link, so the placeholder way can still work.
        if (isUnsupported(errno) || errno == EMLINK) {
            return renameOverPlaceholder(from, to);
        }
        return failure(FileStage::Rename, lastError());
    }
    if (::unlink(from.c_str()) != 0) {
        // Two names for one file would leave the working name in use: the next start-up would
        // take the saved file for an unfinished run's log and keep it a second time, and a
        // line appended there would change the saved file too. Take the new name back.
        const std::error_code ec = lastError();
        ::unlink(to.c_str());
        return failure(FileStage::Rename, ec);
    }
    return {};
}

}  // namespace detail

FileOpResult os::createEmptyFile(const fs::path& file) {
    Fd fd(openFile(file, O_WRONLY | O_CREAT | O_TRUNC));
    if (!fd.valid()) {
        return failure(FileStage::Open, lastError());
    }
    if (!fd.close()) {
        return failure(FileStage::Close, lastError());
    }
    return {};
}

namespace {

/// Writes all of `bytes` in one write() (the loop only continues a write the system cut short).
/// `done` counts what was written; a write that writes nothing is a full disk.
std::error_code writeAll(int fd, std::string_view bytes, std::size_t& done) {
    while (done < bytes.size()) {
        // Goes on where the last write stopped: if 60 of 100 bytes went out, the next call offers
        // 40 from offset 60. Empty input makes no call and succeeds.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? lastError() : std::make_error_code(std::errc::no_space_on_device);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// O_APPEND makes the system put each write at the current end of the file. The order is open,
// lock, measure, write, close: the size has to be read after the lock is granted, or another
// station's line could lie beyond it when a part-written line is cut off.
FileOpResult os::appendToFile(const fs::path& file, std::string_view bytes, bool lock,
                              std::chrono::milliseconds lockWait) {
    Fd fd(openFile(file, O_WRONLY | O_CREAT | O_APPEND));
    if (!fd.valid()) {
        return failure(FileStage::Open, lastError());
    }
    if (lock) {
        if (FileOpResult r = takeLock(fd.get(), lockWait); !r.ok()) {
            return r;
        }
    }
    struct stat before {};
    // The size serves only to undo a partial write, so the append goes ahead without it.
    const bool sized = ::fstat(fd.get(), &before) == 0;
    std::size_t done = 0;
    if (const std::error_code ec = writeAll(fd.get(), bytes, done)) {
        if (sized && done > 0) {
            // Take back a part-written line so that the file never holds a torn line.
            [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), before.st_size);
        }
        return failure(FileStage::Write, ec);
    }
    if (!fd.close()) {
        return failure(FileStage::Close, lastError());
    }
    return {};
}

SharedAppendResult os::appendShared(const fs::path& file, const SharedAppend& request) {
    SharedAppendResult out;
    Fd fd(openFile(file, O_WRONLY | O_CREAT | O_APPEND));
    if (!fd.valid()) {
        out.op = failure(FileStage::Open, lastError());
        return out;
    }
    if (FileOpResult r = takeLock(fd.get(), request.lockWait); !r.ok()) {
        out.op = r;
        return out;
    }
    // Under the lock nobody else appends: the file's end now is where this write goes.
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) {
        out.op = failure(FileStage::Write, lastError());
        return out;
    }
    FileEnd now;
    now.known = true;
    now.device = static_cast<std::uint64_t>(before.st_dev);
    now.inode = static_cast<std::uint64_t>(before.st_ino);
    now.size = static_cast<std::uint64_t>(before.st_size);
    out.prefixed =
        request.lastEnd.known && now != request.lastEnd && !request.prefixWhenMoved.empty();
    std::string bytes;
    if (out.prefixed) {
        bytes.assign(request.prefixWhenMoved);
    }
    bytes.append(request.bytes);
    if (request.beforeWrite) {
        request.beforeWrite(now, out.prefixed);
    }
    std::size_t done = 0;
    std::error_code ec = writeAll(fd.get(), bytes, done);
    // Synced before it is reported written: the keeper notes the line as taken on the strength
    // of this, and a power cut must not take back what it noted.
    if (!ec && ::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
        ec = lastError();
    }
    if (ec) {
        if (done > 0) {
            [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), before.st_size);
        }
        out.op = failure(FileStage::Write, ec);
        out.prefixed = false;
        return out;
    }
    out.end = now;
    out.end.size = now.size + bytes.size();
    if (!fd.close()) {
        out.op = failure(FileStage::Close, lastError());
    }
    return out;
}

FileOpResult os::renameNoReplace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno == EEXIST) {
        return failure(FileStage::Exists, lastError());
    }
    // Only a missing feature leads to the fallback; a real failure, such as a missing source, is
    // reported as it is.
    if (!isUnsupported(errno)) {
        return failure(FileStage::Rename, lastError());
    }
#endif
    return detail::renameByLink(from, to);
}

FileOpResult os::createNewFile(const fs::path& file, std::string_view bytes) {
    Fd fd(openFile(file, O_WRONLY | O_CREAT | O_EXCL));
    if (!fd.valid()) {
        return failure(errno == EEXIST ? FileStage::Exists : FileStage::Open, lastError());
    }
    std::size_t done = 0;
    if (const std::error_code ec = writeAll(fd.get(), bytes, done)) {
        // `ec` already holds the write error, so neither this close nor the unlink can hide it.
        fd.close();
        ::unlink(file.c_str());
        return failure(FileStage::Write, ec);
    }
    if (!fd.close()) {
        return failure(FileStage::Close, lastError());
    }
    return {};
}

std::optional<std::uintmax_t> regularFileSize(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(st.st_size);
}

std::optional<FileEnd> fileIdentity(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    FileEnd at;
    at.known = true;
    at.device = static_cast<std::uint64_t>(st.st_dev);
    at.inode = static_cast<std::uint64_t>(st.st_ino);
    at.size = static_cast<std::uint64_t>(st.st_size);
    return at;
}

// localtime_r fills the caller's own tm, where localtime shares one between threads. A tm_year of
// 124 and tm_mon of 2 give March 2024.
std::optional<LocalDateTime> fileModifiedTime(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    const std::time_t t = st.st_mtime;
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
    return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour,        tm.tm_min,     tm.tm_sec};
}

bool setFileModifiedTime(const fs::path& file, const LocalDateTime& when) {
    std::tm tm{};
    tm.tm_year = when.year - 1900;
    tm.tm_mon = when.month - 1;
    tm.tm_mday = when.day;
    tm.tm_hour = when.hour;
    tm.tm_min = when.minute;
    tm.tm_sec = when.second;
    // -1 lets mktime work out whether summer time applied on that date; a fixed 0 would shift
    // summer times by an hour.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // -1 is also the second before 1970 began in UTC, so that one moment is refused as well.
    if (t == static_cast<std::time_t>(-1)) {
        return false;
    }
    // The first entry is the access time, left as it was; the second sets the modification time to
    // a whole second.
    struct timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

// unlink removes a symbolic link itself, not the file it points to.
FileOpResult os::removeFile(const fs::path& file) {
    if (::unlink(file.c_str()) == 0) {
        return {};
    }
    return failure(FileStage::Remove, lastError());
}

}  // namespace tiltcal::records
