#pragma once
// Joins the record files to the window: start-up creates the data log, every hex reading
// appends its data-log line and, when one was requested, its factory-record line; the save and
// record buttons; the End button and the window's close end the run. A file step that fails is
// shown on the message label and the run goes on.

#include "console/calibration_form.h"
#include "protocol/clock.h"
#include "records/drive_roots.h"
#include "records/records.h"

namespace tiltcal::console {

class RecordFilesBinding {
  public:
    /// Install before the window is shown: showing it runs the start-up sequence.
    RecordFilesBinding(CalibrationForm& form, const records::DriveRoots& roots, const Clock& clock);
    RecordFilesBinding(const RecordFilesBinding&) = delete;
    RecordFilesBinding& operator=(const RecordFilesBinding&) = delete;

    records::RecordFiles& files() { return files_; }

  private:
    records::RecordFiles files_;
};

}  // namespace tiltcal::console
