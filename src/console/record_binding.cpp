#include "console/record_binding.h"

namespace tiltcal::console {

RecordFilesBinding::RecordFilesBinding(CalibrationForm& form, const records::DriveRoots& roots,
                                       const Clock& clock)
    : files_(form.console().runState().records, roots, clock) {
    Console& console = form.console();
    ConsoleHooks& hooks = console.hooks;

    // Start-up: C: becomes the current drive and the data log is created empty there. The file
    // is opened and closed in one step, so there is nothing left to close at step 13.
    hooks.startUpChangeDirectory = [](RunState& state) { state.records.currentDrive = 'C'; };
    hooks.startUpOpenDataLog = [this, &console](RunState&) {
        console.showFileResult(files_.createDataLog());
    };
    hooks.startUpCloseDataLog = {};

    hooks.appendDataLogLine = [this, &console](RunState& state, const AngleTexts& angles) {
        console.showFileResult(files_.appendDataLogLine(angles.x, angles.y, state.poller.dateText,
                                                        state.poller.timeText));
    };
    hooks.appendFactoryRecord = [this, &console](RunState& state, const AngleTexts& angles) {
        console.showFileResult(files_.appendFactoryRecord(
            angles.x, angles.y, state.poller.dateText, state.poller.timeText, state.serialNumber));
    };

    hooks.keepDataLogClicked = [this](RunState&) { files_.saveButtonClicked(); };
    hooks.recordFileClicked = [this](RunState&) { files_.recordButtonClicked(); };

    hooks.endClicked = [this, &form](RunState& state) {
        const records::RunEndResult result =
            files_.endButtonRunEnd(state.poller.dateText, state.poller.timeText);
        form.endRun(result.messageBox);
    };
    hooks.windowClosed = [this, &form](RunState& state) {
        const records::RunEndResult result =
            files_.windowCloseRunEnd(state.poller.dateText, state.poller.timeText);
        form.showRunEndMessage(result.messageBox);
    };
}

}  // namespace tiltcal::console
