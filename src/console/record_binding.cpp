// SPDX-License-Identifier: MIT
#include "console/record_binding.h"

#include <QMetaObject>
#include <QTimer>

#include "console/log.h"

namespace tiltcal::console {

RecordFilesBinding::RecordFilesBinding(CalibrationForm& form, const records::DriveRoots& roots,
                                       const Clock& clock, records::StationLock* station)
    : form_(form), files_(form.console().runState().records, roots, clock), station_(station) {
    Console& console = form.console();
    ConsoleHooks& hooks = console.hooks;
    sendFileLogToCategory();
    files_.setStationLock(station);
    files_.setLineQueued([this](const records::RecordEntry& entry) {
        if (recording_ != nullptr && recordingState_ != nullptr) {
            lineRecorded(RecordedLine{entry, *recording_, *recordingState_});
        }
    });
    files_.startRecordWriter([this] {
        // On the writer thread: the window's thread shows the state when it next runs events.
        QMetaObject::invokeMethod(
            &context_,
            [this] {
                showRecordQueue(files_.recordQueueResult());
                watchRecordWrite();
            },
            Qt::QueuedConnection);
    });

    // Start-up: C: becomes the current drive and the data log is created empty there. The file
    // is opened and closed in one step, so there is nothing left to close at the end of
    // start-up.
    hooks.startUpChangeDirectory = [](RunState& state) { state.records.currentDrive = 'C'; };
    hooks.startUpOpenDataLog = [this, &console](RunState&) {
        console.showFileResult(messages::poster::kDataLog, files_.createDataLog());
        showStationNotice();
        watchStationLock();
        presentKeptLog();
    };

    // The data log's lines go to C: on a thread of their own; a line that comes back after its
    // reading's handler has returned (C: slow or not answering) is told from here.
    files_.startDataLogWriter([this] {
        QMetaObject::invokeMethod(
            &context_,
            [this] {
                showDataLogLine(files_.settleDataLog());
                watchDataLogWrite();
                if (form_.console().takeChanged()) {
                    form_.showState();
                }
            },
            Qt::QueuedConnection);
    });

    hooks.appendDataLogLine = [this](RunState&, const Reading& reading) {
        showDataLogLine(files_.appendDataLogLine(reading.xText, reading.yText, reading.dateText,
                                                 reading.timeText));
        watchDataLogWrite();
        showStationNotice();
        watchStationLock();
        presentKeptLog();  // when start-up found no C: and this line made the data log
    };
    hooks.appendFactoryRecord = [this, &console](RunState& state, const Reading& reading) {
        if (runEnding_) {
            return;  // the run is ending: a request still waiting is dropped
        }
        // The record step reads the clock itself and leaves its texts as the run's, which the
        // run end then names the saved data log with.
        serial::ClockTexts& texts = console.clockTexts();
        recording_ = &reading;
        recordingState_ = &state;
        const records::FileResult queued = files_.appendFactoryRecord(
            reading.xText, reading.yText, texts.dateText, texts.timeText, state.serialNumber);
        recording_ = nullptr;
        recordingState_ = nullptr;
        showRecordQueue(queued);
        watchRecordWrite();
    };

    hooks.keepDataLogClicked = [this](RunState&) { files_.saveButtonClicked(); };
    hooks.recordFileClicked = [this](RunState&) { files_.recordButtonClicked(); };

    hooks.endClicked = [this](RunState& state) { beginRunEnd(state, true); };
    hooks.windowClosed = [this](RunState& state) { beginRunEnd(state, false); };

    QObject::connect(&stationWatch_, &QFileSystemWatcher::fileChanged, &context_,
                     [this](const QString&) {
                         files_.checkStation();
                         showStationNotice();
                         watchStationLock();
                     });

    dataLogWriteTimer_.setSingleShot(true);
    QObject::connect(&dataLogWriteTimer_, &QTimer::timeout, &context_,
                     [this] { checkDataLogWrite(); });

    recordWriteTimer_.setSingleShot(true);
    QObject::connect(&recordWriteTimer_, &QTimer::timeout, &context_,
                     [this] { checkRecordWrite(); });

    runEndTimer_.setInterval(std::chrono::milliseconds(20));
    QObject::connect(&runEndTimer_, &QTimer::timeout, &context_, [this] { runEndTick(); });
}

void RecordFilesBinding::beginRunEnd(RunState& state, bool endButton) {
    if (runEnding_) {
        return;
    }
    runEnding_ = true;
    runEndButton_ = endButton;
    runEndState_ = &state;
    runEndDate_ = form_.console().clockTexts().dateText;
    runEndTime_ = form_.console().clockTexts().timeText;
    runEndBegins(endButton);
    files_.beginRunEnd(endButton);
    qCDebug(lcConsole) << "run end begins:" << (endButton ? "End button" : "window closed") << ","
                       << files_.runEndEntriesWaiting() << "record entries waiting";
    // A line on a drive that answers lands within a few milliseconds: such a run end stays in
    // this handler, well within what the eye takes for a stall.
    constexpr std::chrono::milliseconds kAtOnce{30};
    if (files_.waitRunEndEntries(kAtOnce)) {
        completeRunEnd();
        return;
    }
    runEndClock_.start();
    runEndTick();
    runEndTimer_.start();
}

void RecordFilesBinding::runEndTick() {
    const std::chrono::milliseconds waited(runEndClock_.elapsed());
    if (waitingAfterRunEnd_) {
        if (afterRunEnd_() || waited >= files_.runEndWait()) {
            leaveAfterRunEnd();
        } else {
            form_.showRunEndWait(afterRunEndStatus_);
        }
        return;
    }
    if (files_.runEndEntriesWaiting() == 0) {
        completeRunEnd();
        return;
    }
    if (!writerHeld_ && waited >= files_.runEndWait()) {
        // The wait is over: no new write starts; one under way gets a moment to come back.
        files_.holdRecordWriter();
        writerHeld_ = true;
        runEndHeldAt_ = waited;
    }
    if (writerHeld_ && (!files_.recordWriteUnderWay() ||
                        waited >= runEndHeldAt_ + records::RecordQueue::kWriteGrace)) {
        completeRunEnd();
        return;
    }
    const std::size_t lines = files_.recordLinesWaiting();
    const std::size_t logLines = files_.dataLogLinesWaiting();
    if (lines == 0 && logLines > 0) {
        form_.showRunEndWait(U"正在写入数据记录，还有" +
                             decimalText(static_cast<long long>(logLines)) + U"行");
        return;
    }
    form_.showRunEndWait(lines > 0 ? U"正在写入出厂记录，还有" +
                                         decimalText(static_cast<long long>(lines)) + U"行"
                                   : Text(U"正在写入出厂记录"));
}

void RecordFilesBinding::completeRunEnd() {
    runEndTimer_.stop();
    runEndWaited_ = form_.runEndWaiting();
    runEndResult_ = files_.completeRunEnd(runEndDate_, runEndTime_);
    const records::RunEndResult& result = runEndResult_;
    qCDebug(lcConsole) << "run end done: data log" << (result.dataLog.ok() ? "ok" : "failed")
                       << "after" << result.finishAttempts << "attempts," << result.unwrittenLines
                       << "record lines unwritten";
    if (runEndState_ != nullptr) {
        runEnded(*runEndState_, runEndButton_);
    }
    // What the observer started (the database's run end) gets the same bounded wait as the
    // record lines, the window alive; it is mostly done at once.
    if (afterRunEnd_ && !afterRunEnd_()) {
        waitingAfterRunEnd_ = true;
        runEndWaited_ = true;
        runEndClock_.start();
        runEndTick();
        runEndTimer_.start();
        return;
    }
    leaveAfterRunEnd();
}

void RecordFilesBinding::leaveAfterRunEnd() {
    runEndTimer_.stop();
    waitingAfterRunEnd_ = false;
    const records::RunEndResult& result = runEndResult_;
    if (runEndButton_) {
        form_.showRunEndWait({});
        form_.endRun(result.messageBox);
        return;
    }
    form_.showRunEndWait({});
    form_.showRunEndMessage(result.messageBox);
    if (runEndWaited_) {
        form_.closeAfterRunEnd();  // the close the operator asked for, put off until now
    }
}

void RecordFilesBinding::watchRecordWrite() {
    if (files_.recordLinesWaiting() > 0 && !recordWriteTimer_.isActive()) {
        // A write that answers is back well before this; one that is not is told then, and the
        // tool tip's figures are kept fresh while it lasts.
        recordWriteTimer_.start(records::RecordQueue::kWriteGrace);
    }
}

void RecordFilesBinding::checkRecordWrite() {
    if (!runEnding_) {
        showRecordQueue(files_.recordQueueResult());
    }
    watchRecordWrite();
}

void RecordFilesBinding::showDataLogLine(const records::FileResult& logged) {
    if (logged.ok() && files_.dataLogLinesWaiting() > 0) {
        // Lines still on their way: the label stays as it is until they come back (the cue of a
        // C: that does not answer is the watch's).
        return;
    }
    // A failure shows; a line that landed clears the data log's own message (a failure, or the
    // cue of a C: that did not answer).
    console().showFileResult(messages::poster::kDataLog, logged);
    if (!logged.ok()) {
        return;
    }
    if (board().shows(messages::poster::kStation)) {
        // The operator is to see that the lock file was deleted: a line that landed keeps it.
        return;
    }
    if (queueFailurePosted_) {
        // Record lines still waiting: their message comes back with every line that lands.
        showRecordQueue(files_.recordQueueResult());
    }
}

void RecordFilesBinding::watchDataLogWrite() {
    if (files_.dataLogLinesWaiting() > 0 && !dataLogWriteTimer_.isActive()) {
        // A line on a C: that answers is back long before this; the cue's figures are kept
        // fresh while one is not.
        dataLogWriteTimer_.start(records::DataLogQueue::kWriteGrace);
    }
}

void RecordFilesBinding::checkDataLogWrite() {
    const records::FileResult stuck = files_.dataLogWriteStuck(std::chrono::steady_clock::now());
    if (!stuck.ok() && !runEnding_) {
        Console& console = form_.console();
        console.showFileResult(messages::poster::kDataLog, stuck);
        if (console.takeChanged()) {
            form_.showState();
        }
    }
    watchDataLogWrite();
}

void RecordFilesBinding::showRecordQueue(const records::FileResult& queued) {
    Console& console = form_.console();
    // A write under way that does not come back says more than the last attempt's outcome.
    const records::FileResult stuck = files_.recordWriteStuck(std::chrono::steady_clock::now());
    const records::FileResult& result = stuck.ok() ? queued : stuck;
    if (!result.ok()) {
        console.showFileResult(messages::poster::kRecordQueue, result);
        queueFailurePosted_ = true;
    } else if (queueFailurePosted_) {
        // Only the queue's own message is cleared: another file message stays.
        console.showFileResult(messages::poster::kRecordQueue, result);
        queueFailurePosted_ = false;
    }
    if (console.takeChanged()) {
        form_.showState();
    }
}

void RecordFilesBinding::showStationNotice() {
    const records::FileResult notice = files_.takeStationNotice();
    if (notice.ok()) {
        return;
    }
    Console& console = form_.console();
    console.showFileResult(messages::poster::kStation, notice);
    if (console.takeChanged()) {
        form_.showState();
    }
}

void RecordFilesBinding::watchStationLock() {
    if (station_ == nullptr || !station_->held() || station_->last().file.empty()) {
        return;
    }
    const QString file = QString::fromStdString(station_->last().file.u8string());
    if (!stationWatch_.files().contains(file)) {
        stationWatch_.addPath(file);
    }
}

void RecordFilesBinding::presentKeptLog() {
    Text notice = files_.takeKeptLogNotice();
    if (notice.empty()) {
        return;
    }
    // Not inside the start-up sequence or the handling of a reading: a modal box runs an event loop
    // of its own, and the handler that kept the log should end first.
    QTimer::singleShot(0, &context_,
                       [this, notice = std::move(notice)] { form_.showRunEndMessage(notice); });
}

}  // namespace tiltcal::console
