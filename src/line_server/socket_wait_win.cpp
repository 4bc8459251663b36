// SPDX-License-Identifier: MIT
// select, as libpq itself waits on Windows: WSAPoll does not report a refused connect before
// Windows 10 2004, and mingw-w64 has no poll.h. A failed connect shows in the exception set.
#include "line_server/socket_wait.h"

#include <winsock2.h>

namespace tiltcal::line_server {

SocketWait waitOnSocket(int fd, bool forWrite, int ms, const char** why) {
    const auto s = static_cast<SOCKET>(fd);
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int n =
        ::select(0, forWrite ? nullptr : &wanted, forWrite ? &wanted : nullptr, &failed, &tv);
    if (n > 0)
        return SocketWait::Ready;
    if (n == SOCKET_ERROR) {
        *why = "select failed";
        return SocketWait::Failed;
    }
    return SocketWait::TimedOut;
}

}  // namespace tiltcal::line_server
