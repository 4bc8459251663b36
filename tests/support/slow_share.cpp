// SPDX-License-Identifier: MIT
// A share that answers slowly, for the whole-program tests: preloaded into the built console
// (LD_PRELOAD), it holds each write() and fsync() on a file under the folder
// TILTCAL_TEST_SLOW_SHARE for TILTCAL_TEST_SLOW_MS milliseconds (default 300) before passing it
// on, as a share over a congested line does. Every other descriptor goes straight through.
//
// A share that does not answer at all: with TILTCAL_TEST_HANG_FILE set, each stat() and open()
// of that file (the factory record) waits, as on a hung SMB/NFS mount, until the file named by
// TILTCAL_TEST_HANG_UNTIL exists (the test touches it to let the share answer again). Both are
// read at every call, so a test may set them after the program started (its own process).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Slow {
    std::string folder;
    useconds_t pause = 300000;
    Slow() {
        if (const char* f = std::getenv("TILTCAL_TEST_SLOW_SHARE")) {
            folder = f;
            if (!folder.empty() && folder.back() != '/') {
                folder += '/';
            }
        }
        if (const char* ms = std::getenv("TILTCAL_TEST_SLOW_MS")) {
            pause = static_cast<useconds_t>(std::atol(ms)) * 1000;
        }
    }
    bool under(int fd) const {
        if (folder.empty()) {
            return false;
        }
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target);
        return n > 0 && static_cast<std::size_t>(n) >= folder.size() &&
               std::memcmp(target, folder.data(), folder.size()) == 0;
    }
};

const Slow& slow() {
    static const Slow s;
    return s;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t n) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (slow().under(fd)) {
        ::usleep(slow().pause);
    }
    return next(fd, bytes, n);
}

extern "C" int fsync(int fd) {
    static const auto next = real<int (*)(int)>("fsync");
    if (slow().under(fd)) {
        ::usleep(slow().pause);
    }
    return next(fd);
}

namespace {

// "a//b/" and "a/b" are the same file here.
std::string plain(const char* path) {
    std::string out;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += *p;
    }
    return out;
}

void holdIfHung(const char* path) {
    const char* hung = std::getenv("TILTCAL_TEST_HANG_FILE");
    const char* until = std::getenv("TILTCAL_TEST_HANG_UNTIL");
    if (path == nullptr || hung == nullptr || until == nullptr || *hung == '\0' ||
        plain(path) != plain(hung)) {
        return;
    }
    while (::access(until, F_OK) != 0) {
        ::usleep(10000);
    }
}

mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* st) {
    static const auto next = real<int (*)(const char*, struct stat*)>("stat");
    holdIfHung(path);
    return next(path, st);
}

extern "C" int stat64(const char* path, struct stat64* st) {
    static const auto next = real<int (*)(const char*, struct stat64*)>("stat64");
    holdIfHung(path);
    return next(path, st);
}

using OpenCall = int (*)(const char*, int, ...);

namespace {
int openHeld(OpenCall next, const char* path, int flags, va_list args) {
    const mode_t mode = modeOf(flags, args);
    holdIfHung(path);
    return next(path, flags, mode);
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static const auto next = real<OpenCall>("open");
    va_list args;
    va_start(args, flags);
    const int fd = openHeld(next, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    static const auto next = real<OpenCall>("open64");
    va_list args;
    va_start(args, flags);
    const int fd = openHeld(next, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" FILE* fopen(const char* path, const char* how) {
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen");
    holdIfHung(path);
    return next(path, how);
}

extern "C" FILE* fopen64(const char* path, const char* how) {
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
    holdIfHung(path);
    return next(path, how);
}
