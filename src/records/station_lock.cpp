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
    int fd;
    do {
        fd = ::open(r.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    bool writable = true;
    if (fd < 0 && errno == EACCES) {
        // A lock file this user may not write (left by another account): the lock still works
        // on a read-only descriptor, only the process id cannot be written.
        do {
            fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        writable = false;
    }
    if (fd < 0) {
        r.outcome = Outcome::Failed;
        r.error = {errno, std::generic_category()};
        return last_ = r;
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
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
        return last_ = r;
    }
    if (writable && ::ftruncate(fd, 0) == 0) {
        const std::string id = idBytes();
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, id.data(), id.size(), 0);
    }
    fd_ = fd;
    held_ = true;
    r.outcome = Outcome::Held;
    return last_ = r;
}

void StationLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    held_ = false;
}

#endif

StationLock::~StationLock() {
    release();
}

}  // namespace tiltcal::records
