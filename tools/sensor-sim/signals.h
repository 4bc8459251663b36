// SPDX-License-Identifier: MIT
#pragma once
// SIGINT, SIGTERM and SIGHUP end the simulator. Their handler only notes the signal and writes
// a byte to a pipe, so that the main loop's poll wakes up for it.

#include "delivery.h"

namespace tiltcal::sim {

/// Installs the handlers and ignores SIGPIPE. Returns the read end of the wake-up pipe (to
/// poll for POLLIN), or -1 when the pipe cannot be made (errno tells why).
int installSignalHandlers();

/// Empties the wake-up pipe.
void drainWakePipe(int fd);

/// The signal caught, 0 while none.
int caughtSignal();

/// "SIGTERM", ...
const char* signalName(int sig);

/// Sleeps until `t` on the monotonic clock, or until a signal comes.
void sleepUntil(Nanos t);

}  // namespace tiltcal::sim
