#pragma once
// The running console as the program puts it together: the window over a serial port and a
// clock, with the record files joined to it on the station's drives. app/main.cpp builds one
// over the real port, the system clock and the environment's drive roots; the whole-program test
// builds the same over the real port with a fixed clock and temporary drives.

#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "protocol/clock.h"
#include "records/drive_roots.h"
#include "serial/serial_port.h"

namespace tiltcal::console {

class ConsoleProgram {
  public:
    /// Everything is joined; showing form() runs the start-up sequence.
    ConsoleProgram(serial::SerialPort& port, const Clock& clock, const records::DriveRoots& drives)
        : form_(port, clock), records_(form_, drives, clock) {}
    ConsoleProgram(const ConsoleProgram&) = delete;
    ConsoleProgram& operator=(const ConsoleProgram&) = delete;

    CalibrationForm& form() { return form_; }
    RecordFilesBinding& records() { return records_; }

  private:
    CalibrationForm form_;
    RecordFilesBinding records_;
};

}  // namespace tiltcal::console
