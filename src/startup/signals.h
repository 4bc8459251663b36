// SPDX-License-Identifier: MIT
#pragma once
// A logout, a shutdown or a closed terminal ends the console by a signal (SIGTERM, SIGHUP,
// SIGINT). Ended by the signal's default, the run end never runs: the data log stays where it
// is and record lines waiting for F: are neither written nor put aside. So the signal is turned
// into a call on the event loop's thread, and that call closes the window, whose run end is
// bounded as ever. A signal that comes while the run end waits changes nothing; the session's
// own kill after its grace ends the process as before.

#include <QObject>
#include <functional>

namespace tiltcal::startup {

/// From now on SIGTERM, SIGHUP and SIGINT call `end` (once) on `context`'s thread. On Windows
/// it does nothing (a logout there closes the window, which already runs the run end).
void endOnSignals(QObject* context, std::function<void()> end);

}  // namespace tiltcal::startup
