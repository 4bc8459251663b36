// SPDX-License-Identifier: MIT
// The texts of the record files: their lines and names, as the files and the operator see them.
#include "records/records.h"

#include "records/code_page.h"
#include "records/step_results.h"

namespace tiltcal::records {

namespace {

// Width of one print zone in columns; dataLogLineText fills the X and Y part of its line up to a
// multiple of it.
constexpr std::size_t kPrintZone = 14;

}  // namespace

// The pieces are joined as they come, so any space between the number and "X轴：" must already be in
// `logLineNo`. The line ending is not part of the result.
Text dataLogLineText(TextView logLineNo, TextView xText, TextView yText, TextView dateText,
                     TextView timeText) {
    Text line(logLineNo);
    line += U"X轴：";
    line += xText;
    line += U"  Y轴：";
    line += yText;
    // The second item starts in the next print zone; a character counts as one column.
    if (const std::size_t over = line.size() % kPrintZone; over != 0) {
        // With 21 characters so far, 21 % 14 is 7 and 7 spaces bring the line to 28; the two
        // spaces below then put the date at offset 30. A length of exactly 28 gets no padding.
        line.append(kPrintZone - over, U' ');
    }
    line += U"  ";
    line += dateText;
    line += U" ";
    line += timeText;
    return line;
}

// Unlike dataLogLineText this does not pad to a print zone: the gaps are fixed, so the date moves
// with the length of the texts before it.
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

// Zero stands for "no serial number" and is written as a word, not as a digit.
Text serialTextOf(std::uint16_t serialNumber) {
    return serialNumber == 0 ? Text(U"无") : decimalText(serialNumber);
}

// Hour and minute are cut out by position, the first two and the last two characters, so "14:30"
// gives "14.30" and the colon, which Windows forbids in file names, stays out.
Text finalLogNameOf(TextView dateText, TextView timeText) {
    const TextView hour = timeText.size() < 2 ? timeText : timeText.substr(0, 2);
    // The length check keeps `size() - 2` from wrapping below zero; a shorter text is used whole
    // for both parts.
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

// yyyy-M-d HH.mm.ss
Text stampText(const LocalDateTime& t) {
    return shortDateText(t) + U" " + twoDigitText(t.hour) + U"." + twoDigitText(t.minute) + U"." +
           twoDigitText(t.second);
}

}  // namespace

// The stamp goes down to the second, so two logs modified within the same second get the same
// name.
Text unfinishedLogNameOf(const LocalDateTime& modified) {
    return U"倾角数据记录 未结束 " + stampText(modified) + U".txt";
}

Text unwrittenRecordNameOf(const LocalDateTime& when) {
    return U"出厂记录未写入 " + stampText(when) + U".txt";
}

Text stationBusyMessage(const StationLock::Result& held) {
    Text text = U"这个工位上已经有一个控制台在运行";
    // The process number is optional; without it the sentence still reads whole, as it does
    // without the lock file below.
    if (held.otherProcess) {
        text += U"（进程号 " + decimalText(*held.otherProcess) + U"）";
    }
    text += U"，它正在使用C盘";
    if (!held.file.empty()) {
        text += U"（工位锁文件" + detail::inQuotes(displayText(held.file)) + U"）";
    }
    text +=
        U"。一个工位只能运行一个控制台，否则它们会互相清空、改名或删除数据记录。"
        U"本控制台现在退出，没有改动任何文件。";
    return text;
}

// Numbering starts at 2: for "a.txt", n = 1 gives "a.txt" back and n = 2 gives "a (2).txt".
Text numberedLogName(TextView name, int n) {
    if (n <= 1) {
        return Text(name);
    }
    constexpr TextView kExtension = U".txt";
    // The size is compared first so that the subtraction cannot wrap. The match is case-sensitive:
    // a name ending otherwise, even in ".TXT", gets its number at the very end.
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

}  // namespace tiltcal::records
