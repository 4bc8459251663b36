// SPDX-License-Identifier: MIT
// The run end: the record lines still on their way get their wait, the End button's blank line,
// the data log saved or deleted, and what could not be written put aside in C: and told.
#include "records/records.h"

#include <algorithm>
#include <utility>

#include "messages/label_messages.h"
#include "records/code_page.h"
#include "records/free_name.h"
#include "records/step_results.h"

namespace tiltcal::records {

namespace fs = std::filesystem;
using namespace detail;

RunEndResult RecordFiles::endButtonRunEnd(TextView dateText, TextView timeText) {
    return finishRun(dateText, timeText, true);
}

RunEndResult RecordFiles::windowCloseRunEnd(TextView dateText, TextView timeText) {
    return finishRun(dateText, timeText, false);
}

RunEndResult RecordFiles::finishRun(TextView dateText, TextView timeText, bool endButton) {
    beginRunEnd(endButton);
    const auto until = std::chrono::steady_clock::now() + runEndWait_;
    if (queue_.writerRunning() && !queue_.waitWritten(runEndWait_)) {
        queue_.hold();
        queue_.waitNoWriteUnderWay(RecordQueue::kWriteGrace);
    }
    if (dataLog_.running()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!dataLog_.waitWritten(std::max(left, std::chrono::milliseconds(0)))) {
            dataLog_.hold();
            waitDataLogStep(DataLogQueue::kWriteGrace);
        }
    }
    return completeRunEnd(dateText, timeText);
}

bool RecordFiles::waitRunEndEntries(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    if (!queue_.waitWritten(wait)) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return dataLog_.waitWritten(std::max(left, std::chrono::milliseconds(0)));
}

void RecordFiles::waitDataLogStep(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (dataLog_.writeUnderWay() && std::chrono::steady_clock::now() < until) {
        dataLog_.waitWritten(std::chrono::milliseconds(5));
    }
}

void RecordFiles::beginRunEnd(bool endButton) {
    if (runEndBegun_) {
        return;
    }
    runEndBegun_ = true;
    runEndButton_ = endButton;
    // Record lines still on their way go first, then (End button) the blank line after them:
    // through the queue when the run's block is in F:, so that it cannot overtake them.
    blankThroughQueue_ = endButton && state_.currentDrive == 'F';
    if (blankThroughQueue_) {
        RecordEntry blank;
        blank.drive = 'F';
        blank.fileName = state_.factoryRecord.factoryRecordName;
        blank.lineBytes = kLineEnd;
        blank.blankLine = true;
        queue_.push(std::move(blank));
    }
}

namespace {

std::vector<RecordEntry> recordLinesOf(std::vector<RecordEntry> entries) {
    std::vector<RecordEntry> lines;
    for (RecordEntry& e : entries) {
        if (!e.blankLine) {
            lines.push_back(std::move(e));
        }
    }
    return lines;
}

}  // namespace

RunEndResult RecordFiles::completeRunEnd(TextView dateText, TextView timeText) {
    beginRunEnd(false);
    const bool endButton = runEndButton_;
    RunEndResult result;
    // The End button's guard catches one failure of its file steps; the window-closing path has
    // none. The data log is never held open between steps, so there is nothing to close first.
    bool guardArmed = endButton;
    FileResult queueFailure;
    Text unwrittenText;  // the lines as text, for a message box when no file could take them
    // The data log's lines C: has taken are counted; one C: still holds, and those behind it,
    // are not in the data log, which is saved or deleted below with what it has.
    if (dataLogThreaded_) {
        dataLogStopped_ = true;
        dataLog_.stop();
        settleDataLog();
        result.unloggedReadings = dataLog_.takeLeft();
    }
    // Waiting is over: the writer stops now, even inside a write that a hung share holds.
    bool allWritten = false;
    if (queue_.writerRunning()) {
        queue_.stop();
        allWritten = queue_.waiting() == 0;
    } else {
        allWritten = queue_.drain(std::chrono::milliseconds(0), lockWait_);
    }
    if (!allWritten) {
        queueFailure = recordQueueResult();
        RecordQueue::Left left = queue_.takeLeft();
        const std::vector<RecordEntry> lines = recordLinesOf(std::move(left.unwritten));
        const std::vector<RecordEntry> late = recordLinesOf(std::move(left.claimed));
        result.unwrittenLines = lines.size() + late.size();
        result.lateLines = late.size();
        if (queueFailure.ok()) {
            // The write under way has told nothing yet: it hangs.
            queueFailure =
                failed(FileFailure::NoAnswer, queue_.status().last.file, {}, 'F',
                       U"出厂记录" + inQuotes(state_.factoryRecord.factoryRecordName) + U"写不进去",
                       U"", messages::kRecordNotWritten);
        }
        if (result.unwrittenLines > 0) {
            result.unwrittenRecord = putAsideUnwritten(lines, late);
            if (result.unwrittenRecord.ok() && outbox_ != nullptr) {
                if (!late.empty()) {
                    outbox_->putAside(late, result.unwrittenRecord.path, true);
                }
                if (!lines.empty()) {
                    outbox_->putAside(lines, result.unwrittenRecord.path, false);
                }
            }
            const RecordEntry& first = late.empty() ? lines.front() : late.front();
            unwrittenText = first.headerText;
            for (const RecordEntry& e : late) {
                unwrittenText += U"\n" + e.lineText;
            }
            for (const RecordEntry& e : lines) {
                unwrittenText += U"\n" + e.lineText;
            }
        }
    }
    if (endButton) {
        if (blankThroughQueue_) {
            if (!queueFailure.ok()) {
                const Text subject = U"出厂记录" +
                                     inQuotes(state_.factoryRecord.factoryRecordName) +
                                     U"的结束空行无法写到F盘";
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
    Text text;
    if (result.unwrittenLines > 0) {
        text = decimalText(static_cast<long long>(result.unwrittenLines)) + U"行出厂记录没能写进" +
               inQuotes(state_.factoryRecord.factoryRecordName) + U"：" +
               failureReason(queueFailure.failure, queueFailure.error, 'F') + U"。";
        if (result.lateLines > 0) {
            text += U"其中" + decimalText(static_cast<long long>(result.lateLines)) +
                    U"行正在写入时F盘没有响应，它们可能稍后仍会出现在出厂记录里，"
                    U"本控制台不会再写它们。";
        }
        if (result.unwrittenRecord.ok()) {
            text += U"它们连同序列号行已存进" + inQuotes(displayText(result.unwrittenRecord.path)) +
                    U"，请把它们补进出厂记录";
            text +=
                result.lateLines > 0 ? U"（补之前先查看出厂记录里是否已有标明的那几行）。" : U"。";
        } else {
            text +=
                U"它们也无法存进C盘（" +
                failureReason(result.unwrittenRecord.failure, result.unwrittenRecord.error, 'C') +
                U"）。请把下面这些行抄进出厂记录：\n" + unwrittenText;
        }
    }
    if (result.unloggedReadings > 0) {
        if (!text.empty()) {
            text += U"\n\n";
        }
        text += decimalText(static_cast<long long>(result.unloggedReadings)) +
                U"个读数没能写进数据记录" + inQuotes(state_.dataLog.dataLogName) + U"：" +
                failureReason(FileFailure::NoAnswer, {}, 'C') + U"。";
    }
    if (state_.dataLog.keepDataLog && !result.dataLog.ok()) {
        std::error_code ec;
        const auto root = roots_.root('C');
        const fs::path where = root ? *root / pathOf(state_.dataLog.dataLogName) : fs::path();
        if (!text.empty()) {
            text += U"\n\n";
        }
        text += U"数据记录没有保存成功：" +
                failureReason(result.dataLog.failure, result.dataLog.error, 'C') + U"。";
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

FileResult RecordFiles::putAsideUnwritten(const std::vector<RecordEntry>& lines,
                                          const std::vector<RecordEntry>& late) {
    const Text baseName = unwrittenRecordNameOf(clock_.now());
    const Text subject = U"没能写进出厂记录的记录行无法存进C盘";
    const Text advice = U"请把它们抄进出厂记录";
    // The first line's header always leads; a later line brings its header when it opens a run
    // of its own (lines an earlier process left, of more than one run) or stands under another.
    const RecordEntry& first = late.empty() ? lines.front() : late.front();
    std::string bytes = first.headerBytes;
    const RecordEntry* previous = &first;
    const auto add = [&bytes, &first, &previous](const std::vector<RecordEntry>& entries) {
        for (const RecordEntry& e : entries) {
            if (&e != &first && (e.writesHeader || e.headerBytes != previous->headerBytes)) {
                bytes += e.headerBytes;
            }
            bytes += e.lineBytes;
            previous = &e;
        }
    };
    if (late.empty()) {
        add(lines);
    } else {
        // The lines of the write a hung share still holds may reach the factory record late:
        // they are marked, so that nobody copies them in a second time.
        bytes += lineBytes(U"（以下" + decimalText(static_cast<long long>(late.size())) +
                           U"行正在写入时F盘没有响应，可能稍后仍会出现在出厂记录里；"
                           U"补写之前请先查看出厂记录里是否已有它们）");
        add(late);
        if (!lines.empty()) {
            bytes += lineBytes(U"（以下" + decimalText(static_cast<long long>(lines.size())) +
                               U"行没有写进出厂记录）");
            add(lines);
        }
    }
    if (FileResult gate = stationGate(subject, advice, messages::kRecordNotWritten); !gate.ok()) {
        return gate;
    }
    const auto root = roots_.root('C');
    if (!root) {
        return failed(FileFailure::DriveMissing, {}, {}, 'C', subject, advice,
                      messages::kRecordNotWritten);
    }
    const FreeName aside = firstFreeName(
        *root, baseName, [&bytes](const fs::path& file) { return createNewFile(file, bytes); });
    if (aside.allTaken()) {
        return failed(FileFailure::NoFreeName, *root, {}, 'C', subject, advice,
                      messages::kRecordNotWritten);
    }
    if (!aside.ok()) {
        return failed(failureOf(aside.op.stage), aside.path, aside.op.error, 'C', subject, advice,
                      messages::kRecordNotWritten);
    }
    return succeeded(aside.path);
}

Text RecordFiles::putAsideEarlier(const std::vector<RecordEntry>& lines) {
    if (lines.empty()) {
        return {};
    }
    const FileResult aside = putAsideUnwritten(lines);
    Text text = decimalText(static_cast<long long>(lines.size())) +
                U"行出厂记录是上次运行留下的，程序在写进" +
                detail::inQuotes(lines.front().fileName) + U"之前就停止了。";
    if (aside.ok()) {
        if (outbox_ != nullptr) {
            outbox_->putAside(lines, aside.path, false);
        }
        return text + U"它们连同序列号行已存进" + detail::inQuotes(displayText(aside.path)) +
               U"，请把它们补进出厂记录。";
    }
    text += U"它们也无法存进C盘（" + detail::failureReason(aside.failure, aside.error, 'C') +
            U"），下次启动时会再试。请把下面这些行抄进出厂记录：";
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
