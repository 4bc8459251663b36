// SPDX-License-Identifier: MIT
// A share that answers slowly, for the whole-program tests: preloaded into the built console
// (LD_PRELOAD), it holds each write() and fsync() on a file under the folder
// TILTCAL_TEST_SLOW_SHARE for TILTCAL_TEST_SLOW_MS milliseconds (default 300) before passing it
// on, as a share over a congested line does. Every other descriptor goes straight through.
#include <dlfcn.h>
#include <unistd.h>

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
