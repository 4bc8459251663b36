// SPDX-License-Identifier: MIT
#include "line_server/socket_wait.h"

#include <poll.h>

#include <cerrno>

namespace tiltcal::line_server {

// Makes a single poll call and turns its count into Ready, TimedOut or Failed, setting `why` only
// for Failed.
SocketWait waitOnSocket(int fd, bool forWrite, int ms, const char** why) {
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0)
        return SocketWait::Ready;
    // A wait interrupted by a signal reads as TimedOut, possibly before `ms` has passed.
    if (n < 0 && errno != EINTR) {
        *why = "poll failed";
        return SocketWait::Failed;
    }
    return SocketWait::TimedOut;
}

}  // namespace tiltcal::line_server
