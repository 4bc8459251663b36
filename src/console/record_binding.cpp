#include "console/record_binding.h"

#include <QMetaObject>
#include <QTimer>

namespace tiltcal::console {

RecordFilesBinding::RecordFilesBinding(CalibrationForm& form, const records::DriveRoots& roots,
                                       const Clock& clock, records::StationLock* station)
    : form_(form), files_(form.console().runState().records, roots, clock) {
    Console& console = form.console();
    ConsoleHooks& hooks = console.hooks;
    files_.setStationLock(station);
    files_.startRecordWriter([this] {
        // On the writer thread: the window's thread shows the state when it next runs events.
        QMetaObject::invokeMethod(
            &context_, [this] { showRecordQueue(files_.recordQueueResult()); },
            Qt::QueuedConnection);
    });

    // Start-up: C: becomes the current drive and the data log is created empty there. The file
    // is opened and closed in one step, so there is nothing left to close at step 13.
    hooks.startUpChangeDirectory = [](RunState& state) { state.records.currentDrive = 'C'; };
    hooks.startUpOpenDataLog = [this, &console](RunState&) {
        console.showFileResult(files_.createDataLog());
        presentKeptLog();
    };
    hooks.startUpCloseDataLog = {};

    hooks.appendDataLogLine = [this, &console](RunState& state, const AngleTexts& angles) {
        const records::FileResult logged = files_.appendDataLogLine(
            angles.x, angles.y, state.poller.dateText, state.poller.timeText);
        if (logged.ok() && !shownQueueMessage_.empty()) {
            // A line that landed must not clear the message of record lines still waiting.
            showRecordQueue(files_.recordQueueResult());
        } else {
            console.showFileResult(logged);
        }
        presentKeptLog();  // when start-up found no C: and this line made the data log
    };
    hooks.appendFactoryRecord = [this](RunState& state, const AngleTexts& angles) {
        showRecordQueue(files_.appendFactoryRecord(angles.x, angles.y, state.poller.dateText,
                                                   state.poller.timeText, state.serialNumber));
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

void RecordFilesBinding::showRecordQueue(const records::FileResult& result) {
    Console& console = form_.console();
    if (!result.ok()) {
        console.showFileResult(result);
        shownQueueMessage_ = result.message;
    } else if (!shownQueueMessage_.empty()) {
        // Only the queue's own message is cleared: another file message stays.
        if (console.messageToolTip() == shownQueueMessage_) {
            console.showFileResult(result);
        }
        shownQueueMessage_.clear();
    }
    if (console.takeChanged()) {
        form_.showState();
    }
}

void RecordFilesBinding::presentKeptLog() {
    Text notice = files_.takeKeptLogNotice();
    if (notice.empty()) {
        return;
    }
    // Not inside the start-up sequence or a poller tick: a modal box runs an event loop of its
    // own, and the handler that kept the log should end first.
    QTimer::singleShot(0, &context_,
                       [this, notice = std::move(notice)] { form_.showRunEndMessage(notice); });
}

}  // namespace tiltcal::console
