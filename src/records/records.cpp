/*
 * Carries the readings of a run into two text files, a data log on C: and a factory record on F:,
 * and closes both at run end. Data log lines are appended directly, once a left-over log has been
 * renamed and an empty one made. Factory lines are turned into finished bytes and pushed into a
 * queue, so a locked or missing drive delays them without losing their order. Run end drains that
 * queue first, puts what is left into a file on C:, and then renames or deletes the data log.
 * Counters, names, request flags and the current drive live in the shared state, and failures come
 * back as results with a text for the operator.
 */
#include "records.h"

#include <limits>

#include "messages/label_messages.h"
#include "records/code_page.h"

namespace tiltcal::records {

namespace fs = std::filesystem;

namespace {

// Ends each encoded line, and by itself forms the blank line that closes a run.
constexpr char kLineEnd[] = "\r\n";
constexpr std::size_t kPrintZone = 14;
// Candidates tried for a saved data log before giving up: "(2)" to "(9999)".
constexpr int kMaxLogNames = 9999;

// The caller checks codePage936Available() before it comes here, because this function has no way
// to report that the conversion is missing.
std::string lineBytes(TextView line) {
    std::string bytes = toCodePage936(line);
    bytes += kLineEnd;
    return bytes;
}

// Stops at the largest value, since signed overflow is undefined behaviour. Lines after that would
// repeat the number instead of wrapping to a negative one.
void advance(std::int64_t& counter) {
    if (counter < std::numeric_limits<std::int64_t>::max()) {
        ++counter;
    }
}

Text driveName(char drive) {
    Text out(1, static_cast<char32_t>(driveLetter(drive)));
    out += U"盘";
    return out;
}

// The system's reason in the operator's words.
Text systemReason(const std::error_code& ec) {
    // An empty text tells withReason() to leave out the brackets altogether.
    if (!ec) {
        return {};
    }
    // Comparing with std::errc goes through the portable error condition, so the system's own
    // codes on Windows or POSIX match here without a list of their own.
    if (ec == std::errc::no_such_file_or_directory) {
        return U"找不到文件或文件夹";
    }
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        return U"没有权限";
    }
    if (ec == std::errc::no_space_on_device) {
        return U"磁盘已满";
    }
    if (ec == std::errc::read_only_file_system) {
        return U"磁盘只读";
    }
    if (ec == std::errc::io_error) {
        return U"读写出错";
    }
    if (ec == std::errc::file_exists) {
        return U"已有同名文件";
    }
    if (ec == std::errc::timed_out) {
        return U"等待超时";
    }
    if (ec == std::errc::is_a_directory) {
        return U"同名的是一个文件夹";
    }
    if (ec == std::errc::not_a_directory) {
        return U"路径中有同名的文件";
    }
    if (ec == std::errc::filename_too_long || ec == std::errc::illegal_byte_sequence ||
        ec == std::errc::invalid_argument) {
        return U"文件名不可用";
    }
    if (ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy) {
        return U"文件正被使用";
    }
    // An error with no wording above still shows its raw number, so that it can be looked up.
    return U"系统错误 " + decimalText(ec.value());
}

Text withReason(Text what, const std::error_code& ec) {
    const Text why = systemReason(ec);
    if (!why.empty()) {
        what += U"（" + why + U"）";
    }
    return what;
}

// The drive matters just for DriveMissing. NoFreeName, CannotEncode and StationBusy leave out the
// error code because they are decided by the program and not by a failed system call.
Text failureReason(FileFailure failure, const std::error_code& ec, char drive) {
    switch (failure) {
        case FileFailure::None:
            return {};
        case FileFailure::DriveMissing:
            return driveName(drive) + U"不存在或无法访问";
        case FileFailure::CannotOpen:
            return withReason(U"无法打开文件", ec);
        case FileFailure::Locked:
            return withReason(U"文件被其他工位占用", ec);
        case FileFailure::CannotWrite:
            return withReason(U"写入失败", ec);
        case FileFailure::CannotClose:
            return withReason(U"关闭文件时出错，内容可能没有写到磁盘上", ec);
        case FileFailure::CannotRename:
            return withReason(U"无法改名", ec);
        case FileFailure::NoFreeName:
            return U"同名文件太多，找不到可用的文件名";
        case FileFailure::CannotDelete:
            return withReason(U"无法删除", ec);
        case FileFailure::CannotEncode:
            return U"系统缺少代码页936（GBK）的转换，中文无法写入文件";
        case FileFailure::StationBusy:
            return U"这个工位上另有一个控制台在运行，C盘归它使用";
        case FileFailure::StationLockFailed:
            return withReason(U"工位锁文件无法建立", ec);
    }
    // Reached just by a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new failure has no text.
    return {};
}

// Turns the stage at which a file operation stopped into the failure the operator is told about.
FileFailure failureOf(FileStage stage) {
    switch (stage) {
        case FileStage::None:
            return FileFailure::None;
        case FileStage::Open:
            return FileFailure::CannotOpen;
        case FileStage::Lock:
            return FileFailure::Locked;
        case FileStage::Write:
            return FileFailure::CannotWrite;
        case FileStage::Close:
            return FileFailure::CannotClose;
        case FileStage::Rename:
        // The loops over numbered names handle Exists themselves by trying the next number, so a
        // taken name does not normally get this far.
        case FileStage::Exists:
            return FileFailure::CannotRename;
        case FileStage::Remove:
            return FileFailure::CannotDelete;
    }
    return FileFailure::CannotWrite;
}

Text inQuotes(TextView name) {
    return U"“" + Text(name) + U"”";
}

Text location(const fs::path& path) {
    // Without a path the whole sentence is left out, as when the drive is missing and no file
    // could be named.
    if (path.empty()) {
        return {};
    }
    return U"位置：" + displayText(path) + U"。";
}

// "<subject>：<reason>。位置：<path>。<advice>。"
// `what` names the file step for the short text: "数据记录写入失败" and so on.
FileResult failed(FileFailure failure, fs::path path, std::error_code ec, char drive,
                  TextView subject, TextView advice, TextView what) {
    FileResult r;
    r.failure = failure;
    // These three causes have a short text of their own, which tells the operator more than the
    // name of the step; for the others the caller's text is used.
    if (failure == FileFailure::DriveMissing) {
        r.brief = messages::driveMissing(drive);
    } else if (failure == FileFailure::StationBusy) {
        r.brief = messages::kStationBusy;
    } else if (failure == FileFailure::Locked) {
        r.brief = messages::kRecordLocked;
    } else {
        r.brief = Text(what);
    }
    // The message has to be built before the path is moved into the result below, because
    // location() still reads it.
    r.message = Text(subject) + U"：" + failureReason(failure, ec, drive) + U"。" + location(path) +
                environmentDriveNote(drive) + Text(advice) + U"。";
    r.path = std::move(path);
    r.error = ec;
    return r;
}

// The path is the file as it is after the step, so after a rename it is the new name.
FileResult succeeded(fs::path path) {
    FileResult r;
    r.path = std::move(path);
    return r;
}

}  // namespace

// ----- Texts --------------------------------------------------------------------------------

Text dataLogLineText(TextView logLineNo, TextView xText, TextView yText, TextView dateText,
                     TextView timeText) {
    // The line is built without its CR LF; lineBytes() adds that after the conversion.
    Text line(logLineNo);
    line += U"X轴：";
    line += xText;
    line += U"  Y轴：";
    line += yText;
    // The second item starts in the next print zone; a character counts as one column.
    if (const std::size_t over = line.size() % kPrintZone; over != 0) {
        // For example, 33 characters are 5 past the zone at 28, so 9 blanks bring the line to 42.
        // A length that is already a multiple of 14 gets none.
        line.append(kPrintZone - over, U' ');
    }
    line += U"  ";
    line += dateText;
    line += U" ";
    line += timeText;
    return line;
}

Text recordLineText(TextView recordLineNo, TextView recordXText, TextView recordYText,
                    TextView dateText, TextView timeText) {
    // The number, X and Y come from appendFactoryRecord() already passed through fixedText(), so
    // fixed separators are enough here.
    Text line(recordLineNo);
    line += U"X轴：  ";
    line += recordXText;
    line += U"  Y轴：  ";
    line += recordYText;
    line += U"  ";
    line += dateText;
    line += U"  ";
    line += timeText;
    return line;
}

Text serialHeaderText(TextView serialText) {
    return U"序列号：" + Text(serialText);
}

// The result is also kept in the state as the run's serial text, so later entries repeat the same
// header.
Text serialTextOf(std::uint16_t serialNumber) {
    return serialNumber == 0 ? Text(U"无") : decimalText(serialNumber);
}

Text finalLogNameOf(TextView dateText, TextView timeText) {
    // Just the first and the last two characters are used, so a time with seconds would put the
    // seconds where the minute belongs.
    const TextView hour = timeText.size() < 2 ? timeText : timeText.substr(0, 2);
    const TextView minute = timeText.size() < 2 ? timeText : timeText.substr(timeText.size() - 2);
    Text name = U"倾角数据记录 ";
    name += dateText;
    name += U" ";
    name += hour;
    name += U".";
    name += minute;
    name += U".txt";
    return name;
}

namespace {

// Expects a value that is not negative and keeps its last two digits: 7 gives "07" and 123 gives
// "23".
Text twoDigitText(int v) {
    Text out;
    out.push_back(static_cast<char32_t>(U'0' + (v / 10) % 10));
    out.push_back(static_cast<char32_t>(U'0' + v % 10));
    return out;
}

// yyyy-M-d HH.mm.ss
Text stampText(const LocalDateTime& t) {
    // Dots separate the time because Windows does not allow a colon in a file name. Seconds make
    // it less likely that two files want the same name.
    return shortDateText(t) + U" " + twoDigitText(t.hour) + U"." + twoDigitText(t.minute) + U"." +
           twoDigitText(t.second);
}

}  // namespace

// The stamp is the log's last modification, so the name tells when the interrupted run last wrote
// and not when it was found.
Text unfinishedLogNameOf(const LocalDateTime& modified) {
    return U"倾角数据记录 未结束 " + stampText(modified) + U".txt";
}

Text unwrittenRecordNameOf(const LocalDateTime& when) {
    return U"出厂记录未写入 " + stampText(when) + U".txt";
}

Text stationBusyMessage(const StationLock::Result& held) {
    Text text = U"这个工位上已经有一个控制台在运行";
    // otherProcess is optional and must be tested before it is read.
    if (held.otherProcess) {
        text += U"（进程号 " + decimalText(*held.otherProcess) + U"）";
    }
    text += U"，它正在使用C盘";
    if (!held.file.empty()) {
        text += U"（工位锁文件" + inQuotes(displayText(held.file)) + U"）";
    }
    text +=
        U"。一个工位只能运行一个控制台，否则它们会互相清空、改名或删除数据记录。"
        U"本控制台现在退出，没有改动任何文件。";
    return text;
}

Text numberedLogName(TextView name, int n) {
    // The loops that look for a free name start at 1, so the first candidate is the plain name and
    // the second carries "(2)".
    if (n <= 1) {
        return Text(name);
    }
    constexpr TextView kExtension = U".txt";
    const bool hasExtension = name.size() >= kExtension.size() &&
                              name.substr(name.size() - kExtension.size()) == kExtension;
    const TextView stem = hasExtension ? name.substr(0, name.size() - kExtension.size()) : name;
    Text out(stem);
    out += U" (" + decimalText(n) + U")";
    if (hasExtension) {
        out += kExtension;
    }
    return out;
}

// ----- RecordFiles --------------------------------------------------------------------------

RecordFiles::RecordFiles(RecordsState& state, const DriveRoots& roots, const Clock& clock)
    : state_(state), roots_(roots), clock_(clock) {}

// Success means the step may go on: no station lock is in use, it is already held, or it was taken
// just now. While it is not held, each call tries again, so a step can succeed later once the
// other console has closed.
FileResult RecordFiles::stationGate(TextView subject, TextView advice, TextView what) {
    if (station_ == nullptr || station_->held()) {
        return {};
    }
    const StationLock::Result r = station_->acquire(roots_);
    switch (r.outcome) {
        case StationLock::Outcome::Held:
        case StationLock::Outcome::DriveMissing:  // the step itself finds the drive missing
            return {};
        case StationLock::Outcome::HeldByOther: {
            // The caller's advice is replaced here, because checking the disk would not help while
            // another console holds the station.
            FileResult f = failed(FileFailure::StationBusy, r.file, {}, 'C', subject,
                                  U"本控制台不写C盘；请关闭本控制台，在另一个控制台上工作", what);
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

// Sets the current drive here and not in prepareDataLog(), which can also run in the middle of a
// run. By then a record step may have chosen F:, and going back to C: would send the closing blank
// line to the wrong drive.
FileResult RecordFiles::createDataLog() {
    state_.currentDrive = 'C';
    return prepareDataLog();
}

// Can be repeated after a failure: dataLogReady_ is set at the very end, and a log that was
// already renamed is no longer found under the old name, so the next call goes straight to making
// the new one.
FileResult RecordFiles::prepareDataLog() {
    DataLogState& log = state_.dataLog;
    const Text subject = U"数据记录" + inQuotes(log.dataLogName) + U"无法在C盘建立";
    const Text advice = U"读数暂时记不进数据记录；请检查C盘是否存在、是否可写，下一个读数会再试";
    // The gate comes before the size check, since the log of a console that is still running would
    // otherwise look like a left-over one and be renamed under it.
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
        // Falls back to the clock when the modification time cannot be read, so the log is still
        // kept under a usable name.
        const Text keptName = unfinishedLogNameOf(fileModifiedTime(file).value_or(clock_.now()));
        FileOpResult r;
        // Tries the plain name, then "(2)", "(3)" and so on. The rename does not replace an
        // existing file, so logs kept earlier survive.
        for (int n = 1; n <= kMaxLogNames; ++n) {
            const Text candidate = numberedLogName(keptName, n);
            fs::path to = *root / pathOf(candidate);
            r = renameNoReplace(file, to);
            if (r.ok()) {
                keptLog_ = to;
                keptLogNotice_ = U"上次运行没有正常结束，它留下的数据记录已改名保留为" +
                                 inQuotes(candidate) + U"，位置：" + displayText(*root) +
                                 U"。本次运行从一个新的空数据记录开始。";
                break;
            }
            // Another number helps just when the name is taken; any other error would come back
            // for each candidate, so it ends the step at once.
            if (r.stage != FileStage::Exists) {
                return failed(failureOf(r.stage), std::move(file), r.error, 'C', keepSubject,
                              keepAdvice, messages::kDataLogNotCreated);
            }
        }
        // Still a failure here means that each candidate was taken. The old log stays where it is
        // and is not emptied.
        if (!r.ok()) {
            return failed(FileFailure::NoFreeName, std::move(file), {}, 'C', keepSubject,
                          keepAdvice, messages::kDataLogNotCreated);
        }
    }
    // By now a log with lines in it has been moved away, so starting empty costs no readings.
    const FileOpResult r = createEmptyFile(file);
    if (!r.ok()) {
        return failed(failureOf(r.stage), std::move(file), r.error, 'C', subject, advice,
                      messages::kDataLogNotCreated);
    }
    dataLogReady_ = true;
    return succeeded(std::move(file));
}

// The swap empties the member, so the notice is handed out once and a second call gets an empty
// text.
Text RecordFiles::takeKeptLogNotice() {
    Text out;
    out.swap(keptLogNotice_);
    return out;
}

FileResult RecordFiles::appendDataLogLine(TextView xText, TextView yText, TextView dateText,
                                          TextView timeText) {
    DataLogState& log = state_.dataLog;
    // Runs for every reading: the texts of a failure are made only when there is one.
    const auto fail = [&log](FileFailure failure, fs::path file, std::error_code ec) {
        return failed(failure, std::move(file), ec, 'C',
                      U"数据记录" + inQuotes(log.dataLogName) + U"写入失败",
                      U"这个读数没有记进数据记录；请检查C盘是否存在、是否可写",
                      messages::kDataLogNotWritten);
    };
    if (!dataLogReady_) {
        // Start-up could not make the data log (C: missing, the station's lock not taken):
        // make it now, keeping a left-over one, before the first line goes in.
        if (FileResult ready = prepareDataLog(); !ready.ok()) {
            return ready;
        }
    }
    // The root is looked up for each reading, so a drive that goes away or comes back during the
    // run is noticed.
    const auto root = roots_.root('C');
    if (!root) {
        return fail(FileFailure::DriveMissing, {}, {});
    }
    fs::path file = *root / pathOf(log.dataLogName);
    // Checked before the line is encoded, so nothing is appended when the Chinese labels cannot be
    // converted.
    if (!codePage936Available()) {
        return fail(FileFailure::CannotEncode, std::move(file), {});
    }
    const std::string bytes =
        lineBytes(dataLogLineText(log.logLineNo, xText, yText, dateText, timeText));
    const FileOpResult r = appendToFile(file, bytes, false);
    if (!r.ok()) {
        return fail(failureOf(r.stage), std::move(file), r.error);
    }
    advance(log.logCounter);
    log.logLineNo = fixedText(decimalText(log.logCounter), 6);
    return succeeded(std::move(file));
}

// Just notes the wish; the file keeps its working name and goes on taking lines until
// finishDataLog().
void RecordFiles::saveButtonClicked() {
    state_.dataLog.keepDataLog = true;
}

// Ends the data log in one of two ways: renamed to its final name when the operator asked to save
// it, deleted otherwise. finishRun() may call it twice, so a failed call leaves the log in place.
FileResult RecordFiles::finishDataLog(TextView dateText, TextView timeText) {
    DataLogState& log = state_.dataLog;
    // Set from the plain name on each call, also when the log is about to be deleted.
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
        for (int n = 1; n <= kMaxLogNames; ++n) {
            const Text candidate = numberedLogName(log.finalLogName, n);
            fs::path to = *root / pathOf(candidate);
            const FileOpResult r = renameNoReplace(from, to);
            if (r.ok()) {
                // The state takes the name really used, which may carry a number such as "(2)".
                log.finalLogName = candidate;
                return succeeded(std::move(to));
            }
            if (r.stage != FileStage::Exists) {
                return failed(failureOf(r.stage), std::move(from), r.error, 'C', subject, advice,
                              messages::kDataLogNotSaved);
            }
        }
        return failed(FileFailure::NoFreeName, std::move(from), {}, 'C', subject, advice,
                      messages::kDataLogNotSaved);
    }
    // Not saved, so the log is removed. If that fails and it has lines in it, prepareDataLog()
    // finds them at the next start and keeps the log.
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

// The request stays set until appendFactoryRecord() has put a line into the queue.
void RecordFiles::recordButtonClicked() {
    state_.factoryRecord.recordRequested = true;
}

// Builds one record line and hands it to the queue. dateText and timeText are outputs, overwritten
// with the moment of this step. The result describes the queue as a whole, so it can report a
// failure although this line is accepted and will be tried again.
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

    record.recordLineNo = fixedText(decimalText(record.recordCounter), 6);
    record.recordXText = fixedText(xText, 8);
    record.recordYText = fixedText(yText, 8);

    // Leaves before anything is queued: the counter, the pending header and the request stay as
    // they are, so the next step can write the same line number with its header.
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
    // The serial text is fixed by the first record line of the run. Later lines repeat this header
    // text even if the serial number passed in has changed; the number of each step goes into its
    // facts.
    if (record.serialHeaderPending) {
        record.serialText = serialTextOf(serialNumber);
        // Cleared when the line is queued and not when it is written, because the entry now
        // carries the header's bytes itself. Waiting for the write would let a second line bring
        // the header again.
        record.serialHeaderPending = false;
        entry.writesHeader = true;
    }
    entry.headerText = serialHeaderText(record.serialText);
    entry.headerBytes = lineBytes(entry.headerText);
    entry.lineText = recordLineText(record.recordLineNo, record.recordXText, record.recordYText,
                                    dateText, timeText);
    entry.lineBytes = lineBytes(entry.lineText);
    // Takes the counter before it is advanced below, so the fact matches the printed line number.
    // The empty last member marks the line as one of this run.
    entry.facts = {record.recordCounter, dateText,     timeText, record.recordXText,
                   record.recordYText,   serialNumber, {}};
    // From here the queue owns the line and repeats failed attempts. The request is therefore
    // cleared and the counter advanced whether or not the file takes it now; keeping the request
    // would record the same reading twice.
    queue_.push(std::move(entry));
    record.recordRequested = false;
    advance(record.recordCounter);

    // Without a writer thread the write happens here and can block for up to lockWait_. With one,
    // this returns at once and the result below reflects the last attempt finished so far.
    if (!queue_.writerRunning()) {
        queue_.writeWaiting(lockWait_);
    }
    return recordQueueResult();
}

FileResult RecordFiles::recordQueueResult() const {
    // One status call supplies both the count and the outcome, so they describe the same moment
    // even while the writer is working.
    const RecordQueue::Status status = queue_.status();
    const RecordWriteAttempt& last = status.last;
    // Lines that wait after a good attempt are simply on their way. A failure is reported just
    // when something waits and the last attempt went wrong.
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
    if (last.driveMissing) {
        return failed(FileFailure::DriveMissing, {}, {}, last.drive, subject, advice,
                      messages::kRecordNotWritten);
    }
    return failed(failureOf(last.op.stage), last.file, last.op.error, last.drive, subject, advice,
                  messages::kRecordNotWritten);
}

// Writes the closing blank line directly, without the queue. finishRun() comes here when the
// current drive is not F:, which means that no record step has been made in the run.
FileResult RecordFiles::appendRecordBlankLine() {
    const FactoryRecordState& record = state_.factoryRecord;
    const char drive = state_.currentDrive;
    const Text subject =
        U"出厂记录" + inQuotes(record.factoryRecordName) + U"的结束空行无法写到" + driveName(drive);
    const Text advice = U"本次的记录行不受影响";
    // The station lock guards C:, so a write to another drive does not need it.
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
    const FileOpResult r = appendToFile(file, kLineEnd, true, lockWait_);
    if (!r.ok()) {
        return failed(failureOf(r.stage), std::move(file), r.error, drive, subject, advice,
                      messages::kRecordNotWritten);
    }
    return succeeded(std::move(file));
}

// The End button closes the run with a blank line and allows the data log step a second try;
// closing the window does neither.
RunEndResult RecordFiles::endButtonRunEnd(TextView dateText, TextView timeText) {
    return finishRun(dateText, timeText, true);
}

RunEndResult RecordFiles::windowCloseRunEnd(TextView dateText, TextView timeText) {
    return finishRun(dateText, timeText, false);
}

// The order matters: waiting record lines first, then the blank line, then the data log, and last
// the message box text, which needs the outcome of all of them.
RunEndResult RecordFiles::finishRun(TextView dateText, TextView timeText, bool endButton) {
    RunEndResult result;
    // The End button's guard catches one failure of its file steps; the window-closing path has
    // none. The data log is never held open between steps, so there is nothing to close first.
    bool guardArmed = endButton;
    // Record lines still on their way go first, then (End button) the blank line after them:
    // through the queue when the run's block is in F:, so that it cannot overtake them.
    const bool blankThroughQueue = endButton && state_.currentDrive == 'F';
    // Pushed before the drain, because the drain stops the writer and a later entry would stay in
    // the queue.
    if (blankThroughQueue) {
        RecordEntry blank;
        blank.drive = 'F';
        blank.fileName = state_.factoryRecord.factoryRecordName;
        blank.lineBytes = kLineEnd;
        blank.blankLine = true;
        queue_.push(std::move(blank));
    }
    FileResult queueFailure;
    Text unwrittenText;  // the lines as text, for a message box when no file could take them
    if (!queue_.drain(runEndWait_, lockWait_)) {
        // Has to be read before takeAll(): once the queue is empty, recordQueueResult() reports
        // success and the reason would be lost.
        queueFailure = recordQueueResult();
        // The writer has stopped by now, so a line taken here cannot also reach the factory record
        // later.
        std::vector<RecordEntry> left = queue_.takeAll();
        std::vector<RecordEntry> lines;
        for (RecordEntry& e : left) {
            // A blank line left over is dropped, as it has no meaning in the file of lines put
            // aside.
            if (!e.blankLine) {
                lines.push_back(std::move(e));
            }
        }
        result.unwrittenLines = lines.size();
        // putAsideUnwritten() reads the first line, so it must not be called with an empty list,
        // as happens when just the blank line was left.
        if (!lines.empty()) {
            result.unwrittenRecord = putAsideUnwritten(lines);
            // The outbox is told just after the file exists. If that failed, it still has the
            // lines as unwritten and they can be dealt with at a later start.
            if (result.unwrittenRecord.ok() && outbox_ != nullptr) {
                outbox_->putAside(lines, result.unwrittenRecord.path);
            }
            unwrittenText = lines.front().headerText;
            for (const RecordEntry& e : lines) {
                unwrittenText += U"\n" + e.lineText;
            }
        }
    }
    if (endButton) {
        if (blankThroughQueue) {
            // The blank line was pushed last and entries are written in order, so a drain that
            // failed means that it was not written either.
            if (!queueFailure.ok()) {
                const Text subject = U"出厂记录" +
                                     inQuotes(state_.factoryRecord.factoryRecordName) +
                                     U"的结束空行无法写到F盘";
                // Takes over the kind of failure, path and error of the queue, then replaces the
                // message with one about the blank line, without the advice for waiting lines.
                result.blankLine = queueFailure;
                result.blankLine.message =
                    subject + U"：" + failureReason(queueFailure.failure, queueFailure.error, 'F') +
                    U"。" + location(queueFailure.path);
            } else {
                result.blankLine = succeeded(queue_.status().last.file);
            }
        } else {
            result.blankLine = appendRecordBlankLine();
        }
        // The failed blank line uses up the one failure the guard allows, so the data log below
        // gets a single attempt.
        if (!result.blankLine.ok()) {
            guardArmed = false;
        }
    }
    result.dataLog = finishDataLog(dateText, timeText);
    result.finishAttempts = 1;
    // Repeats the whole step, lock and drive lookup included, so a short disturbance can be over
    // by then. The second outcome replaces the first.
    if (!result.dataLog.ok() && guardArmed) {
        result.dataLog = finishDataLog(dateText, timeText);
        result.finishAttempts = 2;
    }
    Text text;
    // The box gets up to two parts, one for lines that missed the factory record and one for a log
    // that could not be saved. It stays empty when neither applies.
    if (result.unwrittenLines > 0) {
        text = decimalText(static_cast<long long>(result.unwrittenLines)) + U"行出厂记录没能写进" +
               inQuotes(state_.factoryRecord.factoryRecordName) + U"：" +
               failureReason(queueFailure.failure, queueFailure.error, 'F') + U"。";
        if (result.unwrittenRecord.ok()) {
            text += U"它们连同序列号行已存进" + inQuotes(displayText(result.unwrittenRecord.path)) +
                    U"，请把它们补进出厂记录。";
        } else {
            // With no file left to hold them, the lines themselves go into the box so that they
            // can be copied by hand.
            text +=
                U"它们也无法存进C盘（" +
                failureReason(result.unwrittenRecord.failure, result.unwrittenRecord.error, 'C') +
                U"）。请把下面这些行抄进出厂记录：\n" + unwrittenText;
        }
    }
    // A log that could not be deleted is not mentioned here, since the operator did not ask to
    // keep it; its failure is still in the result.
    if (state_.dataLog.keepDataLog && !result.dataLog.ok()) {
        std::error_code ec;
        const auto root = roots_.root('C');
        const fs::path where = root ? *root / pathOf(state_.dataLog.dataLogName) : fs::path();
        if (!text.empty()) {
            text += U"\n\n";
        }
        text += U"数据记录没有保存成功：" +
                failureReason(result.dataLog.failure, result.dataLog.error, 'C') + U"。";
        // This overload of exists() reports trouble through ec instead of throwing, so a drive
        // that fails now cannot break off the run end.
        if (!where.empty() && fs::exists(where, ec)) {
            text += U"数据记录仍在" + inQuotes(displayText(where)) +
                    U"，下次启动程序时会改名保留为“倾角数据记录 未结束 …”。";
        } else {
            text += U"C盘上已经没有数据记录" + inQuotes(state_.dataLog.dataLogName) + U"。";
        }
    }
    result.messageBox = std::move(text);
    return result;
}

// Writes the lines into a new file on C:, each with the bytes made at its own record step. The
// list must not be empty. Used both at run end and for lines that an earlier process left.
FileResult RecordFiles::putAsideUnwritten(const std::vector<RecordEntry>& lines) {
    const Text baseName = unwrittenRecordNameOf(clock_.now());
    const Text subject = U"没能写进出厂记录的记录行无法存进C盘";
    const Text advice = U"请把它们抄进出厂记录";
    // The first line's header always leads; a later line that opens a run of its own (lines an
    // earlier process left, of more than one run) brings that run's header.
    std::string bytes = lines.front().headerBytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const RecordEntry& e = lines[i];
        // The test for i > 0 keeps the first header from appearing twice. Lines a1, a2, b1, where
        // a1 and b1 open their runs, give header a, a1, a2, header b, b1.
        if (i > 0 && e.writesHeader) {
            bytes += e.headerBytes;
        }
        bytes += e.lineBytes;
    }
    if (FileResult gate = stationGate(subject, advice, messages::kRecordNotWritten); !gate.ok()) {
        return gate;
    }
    const auto root = roots_.root('C');
    if (!root) {
        return failed(FileFailure::DriveMissing, {}, {}, 'C', subject, advice,
                      messages::kRecordNotWritten);
    }
    // An existing file is not overwritten: a taken name moves on to the next number, so lines put
    // aside earlier stay as they are.
    for (int n = 1; n <= kMaxLogNames; ++n) {
        fs::path file = *root / pathOf(numberedLogName(baseName, n));
        const FileOpResult r = createNewFile(file, bytes);
        if (r.ok()) {
            return succeeded(std::move(file));
        }
        if (r.stage != FileStage::Exists) {
            return failed(failureOf(r.stage), std::move(file), r.error, 'C', subject, advice,
                          messages::kRecordNotWritten);
        }
    }
    // No single file is to blame here, so the result names the folder.
    return failed(FileFailure::NoFreeName, *root, {}, 'C', subject, advice,
                  messages::kRecordNotWritten);
}

// Deals with lines that an earlier process queued but did not write, and returns the text for the
// operator, empty when there are none. They go to a file of their own and not into this run's
// queue.
Text RecordFiles::putAsideEarlier(const std::vector<RecordEntry>& lines) {
    if (lines.empty()) {
        return {};
    }
    const FileResult aside = putAsideUnwritten(lines);
    Text text = decimalText(static_cast<long long>(lines.size())) +
                U"行出厂记录是上次运行留下的，程序在写进" + inQuotes(lines.front().fileName) +
                U"之前就停止了。";
    if (aside.ok()) {
        // The lines are on C: now, so the outbox can mark them as put aside. In the failure branch
        // it is not told, which is what lets the next start try again.
        if (outbox_ != nullptr) {
            outbox_->putAside(lines, aside.path);
        }
        return text + U"它们连同序列号行已存进" + inQuotes(displayText(aside.path)) +
               U"，请把它们补进出厂记录。";
    }
    text += U"它们也无法存进C盘（" + failureReason(aside.failure, aside.error, 'C') +
            U"），下次启动时会再试。请把下面这些行抄进出厂记录：";
    // Starts empty, so the first line brings its header; after that a header is shown where it
    // differs from the one before. Neighbouring runs with the same header text appear under one
    // heading.
    Text header;
    for (const RecordEntry& e : lines) {
        if (e.headerText != header) {
            header = e.headerText;
            text += U"\n" + header;
        }
        text += U"\n" + e.lineText;
    }
    return text;
}

}  // namespace tiltcal::records
