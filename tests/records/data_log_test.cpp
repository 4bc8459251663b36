/*
 * Checks the text file on C: that receives one numbered line for each angle reading. Most tests
 * call createDataLog(), feed angles through reading(), then compare lastLog, the raw bytes on disk
 * and the counter kept in `state`. The expected bytes are in code page 936, while the layout tests
 * count characters. Failure tests remap or block C: and expect the error to come back with the
 * number unused, so the next line that lands takes it.
 */
#include <gtest/gtest.h>

#include <cstdint>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "support.h"

namespace tiltcal::records::testing {
namespace {

using DataLog = RecordsFixture;

TEST_F(DataLog, ExampleLineIsByteExactInCodePage936WithCrLf) {
    ASSERT_TRUE(files.createDataLog().ok());
    reading(U"12.34", U"-0.56");
    ASSERT_TRUE(lastLog.ok()) << toUtf8(lastLog.message);
    // First item 24 characters, so four blanks reach column 28, where the second item starts.
    EXPECT_EQ(readBytes(dataLog()),
              "1     " + kXLabel + "12.34  " + kYLabel + "-0.56" + "    " + "  2024-3-7 14:05\r\n");
}

TEST_F(DataLog, LinesAreNumberedOneTwoThreeAndAppendedOldestFirst) {
    ASSERT_TRUE(files.createDataLog().ok());
    reading(U"0.00", U"0.00");
    timeText = U"14:06";
    reading(U"1.00", U"-1.00");
    reading(U"2.00", U"-2.00");
    const std::string pad6 = "      ";  // 22 characters, six blanks up to column 28
    EXPECT_EQ(readBytes(dataLog()), "1     " + kXLabel + "0.00  " + kYLabel + "0.00" + pad6 +
                                        "  2024-3-7 14:05\r\n" + "2     " + kXLabel + "1.00  " +
                                        kYLabel + "-1.00" + "     " + "  2024-3-7 14:06\r\n" +
                                        "3     " + kXLabel + "2.00  " + kYLabel + "-2.00" +
                                        "     " + "  2024-3-7 14:06\r\n");
    // The state holds the number of the next line, not of the last one written: 4 after three
    // lines, with its six-character text already prepared.
    EXPECT_EQ(state.dataLog.logCounter, 4);
    EXPECT_EQ(state.dataLog.logLineNo, U"4     ");
}

struct ZoneCase {
    const char* name;
    Text x, y;
    std::size_t blanks;  // between the Y angle and the second item's two blanks
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of the struct's bytes.
void PrintTo(const ZoneCase& c, std::ostream* os) {
    *os << c.name;
}

class PrintZone : public ::testing::TestWithParam<ZoneCase> {};

// The item after the angles starts at a multiple of 14 characters, as in print zones. With 14
// fixed characters (6 for the number, 3 for each label, 2 blanks between), "-327.68" and "100.00"
// give 27, so one blank reaches 28.
TEST_P(PrintZone, SecondItemStartsAtTheNextMultipleOf14Characters) {
    const ZoneCase& c = GetParam();
    const Text line = dataLogLineText(U"1     ", c.x, c.y, U"2024-3-7", U"14:05");
    const Text first = U"1     X轴：" + c.x + U"  Y轴：" + c.y;
    EXPECT_EQ(line, first + Text(c.blanks, U' ') + U"  2024-3-7 14:05");
    // Checks the table row itself, so a wrong `blanks` value cannot pass unnoticed. For the last
    // row 14 + 14 + 4 = 32, and 10 blanks reach 42.
    EXPECT_EQ((first.size() + c.blanks) % 14, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, PrintZone,
                         ::testing::Values(ZoneCase{"Shortest22", U"0.00", U"0.00", 6},
                                           ZoneCase{"Example24", U"12.34", U"-0.56", 4},
                                           ZoneCase{"OneShortOf28", U"-327.68", U"100.00", 1},
                                           // Already on a zone boundary: no blank is added.
                                           ZoneCase{"Widest28", U"-327.68", U"-327.68", 0},
                                           ZoneCase{"PastTheSecondZone", U"-327.68-327.68", U"0.00",
                                                    10}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CounterCase {
    const char* name;
    std::int64_t start;
    const char32_t* firstNo;   // line number written for `start`
    const char32_t* secondNo;  // line number written for `start + 1`
};
void PrintTo(const CounterCase& c, std::ostream* os) {
    *os << c.name;
}

// RecordsFixture is already a test fixture, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test base.
class LineNumbers : public RecordsFixture, public ::testing::WithParamInterface<CounterCase> {};

// Both files count on past the 16-bit and 32-bit limits; their texts keep the first six
// characters.
TEST_P(LineNumbers, DataLogAndFactoryRecordCountOnAndKeepSixCharacters) {
    const CounterCase& c = GetParam();
    state.dataLog.logCounter = c.start;
    // The log keeps its next number both as a count and as text, so both must be seeded together;
    // otherwise the first line would show the old text.
    state.dataLog.logLineNo = fixedText(decimalText(c.start), 6);
    state.factoryRecord.recordCounter = c.start;
    for (int i = 0; i < 2; ++i) {
        // One press covers one reading, so it is repeated in the loop to get a factory record line
        // each time.
        files.recordButtonClicked();
        reading(U"1.00", U"2.00");
        ASSERT_TRUE(lastLog.ok() && lastRecord.ok());
    }
    const std::string log = readBytes(dataLog());
    const std::string record = readBytes(factoryRecord());
    const std::string first = toUtf8(c.firstNo), second = toUtf8(c.secondNo);
    EXPECT_EQ(log.substr(0, 6), first);
    EXPECT_EQ(log.substr(log.find("\r\n") + 2, 6), second);
    // The factory record opens with the serial number header, so its first numbered line follows
    // the first CR LF. The data log has no header and is read from byte 0.
    const std::size_t line1 = record.find("\r\n") + 2;
    const std::size_t line2 = record.find("\r\n", line1) + 2;
    EXPECT_EQ(record.substr(line1, 6), first);
    EXPECT_EQ(record.substr(line2, 6), second);
    // Only the text is cut, not the count: 1234567 goes on to 1234569 while both lines show
    // 123456.
    EXPECT_EQ(state.dataLog.logCounter, c.start + 2);
    EXPECT_EQ(state.factoryRecord.recordCounter, c.start + 2);
}

// At 999999 the next number is 1000000, whose first six characters are "100000". The last row
// steps from 2147483647 to 2147483648, which needs the 64-bit counter.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineNumbers,
    ::testing::Values(CounterCase{"PastInt16", 32767, U"32767 ", U"32768 "},
                      CounterCase{"SixDigitsToSeven", 999999, U"999999", U"100000"},
                      CounterCase{"SevenDigitsCut", 1234567, U"123456", U"123456"},
                      CounterCase{"PastInt32", 2147483647, U"214748", U"214748"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataLog, MissingDriveCIsReportedAtStartUpAndOnEachReading) {
    roots.unmap('C');
    const FileResult created = files.createDataLog();
    EXPECT_EQ(created.failure, FileFailure::DriveMissing);
    EXPECT_NE(created.message.find(U"数据记录"), Text::npos);
    EXPECT_NE(created.message.find(U"C盘"), Text::npos);

    reading(U"1.00", U"2.00");
    EXPECT_EQ(lastLog.failure, FileFailure::DriveMissing);
    EXPECT_NE(lastLog.message.find(U"C盘"), Text::npos);
    EXPECT_EQ(state.dataLog.logCounter, 1) << "a line that did not reach the file is not counted";

    // The drive comes back: the next reading lands, numbered 1.
    roots.map('C', c());
    // No second createDataLog() is needed: the reading itself brings the file into being once the
    // drive is back.
    reading(U"1.00", U"2.00");
    ASSERT_TRUE(lastLog.ok());
    EXPECT_EQ(readBytes(dataLog()).substr(0, 6), "1     ");
}

TEST_F(DataLog, AFileThatCannotBeOpenedIsReportedWithItsPath) {
    fs::create_directory(dataLog());  // a directory where the file should be
    const FileResult created = files.createDataLog();
    EXPECT_EQ(created.failure, FileFailure::CannotOpen);
    EXPECT_EQ(created.path, dataLog());
    EXPECT_NE(created.message.find(fromUtf8(dataLog().u8string())), Text::npos);
    // The failure at start-up does not silence later ones; the reading tries the file again and
    // reports for itself.
    reading(U"1.00", U"2.00");
    EXPECT_EQ(lastLog.failure, FileFailure::CannotOpen);
}

TEST_F(DataLog, ADriveThatRefusesTheFileIsReportedAsNoPermission) {
    const fs::path refusing = refusingDirectory();
    if (refusing.empty()) {
        GTEST_SKIP() << kNoRefusingDirectory;
    }
    roots.map('C', refusing);
    const FileResult created = files.createDataLog();
    EXPECT_EQ(created.failure, FileFailure::CannotOpen);
    // `brief` is the fixed short text, while `message` carries the reason as well.
    EXPECT_EQ(created.brief, messages::kDataLogNotCreated);
    EXPECT_NE(created.message.find(U"没有权限"), Text::npos) << toUtf8(created.message);
    reading(U"1.00", U"2.00");  // tries to make the data log again, and is refused again
    EXPECT_EQ(lastLog.brief, messages::kDataLogNotCreated);
    EXPECT_NE(lastLog.message.find(U"没有权限"), Text::npos) << toUtf8(lastLog.message);
}

TEST_F(DataLog, AFullDiskIsToldAsSuchAndTheLineIsNotCounted) {
    const fs::path full = fullDevice();
    std::error_code ec;
    if (!full.empty()) {
        fs::create_symlink(full, dataLog(), ec);  // the data log's name leads to the full device
    }
    // `ec` is set when the link could not be made, for instance where the account may not create
    // symbolic links.
    if (full.empty() || ec) {
        GTEST_SKIP() << "no always-full device, or no symbolic link to it, here";
    }
    reading(U"1.00", U"2.00");
    // Opening the device succeeds and only the write fails, so the stage must be CannotWrite and
    // not CannotOpen.
    EXPECT_EQ(lastLog.failure, FileFailure::CannotWrite);
    EXPECT_EQ(lastLog.brief, messages::kDataLogNotWritten);
    EXPECT_NE(lastLog.message.find(U"磁盘已满"), Text::npos) << toUtf8(lastLog.message);
    EXPECT_EQ(state.dataLog.logCounter, 1);
}

TEST_F(DataLog, ALogHeldOpenByAnotherProgramIsToldAsInUseAndStaysWhereItIs) {
#ifndef _WIN32
    GTEST_SKIP() << "only Windows lets a program open a file so that no other may write, rename "
                    "or delete it";
#else
    ASSERT_TRUE(files.createDataLog().ok());
    reading(U"1.00", U"2.00");
    // Opened for reading with others allowed to read only, as a spreadsheet program opens it.
    const HANDLE other = CreateFileW(dataLog().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);

    // Appending needs write access, which the other handle's share mode refuses, so this already
    // fails at the open.
    reading(U"3.00", U"4.00");
    EXPECT_EQ(lastLog.failure, FileFailure::CannotOpen);
    EXPECT_NE(lastLog.message.find(U"文件正被使用"), Text::npos) << toUtf8(lastLog.message);

    // The save request makes the run end rename the log. Renaming needs delete access, which
    // FILE_SHARE_READ alone does not grant, hence CannotRename.
    files.saveButtonClicked();
    const RunEndResult end = files.windowCloseRunEnd(dateText, timeText);
    CloseHandle(other);
    EXPECT_EQ(end.dataLog.failure, FileFailure::CannotRename);
    EXPECT_NE(end.messageBox.find(U"文件正被使用"), Text::npos) << toUtf8(end.messageBox);
    EXPECT_NE(end.messageBox.find(fromUtf8(dataLog().u8string())), Text::npos)
        << "the operator is told where the data log still is";
    EXPECT_EQ(readBytes(dataLog()).substr(0, 6), "1     ");
#endif
}

TEST_F(DataLog, LinesStayOnCAfterARecordStepMadeFCurrent) {
    ASSERT_TRUE(files.createDataLog().ok());
    reading(U"1.00", U"2.00");
    files.recordButtonClicked();
    reading(U"3.00", U"4.00");
    reading(U"5.00", U"6.00");
    EXPECT_EQ(state.currentDrive, 'F');
    const std::string log = readBytes(dataLog());
    EXPECT_NE(log.find("2     " + kXLabel + "3.00"), std::string::npos);
    EXPECT_NE(log.find("3     " + kXLabel + "5.00"), std::string::npos);
    EXPECT_FALSE(fs::exists(f() / kDataLogFile));
}

}  // namespace
}  // namespace tiltcal::records::testing
