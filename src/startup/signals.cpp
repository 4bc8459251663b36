// SPDX-License-Identifier: MIT
#include "startup/signals.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#endif

namespace tiltcal::startup {

#ifndef _WIN32
namespace {

// Carries a signal from its handler to the Qt event loop through a pipe. The handler writes one
// byte, the notifier on the read end wakes the loop, and the slot there runs the callback. This
// global holds the write end because a handler is passed no context.
int wakeWrite = -1;

// Async-signal-safe: one byte into the pipe, errno kept.
extern "C" void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    errno = saved;
}

}  // namespace

void endOnSignals(QObject* context, std::function<void()> end) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return;  // the signals keep their defaults
    }
    // Non-blocking, so that a full pipe cannot stall the handler and the drain loop stops once the
    // pipe is empty.
    for (const int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wakeWrite = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [fd = fds[0], end = std::move(end), done = false]() mutable {
                         char buffer[16];
                         while (::read(fd, buffer, sizeof buffer) > 0) {
                         }
                         if (!done) {
                             // Set before the call: if end() runs an event loop, a further signal
                             // can re-enter this slot.
                             done = true;
                             end();
                         }
                     });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        ::sigaction(signal, &action, nullptr);
    }
}
#else
void endOnSignals(QObject*, std::function<void()>) {}
#endif

}  // namespace tiltcal::startup
