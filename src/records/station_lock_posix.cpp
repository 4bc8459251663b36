// SPDX-License-Identifier: MIT
// The station's lock on POSIX: flock on the lock file and on C:'s folder, checked by inode.
#include "station_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace tiltcal::records {

namespace fs = std::filesystem;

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
    for (int i = 0; i < detail::kIdReadTries && !id; ++i) {
        id = detail::parseId(readAll(fd));
        if (!id) {
            std::this_thread::sleep_for(detail::kIdReadPause);
        }
    }
    ::close(fd);
    return id;
}

}  // namespace

StationLock::Result StationLock::take(Result r, const fs::path& root) {
    if (dirFd_ < 0 && folderLock_) {
        const int dir = openRetrying(root, O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            if (flockRetrying(dir, LOCK_EX | LOCK_NB) == 0) {
                dirFd_ = dir;
            } else if (errno == EWOULDBLOCK) {
                ::close(dir);
                r.outcome = Outcome::HeldByOther;
                r.otherProcess = holderId(r.file);
                return r;
            } else {
                ::close(dir);  // a file system without locks on folders: the file's lock alone
            }
        }
    }
    return lockFile(r);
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
            for (int i = 0; i < detail::kIdReadTries && !r.otherProcess; ++i) {
                r.otherProcess = detail::parseId(readAll(fd));
                if (!r.otherProcess) {
                    std::this_thread::sleep_for(detail::kIdReadPause);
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
        const std::string id = detail::idBytes();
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

}  // namespace tiltcal::records
