// SPDX-License-Identifier: MIT
#pragma once
// The record files of a run: the data log in the root of drive C: and the factory record in the
// root of drive F:, and what happens to both when the run ends.
//
// The window owns the state (RecordsState, inside its run state) and one RecordFiles that works
// on it. The window passes texts in and shows what comes back: every file step returns a
// FileResult, and a failed one carries a message for Label22 that names the file and says what to
// do. Nothing here ends the program, shows anything or links Qt.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "protocol/station_clock.h"
#include "protocol/text.h"
#include "records/data_log_queue.h"
#include "records/drive_roots.h"
#include "records/file_ops.h"
#include "records/record_queue.h"
#include "records/station_lock.h"

namespace tiltcal::records {

/// The data log's working name.
inline constexpr char32_t kDataLogName[] = U"倾角数据记录.txt";
/// The factory record's name: full-width parentheses around 0.1, one blank, ASCII parentheses
/// around 31XR.
inline constexpr char32_t kFactoryRecordName[] = U"倾角（0.1） 出厂记录(31XR).txt";

/// Width of the line-number texts of both record files.
inline constexpr std::size_t kLineNoWidth = 6;

/// The data log's fields of the run state, with their start-up values.
struct DataLogState {
    Text dataLogName = kDataLogName;
    /// Name the data log was saved under at run end; empty until then. When the dated name was
    /// taken, the free name actually used ("... (2).txt").
    Text finalLogName;
    /// Number of the next data line. 64-bit: it never wraps in a run.
    std::int64_t logCounter = 1;
    /// Decimal text of logCounter, exactly 6 characters (first six digits when longer).
    Text logLineNo = fixedText(U"1", kLineNoWidth);
    /// Set by the save button; nothing sets it back.
    bool keepDataLog = false;
};

/// The factory record's fields of the run state, with their start-up values.
struct FactoryRecordState {
    Text factoryRecordName = kFactoryRecordName;
    /// A record line is wanted; cleared only by a record step that reached the file.
    bool recordRequested = false;
    /// Number of the next record line of this run. 64-bit: it never wraps in a run.
    std::int64_t recordCounter = 1;
    Text recordLineNo;  ///< 6 characters, set before each record line
    Text recordXText;   ///< 8 characters, set before each record line
    Text recordYText;   ///< 8 characters, set before each record line
    /// The run's header line ("序列号：...") is still to be written.
    bool serialHeaderPending = true;
    /// The text after "序列号：" of the header line written in this run.
    Text serialText;
};

/// Everything the record files keep of a run. `currentDrive` is the run's current directory
/// (the root of that drive): 'C' from start-up, 'F' from the first record step on.
struct RecordsState {
    char currentDrive = 'C';
    DataLogState dataLog;
    FactoryRecordState factoryRecord;
};

/// What went wrong in a record-file step, in the operator's terms.
enum class FileFailure {
    None,
    DriveMissing,        ///< the drive's root directory is not there
    CannotOpen,          ///< the file could not be created or opened
    Locked,              ///< another station held the shared file too long
    CannotWrite,         ///< writing failed (disk full, removed, ...)
    CannotClose,         ///< closing failed; the data may not have reached the disk
    CannotRename,        ///< saving the data log under its dated name failed
    NoFreeName,          ///< every candidate name for the saved data log is taken
    CannotDelete,        ///< deleting the data log failed (for example it is missing)
    CannotEncode,        ///< the system has no code page 936 conversion (POSIX: iconv's CP936)
    StationBusy,         ///< another console holds this station's C: (its lock file)
    StationLockFailed,   ///< the station's lock file in C: could not be opened or locked
    StationLockDeleted,  ///< the station's lock file was deleted under this console (retaken)
    NoAnswer,            ///< a write to the drive did not return within the run end's wait
};

struct FileResult {
    FileFailure failure = FileFailure::None;
    /// The file the step addressed: after a save, the saved file. Empty when the drive is missing.
    std::filesystem::path path;
    /// The system's reason, when it gave one.
    std::error_code error;
    /// Empty on success. On failure a Chinese text for Label22 that names the file and the drive
    /// and says what to do.
    Text message;
    /// Empty on success. On failure a short text that fits the small message label (Label22),
    /// such as "F盘不存在" or "数据记录未写入" (messages/label_messages.h); `message` is the whole
    /// story.
    Text brief;

    bool ok() const { return failure == FileFailure::None; }
};

/// Outcome of a run-end path. The window shows `messageBox` (when not empty) in a message box and
/// then ends the program; the run end otherwise shows nothing.
struct RunEndResult {
    /// The empty line of the End button path; ok (and empty path) on the window-closing path.
    FileResult blankLine;
    /// The last outcome of finishDataLog.
    FileResult dataLog;
    /// How many times finishDataLog ran (1, or 2 when the End button's guard retried it).
    int finishAttempts = 0;
    /// Record lines that could not reach the factory record by the end of the run (with their
    /// header): how many, and the file in C: they were put into instead (ok when there were
    /// none; a failure when that file could not be written either).
    std::size_t unwrittenLines = 0;
    /// Of those, the lines of a write a hung share still held when the run end stopped waiting:
    /// they may yet reach the factory record; the put-aside file marks them.
    std::size_t lateLines = 0;
    FileResult unwrittenRecord;
    /// Readings whose data-log line C: had not taken when the run end stopped waiting (C: did
    /// not answer): they are not in the data log, and messageBox says so.
    std::size_t unloggedReadings = 0;
    /// Not empty when the operator asked to keep the data log and it could not be saved (says so
    /// and where the data log still is), or when record lines could not be written (says where
    /// they are, or lists them when they could be put nowhere).
    Text messageBox;
};

/// How long a run end waits for record lines still on their way to the factory record (and for
/// data-log lines still on their way to C:).
inline constexpr std::chrono::milliseconds kRunEndRecordWait{5000};

/// How long the caller's thread waits for a data-log line handed to the data log's writer: a C:
/// that answers has taken it well within this, so that the step returns the line's own outcome.
/// `kDataLogLineWait` bounds the file step's own time (C: not answering), `kDataLogLineMost` the
/// whole wait (a busy system slow to run the writer).
inline constexpr std::chrono::milliseconds kDataLogLineWait{30};
inline constexpr std::chrono::milliseconds kDataLogLineMost{90};

/// A data line without its line end: logLineNo "X轴：" x "  " "Y轴：" y, blanks up to the next
/// multiple of 14 characters (none when the first part ends on one), "  " date " " time.
Text dataLogLineText(TextView logLineNo, TextView xText, TextView yText, TextView dateText,
                     TextView timeText);

/// A record line without its line end: recordLineNo "X轴：  " recordXText "  " "Y轴：  "
/// recordYText "  " date "  " time (the fixed texts as stored).
Text recordLineText(TextView recordLineNo, TextView recordXText, TextView recordYText,
                    TextView dateText, TextView timeText);

/// "序列号：" + serialText.
Text serialHeaderText(TextView serialText);

/// "无" for 0, otherwise the decimal text.
Text serialTextOf(std::uint16_t serialNumber);

/// "倾角数据记录 <date> <first two of time>.<last two of time>.txt"; a time text shorter than
/// two characters is taken whole in both places.
Text finalLogNameOf(TextView dateText, TextView timeText);

/// "倾角数据记录 未结束 yyyy-M-d HH.mm.ss.txt": the name a data log left by a run that did not
/// end is kept under, from the time it was last written.
Text unfinishedLogNameOf(const LocalDateTime& modified);

/// "出厂记录未写入 yyyy-M-d HH.mm.ss.txt": the file in C: that takes the record lines that could
/// not be written to the factory record by the end of a run.
Text unwrittenRecordNameOf(const LocalDateTime& when);

/// The message box of a console that finds its station held by another console.
Text stationBusyMessage(const StationLock::Result& held);

/// The n-th candidate for a saved data log: n = 1 is `name` itself, n >= 2 is
/// "<name without .txt> (n).txt".
Text numberedLogName(TextView name, int n);

/// The record-file operations of one run, working on a RecordsState that the caller owns.
/// Everything runs on the caller's thread; each file step opens, writes once and closes.
class RecordFiles {
  public:
    RecordFiles(RecordsState& state, const DriveRoots& roots, const Clock& clock);

    RecordsState& state() { return state_; }
    const RecordsState& state() const { return state_; }

    /// How long an append to the factory record waits for another station's lock (on the
    /// caller's thread: without a record writer, and for a blank line written to C:).
    void setLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }
    /// How long a run end waits for record lines still waiting (kRunEndRecordWait).
    void setRunEndWait(std::chrono::milliseconds wait) { runEndWait_ = wait; }

    /// The station's lock: every step that writes in C: first makes sure this console holds it
    /// (taking it when C: has come back), and writes nothing in C: while another console does.
    /// Without one (tests of single steps) C: is used unguarded.
    void setStationLock(StationLock* lock) { station_ = lock; }
    /// Once, after a step found the station's lock file deleted or replaced (and took it again,
    /// or found another console on it): the notice for the message label; ok otherwise.
    FileResult takeStationNotice();
    /// Checks the station's lock now (as every step in C: does first); a lock file found
    /// deleted is then in takeStationNotice().
    FileResult checkStation();

    /// Where record lines are kept before F: is tried (the station database); set before the
    /// first record step. nullptr: none.
    void setOutbox(RecordOutbox* outbox) {
        outbox_ = outbox;
        queue_.setOutbox(outbox);
    }
    /// `queued` is told of each line a record step queues, as it goes into the queue (on the
    /// step's thread, the request already cleared and the counter advanced): whoever joins a
    /// record line to something else hears which line it was rather than guessing it from the
    /// counters. Empty: nobody.
    void setLineQueued(std::function<void(const RecordEntry&)> queued) {
        lineQueued_ = std::move(queued);
    }
    /// Start-up: record lines an earlier process left on their way (from the outbox), put with
    /// their headers into a new unwrittenRecordNameOf(now) in C: as a run end does. The text of
    /// the one message box that says so; empty when there were none.
    Text putAsideEarlier(const std::vector<RecordEntry>& lines);

    /// From now on the factory record is written by a thread of the record queue's own:
    /// the record step only queues its lines. `changed` runs on that thread when the queue's
    /// state changes (see RecordQueue::startWriter); recordQueueResult() then tells it.
    void startRecordWriter(std::function<void()> changed) {
        queue_.startWriter(std::move(changed));
    }
    /// The record lines' state for the message label: ok while nothing waits or the last
    /// attempt succeeded; otherwise the last failure, saying how many lines wait.
    FileResult recordQueueResult() const;
    std::size_t recordLinesWaiting() const { return queue_.linesWaiting(); }
    /// Not ok while a write to the factory record has been under way longer than a write takes
    /// when the share answers (RecordQueue::kWriteGrace by `now`): the share hangs in open() or
    /// write(). The message names the file and the lines waiting; they are kept meanwhile.
    FileResult recordWriteStuck(std::chrono::steady_clock::time_point now) const;

    // --- Data log ---------------------------------------------------------------------------

    /// Start-up: makes C: the current drive and creates the data log empty in its root. A data
    /// log left there with something in it (a run that did not end) is first kept under
    /// unfinishedLogNameOf(its modification time), " (2)", " (3)" ... when taken, never
    /// replacing a file; when it cannot be kept it stays as it is and no new one is made (the
    /// next reading tries again). An empty one is reused.
    FileResult createDataLog();
    /// Once, after a step kept a left-over data log: the text of a message box that says so,
    /// with its name and folder; empty otherwise.
    Text takeKeptLogNotice();
    /// The path of the data log kept at start-up, empty when none was.
    const std::filesystem::path& keptLog() const { return keptLog_; }

    /// One data line for an accepted reading, in the root of C: whatever the current drive.
    /// When start-up could not make the data log, this does that first. On success logCounter and
    /// logLineNo move on; on failure they stay (the reading is not in the data log, and the message
    /// says so).
    ///
    /// With the data log's writer started, the file step runs on that thread: the line is handed
    /// over and waited for up to kDataLogLineWait (not at all while a step C: does not answer is
    /// under way); the result is then the line's own. When it has not come back the result is ok
    /// and dataLogLinesWaiting() is not 0: the line waits in order, its outcome is told later by
    /// settleDataLog(), and dataLogWriteStuck() says when C: does not answer.
    FileResult appendDataLogLine(TextView xText, TextView yText, TextView dateText,
                                 TextView timeText);

    /// From now on the data log's lines are written by a thread of their own (DataLogQueue).
    /// `outcome` runs on that thread when a line nobody waited for has come back; the caller
    /// then calls settleDataLog() on its own thread.
    void startDataLogWriter(std::function<void()> outcome) {
        dataLog_.start(std::move(outcome));
        dataLogThreaded_ = true;
    }
    /// The outcomes of lines that came back after appendDataLogLine returned, taken in order:
    /// logCounter and logLineNo follow them; the result is the last one's (ok when none came).
    FileResult settleDataLog();
    std::size_t dataLogLinesWaiting() const { return dataLog_.waiting(); }
    /// Not ok while a data-log line's step has been under way longer than a step takes when C:
    /// answers (DataLogQueue::kWriteGrace by `now`): "C盘写入受阻", the message naming the data
    /// log's path and the readings waiting.
    FileResult dataLogWriteStuck(std::chrono::steady_clock::time_point now) const;
    /// The data log's file step (tests).
    void setDataLogStep(DataLogQueue::FileStep step) { dataLog_.setFileStep(std::move(step)); }

    /// The save button (WJ_baocun): keep the data log at run end.
    void saveButtonClicked();

    /// Run end: sets finalLogName from the texts, then renames the data log to it (keepDataLog)
    /// or deletes it. A saved data log never replaces a file: when the dated name is taken the
    /// first free "<name> (2).txt", "(3)", ... is used and stored in finalLogName.
    FileResult finishDataLog(TextView dateText, TextView timeText);

    // --- Factory record ---------------------------------------------------------------------

    /// The record button (Command2): the next accepted reading is also recorded.
    void recordButtonClicked();

    /// The record step for an accepted reading; called after appendDataLogLine and only while
    /// recordRequested is true. Refreshes timeText and dateText from the clock, makes F: the
    /// current drive (the run's block is in F: from now on), and queues the run's header (when
    /// still pending) with the record line, made from this reading, for the factory record in
    /// F:'s root; serialText is set, serialHeaderPending and recordRequested cleared and
    /// recordCounter advanced. Without a record writer the queue is then written at once (one
    /// locked write, waiting up to the lock wait); with one, nothing here waits. The result is
    /// recordQueueResult(): a line that could not be written yet waits and is written, in order,
    /// before any later one. Only a system without code page 936 fails the step itself (the
    /// request then stays).
    FileResult appendFactoryRecord(TextView xText, TextView yText, Text& dateText, Text& timeText,
                                   std::uint16_t serialNumber);

    /// An empty line (CR LF) appended, under the lock, to the factory record in the root of the
    /// current drive.
    FileResult appendRecordBlankLine();

    // --- Run end ----------------------------------------------------------------------------

    /// The End button (jieshu): the record lines still waiting get up to the run-end wait, then
    /// the empty line after them, then the data log saved or deleted; the first failure of these
    /// steps runs finishDataLog (once more) and then no further failure is retried. Record lines
    /// still not written go with their header to unwrittenRecordNameOf(now) in C:. The caller
    /// ends the program after showing messageBox, if any.
    RunEndResult endButtonRunEnd(TextView dateText, TextView timeText);

    /// Closing the window: the record lines as above but no empty line, then the data log saved
    /// or deleted, once.
    RunEndResult windowCloseRunEnd(TextView dateText, TextView timeText);

    /// The same run ends in two halves, for a caller whose thread must keep running while the
    /// record lines are waited for (the window): beginRunEnd queues the End button's blank line
    /// behind the lines still waiting; the caller waits as long as it likes, up to
    /// runEndWait(), watching runEndEntriesWaiting() (0: all written); completeRunEnd stops the
    /// writer at once, whatever it is doing, and does the rest as above. The two calls above
    /// are beginRunEnd, a blocking wait and completeRunEnd.
    void beginRunEnd(bool endButton);
    /// The record entries and the data-log lines still on their way.
    std::size_t runEndEntriesWaiting() const { return queue_.waiting() + dataLog_.waiting(); }
    /// Waits up to `wait` on the caller's thread for them; true when all are written.
    bool waitRunEndEntries(std::chrono::milliseconds wait);
    /// When the wait is over: no new write starts (to F: or C:); one under way may still come
    /// back (within RecordQueue::kWriteGrace unless the drive hangs) before completeRunEnd.
    void holdRecordWriter() {
        queue_.hold();
        dataLog_.hold();
    }
    bool recordWriteUnderWay() const { return queue_.writeUnderWay() || dataLog_.writeUnderWay(); }
    std::chrono::milliseconds runEndWait() const { return runEndWait_; }
    RunEndResult completeRunEnd(TextView dateText, TextView timeText);

  private:
    RunEndResult finishRun(TextView dateText, TextView timeText, bool endButton);
    /// Waits up to `wait` until no data-log step is under way.
    void waitDataLogStep(std::chrono::milliseconds wait);
    /// The data log made ready in C: (left-over kept, new one empty); createDataLog's work
    /// without the change of drive.
    FileResult prepareDataLog();
    /// Not ok when C: may not be written by this console now (another console holds the
    /// station, or its lock cannot be taken); the failure then speaks of `subject`.
    FileResult stationGate(TextView subject, TextView advice, TextView what);
    /// Puts `lines` (record lines that could not be written, with their header) into a new
    /// file in C:.
    /// `late`: lines a hung write may still deliver, marked as such in the file.
    FileResult putAsideUnwritten(const std::vector<RecordEntry>& lines,
                                 const std::vector<RecordEntry>& late = {});
    /// The failure of a data-log line's step, as the step tells it.
    FileResult dataLogLineFailed(FileFailure failure, std::filesystem::path file,
                                 std::error_code ec) const;
    /// The result of one line that came back; logCounter and logLineNo set to `counter`.
    FileResult settledLine(const DataLogQueue::Outcome& outcome, std::int64_t counter);

    RecordsState& state_;
    const DriveRoots& roots_;
    const Clock& clock_;
    std::chrono::milliseconds lockWait_ = kDefaultLockWait;
    std::chrono::milliseconds runEndWait_ = kRunEndRecordWait;
    StationLock* station_ = nullptr;
    RecordOutbox* outbox_ = nullptr;
    std::function<void(const RecordEntry&)> lineQueued_;
    /// The run's header line as the last record step made it, and its bytes.
    struct Header {
        Text serialText;
        Text text;
        std::string bytes;
    } header_;
    bool dataLogReady_ = false;
    /// The data log's writer was started: once the run end has stopped it, no line goes to C:.
    bool dataLogThreaded_ = false;
    bool dataLogStopped_ = false;
    bool runEndBegun_ = false;
    bool runEndButton_ = false;
    bool blankThroughQueue_ = false;
    std::filesystem::path keptLog_;
    Text keptLogNotice_;
    FileResult stationNotice_;
    RecordQueue queue_{roots_};
    DataLogQueue dataLog_;
};

}  // namespace tiltcal::records
