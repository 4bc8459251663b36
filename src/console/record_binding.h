// SPDX-License-Identifier: MIT
#pragma once
// Joins the record files to the window: start-up creates the data log (keeping one a run that
// did not end left behind, and saying so in a message box), every hex reading appends its
// data-log line and, when one was requested, queues its factory-record line; the save and record
// buttons; the End button and the window's close end the run. A file step that fails is shown on
// the message label and the run goes on.
//
// The factory record is written by the record queue's own thread, so that the window never
// waits for another station's lock or a slow share; what that thread finds is brought to the
// window's thread and shown on the message label while lines wait. The run end waits for those
// lines (at most the run end's wait) without holding the window: it repaints, says
// "正在写入出厂记录" with the lines left, ignores clicks, and ends the run when the lines are
// written or the wait is over.
//
// What joins the record files from outside (the station database, the check) hears what
// happened here: each record line as it is queued, the run end's start and its end.

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <functional>

#include "console/calibration_form.h"
#include "console/listeners.h"
#include "protocol/station_clock.h"
#include "records/drive_roots.h"
#include "records/records.h"
#include "records/station_lock.h"

namespace tiltcal::console {

/// A factory-record line the record step has queued: its entry as it goes to F: and to the
/// station database (number, texts, header), the reading it was made from, and the run's state
/// at that step.
struct RecordedLine {
    const records::RecordEntry& entry;
    const Reading& reading;
    const RunState& state;
};

class RecordFilesBinding {
  public:
    /// Install before the window is shown: showing it runs the start-up sequence. With
    /// `station`, no step writes in C: unless this console holds the station's lock (taken when
    /// C: comes back, if it was missing).
    RecordFilesBinding(CalibrationForm& form, const records::DriveRoots& roots, const Clock& clock,
                       records::StationLock* station = nullptr);
    RecordFilesBinding(const RecordFilesBinding&) = delete;
    RecordFilesBinding& operator=(const RecordFilesBinding&) = delete;

    records::RecordFiles& files() { return files_; }

    /// Each record line the factory-record stage queued, told at once within the stage (the
    /// reading's observers hear of the reading after it).
    Listeners<const RecordedLine&> lineRecorded;
    /// The run end begins (the End button, `true`, or the window's close); no line is recorded
    /// from then on.
    Listeners<bool> runEndBegins;
    /// The run has ended (files saved, lines written or put aside), before the program ends or
    /// the window closes; `true`: by the End button.
    Listeners<const RunState&, bool> runEnded;

    /// After runEnded's listeners: the window waits (painting, clicks ignored, at most the run
    /// end's wait) until `settled` says what they started is done (the station database's run
    /// end). One waiter.
    void waitAfterRunEnd(std::function<bool()> settled, Text status) {
        afterRunEnd_ = std::move(settled);
        afterRunEndStatus_ = std::move(status);
    }

  private:
    /// The End button (`endButton`) or the window's close: the run end begins; with record
    /// lines still waiting the window waits for them, otherwise the run ends at once.
    void beginRunEnd(RunState& state, bool endButton);
    /// While the run end waits: the lines left shown; the run ended when all are written or
    /// the wait is over.
    void runEndTick();
    void completeRunEnd();
    /// The program ended or the window closed, once the wait after the run end is over.
    void leaveAfterRunEnd();

    /// The record lines' state on the message label: the failure while lines wait, cleared
    /// (when still shown) once they are written.
    void showRecordQueue(const records::FileResult& result);
    /// While record lines wait: a write to F: that does not come back is told on the message
    /// label (checked by a timer that runs only while lines wait).
    void watchRecordWrite();
    void checkRecordWrite();
    /// A data-log line's outcome on the message label, as each reading's step tells it; left
    /// alone while lines are still on their way to C:. The caller shows the window's state.
    void showDataLogLine(const records::FileResult& logged);
    /// While data-log lines wait: a step C: does not answer is told ("C盘写入受阻", by a timer
    /// that runs only while lines wait), and cleared when the lines come back.
    void watchDataLogWrite();
    void checkDataLogWrite();
    /// The station's lock file was found deleted (and taken again): said on the message label,
    /// where a data-log line that lands does not clear it.
    void showStationNotice();
    /// The lock file is watched, so that its deletion is noticed at once, not at the next step.
    void watchStationLock();

    /// A left-over data log was kept: one message box, after the handler that kept it.
    void presentKeptLog();

    Console& console() { return form_.console(); }
    messages::MessageBoard& board() { return form_.console().messageBoard(); }

    CalibrationForm& form_;
    /// Events the writer thread posts to the window's thread are delivered through this object
    /// and dropped with it; it outlives the writer thread (declared before files_).
    QObject context_;
    records::RecordFiles files_;
    /// The reading whose record step runs now (lineRecorded tells it with the line).
    const Reading* recording_ = nullptr;
    const RunState* recordingState_ = nullptr;
    /// The record lines' failure was posted and not yet cleared (another message may cover it).
    bool queueFailurePosted_ = false;
    records::StationLock* station_ = nullptr;
    QFileSystemWatcher stationWatch_;

    // The run end under way.
    bool runEnding_ = false;
    bool runEndButton_ = false;
    RunState* runEndState_ = nullptr;
    bool writerHeld_ = false;
    Text runEndDate_;
    Text runEndTime_;
    QElapsedTimer runEndClock_;
    std::chrono::milliseconds runEndHeldAt_{0};
    QTimer runEndTimer_;
    std::function<bool()> afterRunEnd_;
    Text afterRunEndStatus_;
    bool waitingAfterRunEnd_ = false;
    bool runEndWaited_ = false;
    records::RunEndResult runEndResult_;
    QTimer recordWriteTimer_;
    QTimer dataLogWriteTimer_;
};

}  // namespace tiltcal::console
