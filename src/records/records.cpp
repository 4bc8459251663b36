// SPDX-License-Identifier: MIT
// The steps of a run: the data log in C: and the factory record, each reading's line and the
// buttons' flags; the run end is in run_end.cpp, the texts of lines and names in record_texts.cpp.
#include "records/records.h"

#include <utility>

#include "messages/label_messages.h"
#include "records/code_page.h"
#include "records/free_name.h"
#include "records/step_results.h"

namespace tiltcal::records {

namespace fs = std::filesystem;
using namespace detail;

// Turns accepted readings into lines of two text files: a log in the root of C:, and a record in
// the root of F: that goes through a queue. A step that writes to C: first passes stationGate,
// then resolves the drive root, then does its file operation; a failure at one of these points
// comes back as a FileResult with a text for the operator. Counters, line-number texts and button
// flags live in the caller's RecordsState, which is held by reference like the roots and the
// clock, so all three must outlive this object. Outcomes that arrive after a call has returned are
// fetched with settleDataLog and recordQueueResult.
RecordFiles::RecordFiles(RecordsState& state, const DriveRoots& roots, const Clock& clock)
    : state_(state), roots_(roots), clock_(clock) {}

// An ok result does not prove that C: is there: it is also returned when no lock is set and when
// the drive is missing. Callers therefore still have to test the drive root themselves.
FileResult RecordFiles::stationGate(TextView subject, TextView advice, TextView what) {
    if (station_ == nullptr) {
        return {};
    }
    const StationLock::Check check = station_->verify(roots_);
    const StationLock::Result& r = check.result;
    // The notice is stored apart from the result because a lock that was taken again lets the step
    // go on and return ok. It stays until takeStationNotice collects it; another deletion before
    // then replaces it.
    if (check.retaken) {
        stationNotice_ = failed(FileFailure::StationLockDeleted, r.file, {}, 'C',
                                U"工位锁文件" + inQuotes(displayText(r.file)) + U"被删除",
                                r.held() ? U"本控制台已重新建立它，继续占用这个工位；"
                                           U"请不要删除这个文件，清理C盘或杀毒时请把它除外"
                                         : U"请关闭本控制台",
                                messages::kStationLockDeleted);
    }
    switch (r.outcome) {
        case StationLock::Outcome::Held:
        case StationLock::Outcome::DriveMissing:  // the step itself finds the drive missing
            return {};
        case StationLock::Outcome::HeldByOther: {
            FileResult f = failed(FileFailure::StationBusy, r.file, {}, 'C', subject,
                                  U"本控制台不写C盘；请关闭本控制台，在另一个控制台上工作", what);
            // The process number is optional, so the sentence is added only when the lock check
            // could tell it.
            if (r.otherProcess) {
                f.message += U"另一个控制台的进程号是 " + decimalText(*r.otherProcess) + U"。";
            }
            return f;
        }
        case StationLock::Outcome::Failed:
            return failed(FileFailure::StationLockFailed, r.file, r.error, 'C', subject, advice,
                          what);
    }
    return {};
}

// The change of drive is kept out of prepareDataLog because appendDataLogLine may call that in the
// middle of a run. By then a record step may have made F: current, and appendRecordBlankLine
// depends on that value.
FileResult RecordFiles::createDataLog() {
    state_.currentDrive = 'C';
    return prepareDataLog();
}

// dataLogReady_ is set only at the very end, so a failure at any step leaves it false and the next
// reading goes through the whole sequence again.
FileResult RecordFiles::prepareDataLog() {
    DataLogState& log = state_.dataLog;
    const Text subject = U"数据记录" + inQuotes(log.dataLogName) + U"无法在C盘建立";
    const Text advice = U"读数暂时记不进数据记录；请检查C盘是否存在、是否可写，下一个读数会再试";
    // The gate has to come before the look at the file: the log of another console working on this
    // C: would otherwise pass for a left-over and be renamed under it.
    if (FileResult gate = stationGate(subject, advice, messages::kDataLogNotCreated); !gate.ok()) {
        return gate;
    }
    const auto root = roots_.root('C');
    if (!root) {
        return failed(FileFailure::DriveMissing, {}, {}, 'C', subject, advice,
                      messages::kDataLogNotCreated);
    }
    fs::path file = *root / pathOf(log.dataLogName);
    // A data log with lines in it belongs to a run that did not reach its end (a crash, a kill,
    // a power cut, a failed save): it is kept under a name of its own before the new one starts.
    if (const auto size = regularFileSize(file); size && *size > 0) {
        const Text keepSubject =
            U"上次运行留下的数据记录" + inQuotes(log.dataLogName) + U"无法改名保留";
        const Text keepAdvice =
            U"它仍在原处，没有被清空；本次的读数暂时记不进数据记录，下一个读数会再试；"
            U"请检查C盘是否可写";
        // The name carries the time the left-over was last written, which is close to when that
        // run stopped. The present time stands in only when the file's time cannot be read.
        const Text keptName = unfinishedLogNameOf(fileModifiedTime(file).value_or(clock_.now()));
        // The rename is itself the attempt at each candidate name and does not replace a file, so
        // a name that is already taken leads to the next one.
        const FreeName kept = firstFreeName(
            *root, keptName, [&file](const fs::path& to) { return renameNoReplace(file, to); });
        if (kept.allTaken()) {
            return failed(FileFailure::NoFreeName, std::move(file), {}, 'C', keepSubject,
                          keepAdvice, messages::kDataLogNotCreated);
        }
        if (!kept.ok()) {
            return failed(failureOf(kept.op.stage), std::move(file), kept.op.error, 'C',
                          keepSubject, keepAdvice, messages::kDataLogNotCreated);
        }
        // Path and notice are stored before the new log is created. If that creation then fails,
        // the operator can still be told where the old log went.
        keptLog_ = kept.path;
        keptLogNotice_ = U"上次运行没有正常结束，它留下的数据记录已改名保留为" +
                         inQuotes(kept.name) + U"，位置：" + displayText(*root) +
                         U"。本次运行从一个新的空数据记录开始。";
    }
    const FileOpResult r = createEmptyFile(file);
    if (!r.ok()) {
        return failed(failureOf(r.stage), std::move(file), r.error, 'C', subject, advice,
                      messages::kDataLogNotCreated);
    }
    dataLogReady_ = true;
    return succeeded(std::move(file));
}

// Swapping with a fresh result hands the notice out once; a second call returns ok until
// stationGate stores another.
FileResult RecordFiles::takeStationNotice() {
    FileResult out;
    std::swap(out, stationNotice_);
    return out;
}

FileResult RecordFiles::checkStation() {
    if (station_ == nullptr) {
        return {};
    }
    // The advice can stay empty because stationGate uses it only when the lock file could not be
    // opened or locked; a busy station gets its own wording.
    return stationGate(U"工位锁", U"", messages::kStationBusy);
}

Text RecordFiles::takeKeptLogNotice() {
    Text out;
    out.swap(keptLogNotice_);
    return out;
}

// Without the writer thread the line is written here, and the counter moves only after success, so
// a failed reading leaves its number to the next one. With the thread the line is queued, and the
// counter follows when its outcome is settled.
FileResult RecordFiles::appendDataLogLine(TextView xText, TextView yText, TextView dateText,
                                          TextView timeText) {
    if (dataLogStopped_) {
        return {};  // the run has ended: the data log is saved or deleted already
    }
    DataLogState& log = state_.dataLog;
    // Runs for every reading: the texts of a failure are made only when there is one.
    const auto fail = [this](FileFailure failure, fs::path file, std::error_code ec) {
        return dataLogLineFailed(failure, std::move(file), ec);
    };
    // stationGate tests for a missing lock too; testing it here avoids building the message texts
    // for each reading when there is none. A log that is not ready skips this block because
    // prepareDataLog passes the gate itself.
    if (dataLogReady_ && station_ != nullptr) {
        // The station's lock is looked at before every line (a deleted lock file is taken
        // again first); prepareDataLog does the same.
        if (FileResult gate =
                stationGate(U"数据记录" + inQuotes(log.dataLogName) + U"写入失败",
                            U"这个读数没有记进数据记录", messages::kDataLogNotWritten);
            !gate.ok()) {
            return gate;
        }
    }
    if (!dataLogReady_) {
        // Start-up could not make the data log (C: missing, the station's lock not taken):
        // make it now, keeping a left-over one, before the first line goes in.
        if (FileResult ready = prepareDataLog(); !ready.ok()) {
            return ready;
        }
    }
    const auto root = roots_.root('C');
    if (!root) {
        return fail(FileFailure::DriveMissing, {}, {});
    }
    fs::path file = *root / pathOf(log.dataLogName);
    // Checked before lineBytes, since the line cannot be encoded without the code page.
    if (!codePage936Available()) {
        return fail(FileFailure::CannotEncode, std::move(file), {});
    }
    std::string bytes = lineBytes(dataLogLineText(log.logLineNo, xText, yText, dateText, timeText));
    if (dataLogThreaded_) {
        // A step that C: has not answered for a while holds the lines behind it: this one
        // waits in its turn, and the window does not wait for it.
        const auto under = dataLog_.writeUnderWay(std::chrono::steady_clock::now());
        // With no step under way, or one that has run for 10 ms, the new line is worth waiting
        // for. One that has already run for 40 ms is past the 30 ms limit, so the call returns
        // without waiting.
        const bool answering = !under || under->elapsed < kDataLogLineWait;
        const std::uint64_t id = dataLog_.push(file, std::move(bytes), log.logCounter);
        if (id == 0 || !answering || !dataLog_.waitDone(id, kDataLogLineWait, kDataLogLineMost)) {
            return succeeded(std::move(file));  // on its way; settleDataLog() tells its outcome
        }
        return settleDataLog();
    }
    const FileOpResult r = appendToFile(file, bytes, false);
    if (!r.ok()) {
        return fail(failureOf(r.stage), std::move(file), r.error);
    }
    advance(log.logCounter);
    // The text is always derived from the counter, never the reverse: 1234567 is cut to its first
    // six digits, 123456, while the counter keeps the full value.
    log.logLineNo = fixedText(decimalText(log.logCounter), kLineNoWidth);
    return succeeded(std::move(file));
}

// Shared by the direct write and by settledLine, so that a failed line reads the same to the
// operator whichever thread wrote it.
FileResult RecordFiles::dataLogLineFailed(FileFailure failure, fs::path file,
                                          std::error_code ec) const {
    return failed(failure, std::move(file), ec, 'C',
                  U"数据记录" + inQuotes(state_.dataLog.dataLogName) + U"写入失败",
                  U"这个读数没有记进数据记录；请检查C盘是否存在、是否可写",
                  messages::kDataLogNotWritten);
}

FileResult RecordFiles::settledLine(const DataLogQueue::Outcome& outcome, std::int64_t counter) {
    DataLogState& log = state_.dataLog;
    // The counter is taken over before the outcome is examined: this line may have failed while
    // earlier ones taken with it were written, and their numbers are used up.
    if (log.logCounter != counter) {
        log.logCounter = counter;
        log.logLineNo = fixedText(decimalText(counter), kLineNoWidth);
    }
    if (!outcome.op.ok()) {
        return dataLogLineFailed(failureOf(outcome.op.stage), outcome.file, outcome.op.error);
    }
    return succeeded(outcome.file);
}

FileResult RecordFiles::settleDataLog() {
    DataLogQueue::Taken taken = dataLog_.takeOutcomes();
    if (taken.outcomes.empty()) {
        return {};
    }
    // Only the last outcome is reported, while the counter covers the whole batch. With a failure
    // followed by a success, the result is ok.
    return settledLine(taken.outcomes.back(), taken.counter);
}

FileResult RecordFiles::dataLogWriteStuck(std::chrono::steady_clock::time_point now) const {
    const auto under = dataLog_.writeUnderWay(now);
    // No step under way, or one still within the grace period, counts as normal; lines queued
    // behind it do not matter for this test.
    if (!under || under->elapsed < DataLogQueue::kWriteGrace) {
        return {};
    }
    // The cast drops the fraction, so a wait of 12.9 seconds is shown as 12.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(under->elapsed).count();
    const Text subject = U"数据记录" + inQuotes(state_.dataLog.dataLogName) + U"写入受阻，已等了" +
                         decimalText(static_cast<long long>(seconds)) + U"秒";
    const Text advice = decimalText(static_cast<long long>(dataLog_.waiting())) +
                        U"个读数在等待写进数据记录，C盘恢复后按顺序自动写入；"
                        U"请检查C盘，或是否有别的程序占着这个文件";
    return failed(FileFailure::NoAnswer, under->file, {}, 'C', subject, advice,
                  messages::kDataLogWriteStuck);
}

void RecordFiles::saveButtonClicked() {
    state_.dataLog.keepDataLog = true;
}

// The keepDataLog flag decides between renaming and deleting. When either fails the log stays
// where it is, and if it has lines in it, prepareDataLog keeps it under another name at the next
// start.
FileResult RecordFiles::finishDataLog(TextView dateText, TextView timeText) {
    DataLogState& log = state_.dataLog;
    // Set before anything can fail because the save messages quote it; a successful save replaces
    // it with the name actually used.
    log.finalLogName = finalLogNameOf(dateText, timeText);
    const auto root = roots_.root('C');
    if (log.keepDataLog) {
        const Text subject =
            U"数据记录" + inQuotes(log.dataLogName) + U"未能保存为" + inQuotes(log.finalLogName);
        const Text advice = U"数据记录仍在原处，下次启动程序时会改名保留";
        if (FileResult gate = stationGate(subject, advice, messages::kDataLogNotSaved);
            !gate.ok()) {
            return gate;
        }
        if (!root) {
            return failed(FileFailure::DriveMissing, {}, {}, 'C', subject, advice,
                          messages::kDataLogNotSaved);
        }
        fs::path from = *root / pathOf(log.dataLogName);
        // The same no-replace search as for a left-over log: if the dated name is taken, the next
        // candidate ends in " (2).txt".
        const FreeName saved = firstFreeName(*root, log.finalLogName, [&from](const fs::path& to) {
            return renameNoReplace(from, to);
        });
        if (saved.allTaken()) {
            return failed(FileFailure::NoFreeName, std::move(from), {}, 'C', subject, advice,
                          messages::kDataLogNotSaved);
        }
        if (!saved.ok()) {
            return failed(failureOf(saved.op.stage), std::move(from), saved.op.error, 'C', subject,
                          advice, messages::kDataLogNotSaved);
        }
        log.finalLogName = saved.name;
        return succeeded(saved.path);
    }
    const Text subject = U"数据记录" + inQuotes(log.dataLogName) + U"无法删除";
    const Text advice = U"下次启动程序时它会改名保留";
    if (FileResult gate = stationGate(subject, advice, messages::kDataLogNotDeleted); !gate.ok()) {
        return gate;
    }
    if (!root) {
        return failed(FileFailure::DriveMissing, {}, {}, 'C', subject, advice,
                      messages::kDataLogNotDeleted);
    }
    fs::path file = *root / pathOf(log.dataLogName);
    const FileOpResult r = removeFile(file);
    if (!r.ok()) {
        return failed(failureOf(r.stage), std::move(file), r.error, 'C', subject, advice,
                      messages::kDataLogNotDeleted);
    }
    return succeeded(std::move(file));
}

void RecordFiles::recordButtonClicked() {
    state_.factoryRecord.recordRequested = true;
}

// The caller must have checked recordRequested, as it is not tested here. The date and time texts
// are written back to the caller, so what it holds afterwards matches the queued line.
FileResult RecordFiles::appendFactoryRecord(TextView xText, TextView yText, Text& dateText,
                                            Text& timeText, std::uint16_t serialNumber) {
    FactoryRecordState& record = state_.factoryRecord;

    // The line carries the date and time of the record step itself, taken from one reading of
    // the clock so that the two cannot straddle a minute or midnight.
    const LocalDateTime now = clock_.now();
    timeText = shortTimeText(now);
    dateText = shortDateText(now);

    // F: is the current drive for the rest of the run: the run's block is there, even while its
    // lines wait for a share that is not mounted.
    state_.currentDrive = 'F';

    record.recordLineNo = fixedText(decimalText(record.recordCounter), kLineNoWidth);
    record.recordXText = fixedText(xText, 8);
    record.recordYText = fixedText(yText, 8);

    // This test comes before the header flag, the request and the counter are touched. A step that
    // fails here can be repeated with the same line number and with the header still pending.
    if (!codePage936Available()) {
        const auto root = roots_.root('F');
        return failed(FileFailure::CannotEncode,
                      root ? *root / pathOf(record.factoryRecordName) : fs::path(), {}, 'F',
                      U"出厂记录" + inQuotes(record.factoryRecordName) + U"写入失败",
                      U"这个读数没有记进出厂记录，记录请求仍然有效", messages::kRecordNotWritten);
    }

    RecordEntry entry;
    entry.drive = 'F';
    entry.fileName = record.factoryRecordName;
    // The first queued line of the run fixes the serial text: a serial number of 0 gives "无", and
    // a later reading with another number does not change the header. That number still goes into
    // the entry's facts.
    if (record.serialHeaderPending) {
        record.serialText = serialTextOf(serialNumber);
        record.serialHeaderPending = false;
        entry.writesHeader = true;
    }
    // The run's header is the same for every line of the run: made and encoded once.
    if (header_.text.empty() || header_.serialText != record.serialText) {
        header_.serialText = record.serialText;
        header_.text = serialHeaderText(record.serialText);
        header_.bytes = lineBytes(header_.text);
    }
    // Entries that do not write the header carry it as well, so that lines which never reach F:
    // can be put aside together with their header.
    entry.headerText = header_.text;
    entry.headerBytes = header_.bytes;
    entry.lineText = recordLineText(record.recordLineNo, record.recordXText, record.recordYText,
                                    dateText, timeText);
    entry.lineBytes = lineBytes(entry.lineText);
    // Filled before the counter advances, so the facts hold the number printed on this line and
    // not the next one.
    entry.facts = {record.recordCounter, dateText,     timeText, record.recordXText,
                   record.recordYText,   serialNumber, {}};
    // The request ends once the line is handed to the queue, not once it is on the drive. The
    // queue does the retrying, so the operator need not press the button again.
    record.recordRequested = false;
    advance(record.recordCounter);
    if (lineQueued_) {
        // Has to run before the push, which moves the entry away and leaves nothing reliable to
        // report.
        lineQueued_(entry);
    }
    queue_.push(std::move(entry));

    // Without a writer thread the write happens here, and the caller may be held for up to
    // lockWait_ by another station's lock.
    if (!queue_.writerRunning()) {
        queue_.writeWaiting(lockWait_);
    }
    // While the last attempt worked there is nothing to tell: no lock taken for it, so that the
    // step does not wait on the keeper that the push has just woken.
    if (queue_.writerRunning() && !queue_.lastAttemptFailed()) {
        return {};
    }
    return recordQueueResult();
}

FileResult RecordFiles::recordQueueResult() const {
    // One status is read and used throughout, so the waiting count and the last attempt belong
    // together. An old failure no longer counts once nothing waits.
    const RecordQueue::Status status = queue_.status();
    const RecordWriteAttempt& last = status.last;
    if (status.waiting == 0 || last.ok()) {
        FileResult ok;
        ok.path = last.file;
        return ok;
    }
    const FactoryRecordState& record = state_.factoryRecord;
    const Text subject = U"出厂记录" + inQuotes(record.factoryRecordName) + U"暂时写不进去";
    const Text advice = decimalText(static_cast<long long>(status.waiting)) +
                        U"行记录在等待，能写时会按顺序自动写入，不必再按“记录文件”；"
                        U"请检查F盘是否接好、是否可写";
    // A missing drive is reported separately because there is then no file path or system error to
    // pass on.
    if (last.driveMissing) {
        return failed(FileFailure::DriveMissing, {}, {}, last.drive, subject, advice,
                      messages::kRecordNotWritten);
    }
    return failed(failureOf(last.op.stage), last.file, last.op.error, last.drive, subject, advice,
                  messages::kRecordNotWritten);
}

FileResult RecordFiles::recordWriteStuck(std::chrono::steady_clock::time_point now) const {
    const auto under = queue_.writeUnderWay(now);
    if (!under || under->elapsed < RecordQueue::kWriteGrace) {
        return {};
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(under->elapsed).count();
    const Text subject = U"出厂记录" + inQuotes(state_.factoryRecord.factoryRecordName) +
                         U"写入受阻，已等了" + decimalText(static_cast<long long>(seconds)) + U"秒";
    Text advice = decimalText(static_cast<long long>(queue_.linesWaiting())) + U"行记录在等待";
    // The promise that the lines are stored is made only when an outbox is set; without one they
    // wait in the queue alone.
    advice += outbox_ != nullptr ? Text(U"，都已存入记录库，不会丢失") : Text();
    advice += U"；共享盘恢复后按顺序自动写入，不必再按“记录文件”；请检查F盘（网络共享）是否有响应";
    return failed(FileFailure::NoAnswer, under->file, {}, 'F', subject, advice,
                  messages::kRecordWriteStuck);
}

// The target follows currentDrive: F: once a record step has run, otherwise still C:, where the
// line goes into a file of the same name.
FileResult RecordFiles::appendRecordBlankLine() {
    const FactoryRecordState& record = state_.factoryRecord;
    const char drive = state_.currentDrive;
    const Text subject =
        U"出厂记录" + inQuotes(record.factoryRecordName) + U"的结束空行无法写到" + driveName(drive);
    const Text advice = U"本次的记录行不受影响";
    // The station lock covers only C:, so a write to F: skips the gate and relies on the file lock
    // taken during the append.
    if (drive == 'C') {
        if (FileResult gate = stationGate(subject, advice, messages::kRecordNotWritten);
            !gate.ok()) {
            return gate;
        }
    }
    const auto root = roots_.root(drive);
    if (!root) {
        return failed(FileFailure::DriveMissing, {}, {}, drive, subject, advice,
                      messages::kRecordNotWritten);
    }
    fs::path file = *root / pathOf(record.factoryRecordName);
    // Only a line end is written, so no code page check is needed. The wait for the lock is on the
    // caller's thread, up to lockWait_.
    const FileOpResult r = appendToFile(file, kLineEnd, true, lockWait_);
    if (!r.ok()) {
        return failed(failureOf(r.stage), std::move(file), r.error, drive, subject, advice,
                      messages::kRecordNotWritten);
    }
    return succeeded(std::move(file));
}

}  // namespace tiltcal::records
