// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "station_process.h"
#include "support.h"

namespace tiltcal::records::testing {
namespace {

using FactoryRecord = RecordsFixture;

// Callers pass the number already padded to 6 characters and the angles to 8, so the expected
// padding stays visible in each test. The date is fixed, with month and day unpadded, and lines
// end in CRLF.
std::string recordLine(const std::string& no, const std::string& x, const std::string& y,
                       const std::string& time) {
    return no + kXLabel + "  " + x + "  " + kYLabel + "  " + y + "  2024-3-7  " + time + "\r\n";
}

// The four lines are the serial header, two records and the blank line that ends the run.
TEST_F(FactoryRecord, ARunOfTwoRecordsEndedWithTheEndButtonAddsFourLines) {
    writeBytes(factoryRecord(), "earlier runs\r\n");
    ASSERT_TRUE(files.createDataLog().ok());
    // Deliberately stale values: they must be replaced by the clock's 2024-3-7 and 14:05 once a
    // requested reading is recorded.
    dateText = U"1999-1-1";  // the record step takes its own date and time
    timeText = U"00:00";

    files.recordButtonClicked();
    files.recordButtonClicked();  // two presses before a reading are one request
    reading(U"12.34", U"-0.56", 1234);
    ASSERT_TRUE(lastRecord.ok()) << toUtf8(lastRecord.message);
    EXPECT_EQ(dateText, U"2024-3-7");
    EXPECT_EQ(timeText, U"14:05");
    EXPECT_FALSE(state.factoryRecord.recordRequested);

    // The first reading used up the request, so 9.99 must be absent from the factory record and
    // must not take a number.
    reading(U"9.99", U"9.99", 1234);  // not requested: data log only
    // Moving the clock between records shows that each line carries the time of its own reading:
    // 14:05, then 14:06.
    clock.time.minute = 6;
    files.recordButtonClicked();
    reading(U"12.30", U"-0.51", 1234);
    ASSERT_TRUE(lastRecord.ok());

    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    EXPECT_TRUE(end.blankLine.ok());
    EXPECT_EQ(readBytes(factoryRecord()),
              "earlier runs\r\n" + kSerialLabel + "1234\r\n" +
                  recordLine("1     ", "12.34   ", "-0.56   ", "14:05") +
                  recordLine("2     ", "12.30   ", "-0.51   ", "14:06") + "\r\n");
    EXPECT_EQ(state.factoryRecord.serialText, U"1234");
    EXPECT_EQ(state.factoryRecord.recordXText, U"12.30   ");
    // The counter holds the next number to use, so it stands at 3 after records 1 and 2.
    EXPECT_EQ(state.factoryRecord.recordCounter, 3);
}

TEST_F(FactoryRecord, HeaderSaysNoneWithoutASerialNumberAndAnglesFillEightCharacters) {
    files.recordButtonClicked();
    // "-327.68" has 7 characters and gets one space; "0.00" has 4 and gets four. Serial number 0
    // is the case that prints as none.
    reading(U"-327.68", U"0.00", 0);
    ASSERT_TRUE(lastRecord.ok());
    EXPECT_EQ(
        readBytes(factoryRecord()),
        kSerialLabel + kNone + "\r\n" + recordLine("1     ", "-327.68 ", "0.00    ", "14:05"));
}

TEST_F(FactoryRecord, OneHeaderPerRunEvenWhenTheSerialNumberChanges) {
    files.recordButtonClicked();
    // 65535 is the largest 16-bit value and must print unsigned.
    reading(U"1.00", U"1.00", 65535);
    files.recordButtonClicked();
    reading(U"2.00", U"2.00", 77);  // another sensor answered a parameter read meanwhile
    const std::string firstRun = kSerialLabel + "65535\r\n" +
                                 recordLine("1     ", "1.00    ", "1.00    ", "14:05") +
                                 recordLine("2     ", "2.00    ", "2.00    ", "14:05");
    EXPECT_EQ(readBytes(factoryRecord()), firstRun);

    // The next run (a new state) heads its block again and numbers from 1.
    RecordsState next;
    // Shares the roots and the clock with the first object but not its state, so it appends to the
    // same file while header and numbering start afresh.
    RecordFiles nextFiles(next, roots, clock);
    nextFiles.recordButtonClicked();
    ASSERT_TRUE(nextFiles.appendFactoryRecord(U"3.00", U"3.00", dateText, timeText, 77).ok());
    EXPECT_EQ(
        readBytes(factoryRecord()),
        firstRun + kSerialLabel + "77\r\n" + recordLine("1     ", "3.00    ", "3.00    ", "14:05"));
}

TEST_F(FactoryRecord, MissingDriveFKeepsTheLineWaitingAndTheReadingStaysInTheDataLog) {
    ASSERT_TRUE(files.createDataLog().ok());
    roots.unmap('F');
    files.recordButtonClicked();
    reading(U"12.34", U"-0.56", 1234);

    EXPECT_TRUE(lastLog.ok());
    EXPECT_EQ(lastRecord.failure, FileFailure::DriveMissing);
    EXPECT_NE(lastRecord.message.find(U"出厂记录"), Text::npos);
    EXPECT_NE(lastRecord.message.find(U"F盘"), Text::npos);
    EXPECT_NE(lastRecord.message.find(U"1行记录在等待"), Text::npos);
    // The request is spent even though the write failed; otherwise the next reading would be
    // recorded without a press.
    EXPECT_FALSE(state.factoryRecord.recordRequested) << "this reading's line waits";
    // The waiting line has already taken number 1, so the next record becomes 2 and no number is
    // used twice.
    EXPECT_EQ(state.factoryRecord.recordCounter, 2);
    EXPECT_EQ(state.currentDrive, 'F') << "the run's block is on F:";
    // Compares just the start of the log line: 6 characters of number, the label, then the 5
    // characters of "12.34".
    EXPECT_EQ(readBytes(dataLog()).substr(0, 6 + kXLabel.size() + 5), "1     " + kXLabel + "12.34");

    // F: is back: the waiting line goes first, header before it, then the next one.
    roots.map('F', f());
    files.recordButtonClicked();
    reading(U"12.30", U"-0.51", 1234);
    ASSERT_TRUE(lastRecord.ok());
    // The line that waited keeps its own number and reading, and the header appears once although
    // the first attempt failed.
    EXPECT_EQ(readBytes(factoryRecord()),
              kSerialLabel + "1234\r\n" + recordLine("1     ", "12.34   ", "-0.56   ", "14:05") +
                  recordLine("2     ", "12.30   ", "-0.51   ", "14:05"));
}

TEST_F(FactoryRecord, AnUnwritableRecordNamesItsPathAndKeepsTheLineWaiting) {
    // F: itself is present here, so the failure is CannotOpen rather than DriveMissing.
    fs::create_directory(factoryRecord());  // a directory where the file should be
    files.recordButtonClicked();
    reading(U"1.00", U"2.00", 5);
    EXPECT_EQ(lastRecord.failure, FileFailure::CannotOpen);
    EXPECT_EQ(lastRecord.path, factoryRecord());
    EXPECT_NE(lastRecord.message.find(fromUtf8(factoryRecord().u8string())), Text::npos);
    EXPECT_EQ(files.recordLinesWaiting(), 1u);
    EXPECT_EQ(state.currentDrive, 'F');
}

TEST_F(FactoryRecord, ADriveThatRefusesTheFileIsReportedAsNoPermissionAndKeepsTheLineWaiting) {
    const fs::path refusing = refusingDirectory();
    // An empty path means that no such directory can be had here, so the test is skipped rather
    // than failed.
    if (refusing.empty()) {
        GTEST_SKIP() << kNoRefusingDirectory;
    }
    roots.map('F', refusing);
    files.recordButtonClicked();
    reading(U"1.00", U"2.00", 5);
    EXPECT_EQ(lastRecord.failure, FileFailure::CannotOpen);
    // The brief is a fixed text; the reason, no permission, is looked for in the full message.
    EXPECT_EQ(lastRecord.brief, messages::kRecordNotWritten);
    EXPECT_NE(lastRecord.message.find(U"没有权限"), Text::npos) << toUtf8(lastRecord.message);
    EXPECT_EQ(files.recordLinesWaiting(), 1u);
}

TEST_F(FactoryRecord, ALockHeldTooLongByAnotherStationFailsWithoutWriting) {
    // The file exists and is empty beforehand, so a size of 0 after the failure proves that not
    // even the header was written.
    writeBytes(factoryRecord(), "");
    OtherLock other(factoryRecord(), /*shared=*/false);

    // Shortens the wait so that the test gives up on the held lock after about 50 ms; it must be
    // set before the reading that tries the lock.
    files.setLockWait(std::chrono::milliseconds(50));
    files.recordButtonClicked();
    reading(U"1.00", U"2.00", 5);
    EXPECT_EQ(lastRecord.failure, FileFailure::Locked);
    EXPECT_NE(lastRecord.message.find(U"其他工位"), Text::npos);
    EXPECT_EQ(files.recordLinesWaiting(), 1u);
    EXPECT_EQ(fs::file_size(factoryRecord()), 0u);

    // Once the lock is free, the next recorded reading writes the waiting line as well. Both have
    // the same values, so the numbers 1 and 2 tell them apart.
    other.release();
    files.recordButtonClicked();
    reading(U"1.00", U"2.00", 5);
    EXPECT_TRUE(lastRecord.ok());
    EXPECT_EQ(files.recordLinesWaiting(), 0u);
    EXPECT_EQ(readBytes(factoryRecord()),
              kSerialLabel + "5\r\n" + recordLine("1     ", "1.00    ", "2.00    ", "14:05") +
                  recordLine("2     ", "1.00    ", "2.00    ", "14:05"));
}

TEST_F(FactoryRecord, NamesOnDiskAreTheChineseNamesAsGiven) {
    ASSERT_TRUE(files.createDataLog().ok());
    files.recordButtonClicked();
    reading(U"1.00", U"2.00");
    std::vector<std::string> names;
    // C: is listed before F:, which fixes the order of the names. Comparing the whole list also
    // shows that each drive holds one file and no leftover helper files.
    for (const auto& e : fs::directory_iterator(c())) {
        names.push_back(e.path().filename().u8string());
    }
    for (const auto& e : fs::directory_iterator(f())) {
        names.push_back(e.path().filename().u8string());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"倾角数据记录.txt", "倾角（0.1） 出厂记录(31XR).txt"}));
}

}  // namespace
}  // namespace tiltcal::records::testing
