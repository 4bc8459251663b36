// SPDX-License-Identifier: MIT
#pragma once
// The bus scan from the command line, without a display: for an engineer on a remote shell.
// `tiltcal --scan-port N [--rates LIST] [--addresses A-B]` opens port N, scans, prints each
// sensor found as one line on stdout and the outcome on stderr.

#include <QString>
#include <cstdio>
#include <functional>
#include <optional>

#include "protocol/station_clock.h"
#include "scan/bus_scan.h"
#include "serial/serial_port.h"

namespace tiltcal::scan {

/// Exit statuses of the command-line scan.
inline constexpr int kExitFound = 0;
inline constexpr int kExitNoneFound = 1;
inline constexpr int kExitUsage = 2;
/// The port could not be opened, or was lost before anything was found.
inline constexpr int kExitPortFailed = 3;

/// What the command line asked for; an option not given is empty.
struct ScanRequest {
    std::optional<QString> port;
    std::optional<QString> rates;
    std::optional<QString> addresses;
};

/// Runs a started `scan` to its end in an event loop of its own: the port's arrivals are the
/// scan's meanwhile (its arrival handler is set, and taken off again at the end), a timer wakes
/// it at its deadlines. `afterStep` runs after each step. Needs a QCoreApplication.
void runScanToEnd(BusScan& scan, serial::SerialPort& port, const Clock& clock,
                  const std::function<void()>& afterStep = {});

/// Runs the scan on `port` (closed; it is opened and closed again here). Needs a
/// QCoreApplication: the port's arrivals and the scan's timer run in an event loop of its own.
/// Returns the exit status.
int runCommandLineScan(serial::SerialPort& port, const Clock& clock, const ScanRequest& request,
                       std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace tiltcal::scan
