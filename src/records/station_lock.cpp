#include "station_lock.h"

#include <chrono>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tiltcal::records {

namespace fs = std::filesystem;

namespace {

// A console that has just taken the lock writes its id a moment later: a reader that finds the
// file empty looks again a few times before it names no process.
constexpr int kIdReadTries = 10;
constexpr std::chrono::milliseconds kIdReadPause{20};

std::optional<std::int64_t> parseId(const std::string& bytes) {
    std::int64_t id = 0;
    std::size_t digits = 0;
    for (const char c : bytes) {
        if (c < '0' || c > '9' || digits >= 18) {
            break;
        }
        id = id * 10 + (c - '0');
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return id;
}

std::string idBytes() {
    return std::to_string(currentProcessId()) + "\r\n";
}

}  // namespace

#ifdef _WIN32

namespace {

// The lock covers one byte far beyond the end of the file, so that the process id at the start
// of the file stays readable by a second console (a locked range cannot be read through another
// handle on Windows).
constexpr DWORD kLockOffsetHigh = 0x40000000;

std::error_code lastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

std::string readAll(HANDLE h) {
    std::string out;
    LARGE_INTEGER start{};
    SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
    char buffer[64];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0 && out.size() < 256) {
        out.append(buffer, n);
    }
    return out;
}

}  // namespace

std::int64_t currentProcessId() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

StationLock::Result StationLock::acquire(const DriveRoots& roots) {
    if (held_) {
        return last_;
    }
    Result r;
    const auto root = roots.root('C');
    if (!root) {
        r.outcome = Outcome::DriveMissing;
        return last_ = r;
    }
    r.file = *root / kStationLockName;
    // No FILE_SHARE_DELETE: while this console holds the handle, nobody can delete or rename
    // the lock file, so no second console can make a new one beside it.
    HANDLE h = CreateFileW(r.file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        r.outcome = Outcome::Failed;
        r.error = lastError();
        return last_ = r;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD why = GetLastError();
        if (why == ERROR_LOCK_VIOLATION || why == ERROR_IO_PENDING) {
            r.outcome = Outcome::HeldByOther;
            for (int i = 0; i < kIdReadTries && !r.otherProcess; ++i) {
                r.otherProcess = parseId(readAll(h));
                if (!r.otherProcess) {
                    std::this_thread::sleep_for(kIdReadPause);
                }
            }
        } else {
            r.outcome = Outcome::Failed;
            r.error = {static_cast<int>(why), std::system_category()};
        }
        CloseHandle(h);
        return last_ = r;
    }
    const std::string id = idBytes();
    LARGE_INTEGER start{};
    DWORD written = 0;
    if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
        WriteFile(h, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
        FlushFileBuffers(h);
    }
    handle_ = h;
    held_ = true;
    r.outcome = Outcome::Held;
    return last_ = r;
}

StationLock::Check StationLock::verify(const DriveRoots& roots) {
    // The file cannot be deleted while held (no FILE_SHARE_DELETE above).
    return {acquire(roots), false};
}

void StationLock::release() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    held_ = false;
}

#else  // POSIX

namespace {

std::string readAll(int fd) {
    std::string out;
    char buffer[64];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || out.size() >= 256) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace

std::int64_t currentProcessId() {
    return static_cast<std::int64_t>(::getpid());
}

namespace {

int openRetrying(const fs::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int flockRetrying(int fd, int how) {
    int r;
    do {
        r = ::flock(fd, how);
    } while (r != 0 && errno == EINTR);
    return r;
}

// The id of the console holding the station, read from the lock file (when it can be).
std::optional<std::int64_t> holderId(const fs::path& file) {
    const int fd = openRetrying(file, O_RDONLY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::int64_t> id;
    for (int i = 0; i < kIdReadTries && !id; ++i) {
        id = parseId(readAll(fd));
        if (!id) {
            std::this_thread::sleep_for(kIdReadPause);
        }
    }
    ::close(fd);
    return id;
}

}  // namespace

StationLock::Result StationLock::acquire(const DriveRoots& roots) {
    if (held_) {
        return last_;
    }
    Result r;
    const auto root = roots.root('C');
    if (!root) {
        r.outcome = Outcome::DriveMissing;
        return last_ = r;
    }
    r.file = *root / kStationLockName;
    if (dirFd_ < 0) {
        const int dir = openRetrying(*root, O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            if (flockRetrying(dir, LOCK_EX | LOCK_NB) == 0) {
                dirFd_ = dir;
            } else if (errno == EWOULDBLOCK) {
                ::close(dir);
                r.outcome = Outcome::HeldByOther;
                r.otherProcess = holderId(r.file);
                return last_ = r;
            } else {
                ::close(dir);  // a file system without locks on folders: the file's lock alone
            }
        }
    }
    return last_ = lockFile(r);
}

StationLock::Result StationLock::lockFile(Result r) {
    int fd = openRetrying(r.file, O_RDWR | O_CREAT);
    bool writable = true;
    if (fd < 0 && errno == EACCES) {
        // A lock file this user may not write (left by another account): the lock still works
        // on a read-only descriptor, only the process id cannot be written.
        fd = openRetrying(r.file, O_RDONLY);
        writable = false;
    }
    if (fd < 0) {
        r.outcome = Outcome::Failed;
        r.error = {errno, std::generic_category()};
        return r;
    }
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            r.outcome = Outcome::HeldByOther;
            for (int i = 0; i < kIdReadTries && !r.otherProcess; ++i) {
                r.otherProcess = parseId(readAll(fd));
                if (!r.otherProcess) {
                    std::this_thread::sleep_for(kIdReadPause);
                }
            }
        } else {
            r.outcome = Outcome::Failed;
            r.error = {errno, std::generic_category()};
        }
        ::close(fd);
        return r;
    }
    if (writable && ::ftruncate(fd, 0) == 0) {
        const std::string id = idBytes();
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, id.data(), id.size(), 0);
    }
    fd_ = fd;
    held_ = true;
    r.outcome = Outcome::Held;
    return r;
}

StationLock::Check StationLock::verify(const DriveRoots& roots) {
    if (!held_) {
        return {acquire(roots), false};
    }
    if (!roots.root('C')) {
        Result missing;
        missing.outcome = Outcome::DriveMissing;
        return {missing, false};  // the step finds the drive missing; the lock waits for it
    }
    struct stat named {};
    struct stat locked {};
    const bool same = ::stat(last_.file.c_str(), &named) == 0 && ::fstat(fd_, &locked) == 0 &&
                      named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
    if (same) {
        return {last_, false};
    }
    // Deleted or replaced: the lock on the old file guards nothing any more. The folder's lock,
    // still held, keeps a second console out meanwhile.
    ::close(fd_);
    fd_ = -1;
    held_ = false;
    Result r;
    r.file = last_.file;
    last_ = lockFile(r);
    if (!last_.held()) {
        release();  // another console has the new file: the station is not this one's now
    }
    return {last_, true};
}

void StationLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (dirFd_ >= 0) {
        ::close(dirFd_);
        dirFd_ = -1;
    }
    held_ = false;
}

#endif

StationLock::~StationLock() {
    release();
}

}  // namespace tiltcal::records
