// SPDX-License-Identifier: MIT
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tiltcal::sim {

namespace {

// Carries a termination signal from the handler to the main loop and offers a sleep that such a
// signal cuts short. The handler records the signal in gSignal and then writes to a pipe whose
// read end installSignalHandlers() returns for polling. gWakeWrite has to be set before the
// handlers are installed, since they write to it.
volatile sig_atomic_t gSignal = 0;
int gWakeWrite = -1;

void onSignal(int sig) {
    gSignal = sig;
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const ssize_t r = ::write(gWakeWrite, &c, 1);
    // The interrupted code may be about to test errno, which the write can change.
    errno = saved;
}

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace

int installSignalHandlers() {
    int wake[2];
    if (pipe(wake) != 0) {
        return -1;
    }
    // A blocking read end would hang drainWakePipe() once empty; a blocking write end could stall
    // the handler when full.
    setNonBlocking(wake[0]);
    setNonBlocking(wake[1]);
    gWakeWrite = wake[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return wake[0];
}

void drainWakePipe(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

int caughtSignal() {
    return gSignal;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

void sleepUntil(Nanos t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(t.count() % 1'000'000'000);
    // The deadline is absolute, so resuming after an interruption does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        if (gSignal != 0) {
            return;
        }
    }
}

}  // namespace tiltcal::sim
