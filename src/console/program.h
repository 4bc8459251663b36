// SPDX-License-Identifier: MIT
#pragma once
// The running console as the program puts it together: the window over a serial port and a
// clock, with the record files joined to it on the station's drives. app/main.cpp builds one
// over the real port, the system clock and the environment's drive roots; the whole-program test
// builds the same over the real port with a fixed clock and temporary drives.
//
// One console per station: building a ConsoleProgram first takes the station's lock in the root
// of C: (records/station_lock.h), before anything touches a file. When another console holds
// it, start() shows a message box naming that console and the program ends without changing any
// file. When C: is missing the console starts all the same and takes the lock as soon as C: is
// back, before it writes there.

#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "protocol/station_clock.h"
#include "records/drive_roots.h"
#include "records/records.h"
#include "records/station_lock.h"
#include "serial/serial_port.h"

namespace tiltcal::console {

class ConsoleProgram {
  public:
    /// Everything is joined and the station's lock tried; start() shows the window.
    ConsoleProgram(serial::SerialPort& port, const Clock& clock, const records::DriveRoots& drives)
        : claim_(station_.acquire(drives)),
          form_(port, clock),
          records_(form_, drives, clock, &station_) {}
    ConsoleProgram(const ConsoleProgram&) = delete;
    ConsoleProgram& operator=(const ConsoleProgram&) = delete;

    /// Another console holds this station: this one must not run.
    bool anotherConsoleRunning() const {
        return claim_.outcome == records::StationLock::Outcome::HeldByOther;
    }
    /// The message box text of anotherConsoleRunning().
    Text anotherConsoleMessage() const { return records::stationBusyMessage(claim_); }

    /// Shows the window, which runs the start-up sequence; or, when another console holds the
    /// station, shows anotherConsoleMessage() in a message box, leaves the window unshown (no
    /// file is touched) and returns false: the program then ends.
    bool start() {
        if (anotherConsoleRunning()) {
            form_.showRunEndMessage(anotherConsoleMessage());
            return false;
        }
        form_.show();
        return true;
    }

    CalibrationForm& form() { return form_; }
    RecordFilesBinding& records() { return records_; }

  private:
    // Declared first: the lock is taken before the window exists and let go after the record
    // files' last step.
    records::StationLock station_;
    records::StationLock::Result claim_;
    CalibrationForm form_;
    RecordFilesBinding records_;
};

}  // namespace tiltcal::console
