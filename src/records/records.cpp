#include "records.h"

#include <limits>

#include "messages/label_messages.h"
#include "records/code_page.h"

namespace tiltcal::records {

namespace fs = std::filesystem;

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr std::size_t kPrintZone = 14;
// Candidates tried for a saved data log before giving up: "(2)" to "(9999)".
constexpr int kMaxLogNames = 9999;

std::string lineBytes(TextView line) {
    std::string bytes = toCodePage936(line);
    bytes += kLineEnd;
    return bytes;
}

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
    if (!ec) {
        return {};
    }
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
    return U"系统错误 " + decimalText(ec.value());
}

Text withReason(Text what, const std::error_code& ec) {
    const Text why = systemReason(ec);
    if (!why.empty()) {
        what += U"（" + why + U"）";
    }
    return what;
}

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
    }
    return {};
}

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
    if (failure == FileFailure::DriveMissing) {
        r.brief = messages::driveMissing(drive);
    } else if (failure == FileFailure::Locked) {
        r.brief = messages::kRecordLocked;
    } else {
        r.brief = Text(what);
    }
    r.message = Text(subject) + U"：" + failureReason(failure, ec, drive) + U"。" + location(path) +
                Text(advice) + U"。";
    r.path = std::move(path);
    r.error = ec;
    return r;
}

FileResult succeeded(fs::path path) {
    FileResult r;
    r.path = std::move(path);
    return r;
}

}  // namespace

// ----- Texts --------------------------------------------------------------------------------

Text dataLogLineText(TextView logLineNo, TextView xText, TextView yText, TextView dateText,
                     TextView timeText) {
    Text line(logLineNo);
    line += U"X轴：";
    line += xText;
    line += U"  Y轴：";
    line += yText;
    // The second item starts in the next print zone; a character counts as one column.
    if (const std::size_t over = line.size() % kPrintZone; over != 0) {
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

Text serialTextOf(std::uint16_t serialNumber) {
    return serialNumber == 0 ? Text(U"无") : decimalText(serialNumber);
}

Text finalLogNameOf(TextView dateText, TextView timeText) {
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

Text numberedLogName(TextView name, int n) {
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

FileResult RecordFiles::createDataLog() {
    DataLogState& log = state_.dataLog;
    state_.currentDrive = 'C';
    const Text subject = U"数据记录" + inQuotes(log.dataLogName) + U"无法在C盘建立";
    const Text advice = U"读数暂时记不进数据记录；请检查C盘是否存在、是否可写，下一个读数会再试";
    const auto root = roots_.root('C');
    if (!root) {
        return failed(FileFailure::DriveMissing, {}, {}, 'C', subject, advice,
                      messages::kDataLogNotCreated);
    }
    fs::path file = *root / pathOf(log.dataLogName);
    const FileOpResult r = createEmptyFile(file);
    if (!r.ok()) {
        return failed(failureOf(r.stage), std::move(file), r.error, 'C', subject, advice,
                      messages::kDataLogNotCreated);
    }
    return succeeded(std::move(file));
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
    const auto root = roots_.root('C');
    if (!root) {
        return fail(FileFailure::DriveMissing, {}, {});
    }
    fs::path file = *root / pathOf(log.dataLogName);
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

void RecordFiles::saveButtonClicked() {
    state_.dataLog.keepDataLog = true;
}

FileResult RecordFiles::finishDataLog(TextView dateText, TextView timeText) {
    DataLogState& log = state_.dataLog;
    log.finalLogName = finalLogNameOf(dateText, timeText);
    const auto root = roots_.root('C');
    if (log.keepDataLog) {
        const Text subject =
            U"数据记录" + inQuotes(log.dataLogName) + U"未能保存为" + inQuotes(log.finalLogName);
        const Text advice = U"数据记录仍在原处，下次启动程序时会被清空，请先把它复制到别处";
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
    const Text subject = U"数据记录" + inQuotes(log.dataLogName) + U"无法删除";
    const Text advice = U"下次启动程序时它会被清空";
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

FileResult RecordFiles::appendFactoryRecord(TextView xText, TextView yText, Text& dateText,
                                            Text& timeText, std::uint16_t serialNumber) {
    FactoryRecordState& record = state_.factoryRecord;

    // The line carries the date and time of the record step itself, taken from one reading of
    // the clock so that the two cannot straddle a minute or midnight.
    const LocalDateTime now = clock_.now();
    timeText = shortTimeText(now);
    dateText = shortDateText(now);

    // F: becomes the current drive for the rest of the run; a missing drive leaves it as it was.
    const auto root = roots_.root('F');
    if (root) {
        state_.currentDrive = 'F';
    }

    record.recordLineNo = fixedText(decimalText(record.recordCounter), 6);
    record.recordXText = fixedText(xText, 8);
    record.recordYText = fixedText(yText, 8);

    const Text subject = U"出厂记录" + inQuotes(record.factoryRecordName) + U"写入失败";
    const Text advice =
        U"这个读数没有记进出厂记录，记录请求仍然有效，下一个读数会再试；"
        U"请检查F盘是否接好、是否可写";
    if (!root) {
        return failed(FileFailure::DriveMissing, {}, {}, 'F', subject, advice,
                      messages::kRecordNotWritten);
    }
    fs::path file = *root / pathOf(record.factoryRecordName);
    if (!codePage936Available()) {
        return failed(FileFailure::CannotEncode, std::move(file), {}, 'F', subject, advice,
                      messages::kRecordNotWritten);
    }

    // Header (when due) and line go to the file in one locked write.
    std::string bytes;
    Text serialText;
    if (record.serialHeaderPending) {
        serialText = serialTextOf(serialNumber);
        bytes = lineBytes(serialHeaderText(serialText));
    }
    bytes += lineBytes(recordLineText(record.recordLineNo, record.recordXText, record.recordYText,
                                      dateText, timeText));
    const FileOpResult r = appendToFile(file, bytes, true, lockWait_);
    if (!r.ok()) {
        return failed(failureOf(r.stage), std::move(file), r.error, 'F', subject, advice,
                      messages::kRecordNotWritten);
    }
    if (record.serialHeaderPending) {
        record.serialText = std::move(serialText);
        record.serialHeaderPending = false;
    }
    record.recordRequested = false;
    advance(record.recordCounter);
    return succeeded(std::move(file));
}

FileResult RecordFiles::appendRecordBlankLine() {
    const FactoryRecordState& record = state_.factoryRecord;
    const char drive = state_.currentDrive;
    const Text subject =
        U"出厂记录" + inQuotes(record.factoryRecordName) + U"的结束空行无法写到" + driveName(drive);
    const Text advice = U"本次的记录行不受影响";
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

RunEndResult RecordFiles::endButtonRunEnd(TextView dateText, TextView timeText) {
    return finishRun(dateText, timeText, true);
}

RunEndResult RecordFiles::windowCloseRunEnd(TextView dateText, TextView timeText) {
    return finishRun(dateText, timeText, false);
}

RunEndResult RecordFiles::finishRun(TextView dateText, TextView timeText, bool endButton) {
    RunEndResult result;
    // The End button's guard catches one failure of its file steps; the window-closing path has
    // none. The data log is never held open between steps, so there is nothing to close first.
    bool guardArmed = endButton;
    if (endButton) {
        result.blankLine = appendRecordBlankLine();
        if (!result.blankLine.ok()) {
            guardArmed = false;
        }
    }
    result.dataLog = finishDataLog(dateText, timeText);
    result.finishAttempts = 1;
    if (!result.dataLog.ok() && guardArmed) {
        result.dataLog = finishDataLog(dateText, timeText);
        result.finishAttempts = 2;
    }
    if (state_.dataLog.keepDataLog && !result.dataLog.ok()) {
        std::error_code ec;
        const auto root = roots_.root('C');
        const fs::path where = root ? *root / pathOf(state_.dataLog.dataLogName) : fs::path();
        Text text = U"数据记录没有保存成功：" +
                    failureReason(result.dataLog.failure, result.dataLog.error, 'C') + U"。";
        if (!where.empty() && fs::exists(where, ec)) {
            text += U"数据记录仍在" + inQuotes(displayText(where)) +
                    U"，下次启动程序时会被清空，请在那之前把它复制到别处。";
        } else {
            text += U"C盘上已经没有数据记录" + inQuotes(state_.dataLog.dataLogName) + U"。";
        }
        result.messageBox = std::move(text);
    }
    return result;
}

}  // namespace tiltcal::records
