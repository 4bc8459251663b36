// SPDX-License-Identifier: MIT
#pragma once
// One short wait on a connection's socket, the platform's half of PgConnection's waits: poll on
// POSIX (socket_wait_posix.cpp), select on Windows (socket_wait_win.cpp), as libpq itself waits
// there.

namespace tiltcal::line_server {

enum class SocketWait { Ready, TimedOut, Failed };

/// Waits at most `ms` milliseconds for `fd` (PQsocket's) to take a write (`forWrite`) or to have
/// something to read; a failed connect counts as ready, for libpq to tell. Failed: the wait
/// itself failed, with the system's words in `why`.
SocketWait waitOnSocket(int fd, bool forWrite, int ms, const char** why);

}  // namespace tiltcal::line_server
