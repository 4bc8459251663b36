// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "support.h"

namespace tiltcal::records::testing {
namespace {

// A run with two data lines, ready to end.
class RunEnd : public RecordsFixture {
  protected:
    // Leaves the run unsaved: no test has a dated log unless it clicks save itself. The fatal
    // assertions matter here, since GoogleTest skips the test body when SetUp fails this way.
    void SetUp() override {
        ASSERT_TRUE(files.createDataLog().ok());
        reading(U"12.34", U"-0.56");
        reading(U"12.30", U"-0.51");
        logBytes = readBytes(dataLog());
        // An empty snapshot would let the later byte comparisons pass without showing that any
        // reading survived.
        ASSERT_FALSE(logBytes.empty());
    }

    fs::path saved(const std::string& utf8Name) const { return c() / savedLogFile(utf8Name); }

    // The working log's content before the run end, against which the renamed or left-behind file
    // is compared.
    std::string logBytes;
};

TEST_F(RunEnd, SavedDataLogTakesItsDatedNameWithTheSameBytes) {
    files.saveButtonClicked();
    // The second click must not undo the first: saving is a request that stays set, not a toggle.
    files.saveButtonClicked();
    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    ASSERT_TRUE(end.dataLog.ok()) << toUtf8(end.dataLog.message);
    EXPECT_EQ(end.finishAttempts, 1);
    EXPECT_TRUE(end.messageBox.empty());
    EXPECT_EQ(state.dataLog.finalLogName, U"倾角数据记录 2024-3-7 14.05.txt");
    EXPECT_EQ(end.dataLog.path, saved("倾角数据记录 2024-3-7 14.05.txt"));
    EXPECT_EQ(readBytes(saved("倾角数据记录 2024-3-7 14.05.txt")), logBytes);
    // The log is moved, not copied, so the working name must be free afterwards.
    EXPECT_FALSE(fs::exists(dataLog()));
}

TEST_F(RunEnd, UnsavedDataLogIsDeletedAndNoDatedFileAppears) {
    const RunEndResult end = files.windowCloseRunEnd(dateText, timeText);
    EXPECT_TRUE(end.dataLog.ok());
    EXPECT_FALSE(fs::exists(dataLog()));
    // Counts every entry in C:'s root, so a stray file under some other name would fail the test
    // too.
    EXPECT_EQ(std::distance(fs::directory_iterator(c()), fs::directory_iterator()), 0);
}

// With the plain name and (2) both taken, the search has to go on to (3). The two older files are
// read back because a rename that replaces its target would lose an earlier run.
TEST_F(RunEnd, SameMinuteTakesTheFirstFreeNumberedNameAndReplacesNothing) {
    writeBytes(saved("倾角数据记录 2024-3-7 14.05.txt"), "first run\r\n");
    writeBytes(saved("倾角数据记录 2024-3-7 14.05 (2).txt"), "second run\r\n");
    files.saveButtonClicked();
    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    ASSERT_TRUE(end.dataLog.ok()) << toUtf8(end.dataLog.message);
    EXPECT_EQ(state.dataLog.finalLogName, U"倾角数据记录 2024-3-7 14.05 (3).txt");
    EXPECT_EQ(readBytes(saved("倾角数据记录 2024-3-7 14.05.txt")), "first run\r\n");
    EXPECT_EQ(readBytes(saved("倾角数据记录 2024-3-7 14.05 (2).txt")), "second run\r\n");
    EXPECT_EQ(readBytes(saved("倾角数据记录 2024-3-7 14.05 (3).txt")), logBytes);
    EXPECT_FALSE(fs::exists(dataLog()));
}

TEST_F(RunEnd, BeforeAnyOutputModeTheSavedNameHasEmptyDateAndTime) {
    files.saveButtonClicked();
    const RunEndResult end = files.windowCloseRunEnd(U"", U"");
    ASSERT_TRUE(end.dataLog.ok());
    // Both spaces and the dot between hour and minute stay when the texts are empty, which gives
    // two spaces followed by "..txt".
    EXPECT_EQ(readBytes(saved("倾角数据记录  ..txt")), logBytes);
}

TEST_F(RunEnd, EndButtonWithoutRecordStepsPutsTheBlankLineOnC) {
    writeBytes(factoryRecord(), "kept\r\n");
    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    EXPECT_TRUE(end.blankLine.ok());
    EXPECT_EQ(end.blankLine.path, c() / kFactoryRecordFile);
    EXPECT_EQ(readBytes(c() / kFactoryRecordFile), "\r\n");
    // Without a record step in this run, an existing factory record on F: must not gain a blank
    // line.
    EXPECT_EQ(readBytes(factoryRecord()), "kept\r\n");
}

TEST_F(RunEnd, WindowCloseWritesNoBlankLineAnywhere) {
    // A record step comes first so that there is a factory record to which a blank line could
    // wrongly be added.
    files.recordButtonClicked();
    reading(U"1.00", U"1.00");
    const std::string record = readBytes(factoryRecord());
    files.windowCloseRunEnd(dateText, timeText);
    EXPECT_EQ(readBytes(factoryRecord()), record);
    EXPECT_FALSE(fs::exists(c() / kFactoryRecordFile));
}

TEST_F(RunEnd, DriveFGoneAfterARecordStepTheDataLogIsStillSaved) {
    files.recordButtonClicked();
    reading(U"1.00", U"1.00");
    files.saveButtonClicked();
    roots.unmap('F');
    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    EXPECT_EQ(end.blankLine.failure, FileFailure::DriveMissing);
    EXPECT_NE(end.blankLine.message.find(U"F盘"), Text::npos);
    EXPECT_TRUE(end.dataLog.ok());
    EXPECT_EQ(end.finishAttempts, 1);
    // A lost blank line alone is reported in its result, not in the message box.
    EXPECT_TRUE(end.messageBox.empty());
    EXPECT_TRUE(fs::exists(saved("倾角数据记录 2024-3-7 14.05.txt")));
    EXPECT_FALSE(fs::exists(c() / kFactoryRecordFile)) << "the blank line does not move to C:";
}

TEST_F(RunEnd, AFailedSaveIsRetriedOnceThenTheMessageBoxSaysWhereTheLogIs) {
    files.saveButtonClicked();
    // A date text that no file name in C:'s root can hold.
    const RunEndResult end = files.endButtonRunEnd(U"2024/3/7", timeText);
    // The slashes act as directory separators, and the directories they name do not exist, so the
    // rename fails on both attempts.
    EXPECT_EQ(end.dataLog.failure, FileFailure::CannotRename);
    EXPECT_EQ(end.finishAttempts, 2);
    EXPECT_NE(end.messageBox.find(fromUtf8(dataLog().u8string())), Text::npos);
    EXPECT_EQ(readBytes(dataLog()), logBytes) << "the data log stays under its working name";
}

TEST_F(RunEnd, TheGuardIsSpentByAFailedBlankLine) {
    files.saveButtonClicked();
    // A directory under the record's name makes opening it as a file fail.
    fs::create_directory(c() / kFactoryRecordFile);  // the blank line cannot be written
    const RunEndResult end = files.endButtonRunEnd(U"2024/3/7", timeText);
    EXPECT_EQ(end.blankLine.failure, FileFailure::CannotOpen);
    // The same bad date gives two attempts when the blank line succeeds. Here its failure has
    // already used up the single retry, so the log gets one.
    EXPECT_EQ(end.finishAttempts, 1);
    EXPECT_FALSE(end.messageBox.empty());
}

TEST_F(RunEnd, WindowCloseDoesNotRetryAndReportsALostDataLog) {
    files.saveButtonClicked();
    fs::remove(dataLog());
    const RunEndResult end = files.windowCloseRunEnd(dateText, timeText);
    EXPECT_EQ(end.dataLog.failure, FileFailure::CannotRename);
    // The end button would try twice; closing the window tries once.
    EXPECT_EQ(end.finishAttempts, 1);
    EXPECT_NE(end.messageBox.find(U"已经没有数据记录"), Text::npos);
}

TEST_F(RunEnd, AFailedDeletionIsReportedButNeedsNoMessageBox) {
    fs::remove(dataLog());
    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    // A log that is already gone counts as a failed deletion, not as success. The retry fails
    // alike, but no box appears because the run was never saved.
    EXPECT_EQ(end.dataLog.failure, FileFailure::CannotDelete);
    EXPECT_EQ(end.finishAttempts, 2);
    EXPECT_TRUE(end.messageBox.empty());
}

TEST_F(RunEnd, MissingDriveCAtRunEndIsTold) {
    files.saveButtonClicked();
    roots.unmap('C');
    const RunEndResult end = files.windowCloseRunEnd(dateText, timeText);
    // The missing drive is told apart from a failed rename, so the operator reads about C: itself.
    EXPECT_EQ(end.dataLog.failure, FileFailure::DriveMissing);
    EXPECT_NE(end.messageBox.find(U"C盘"), Text::npos);
}

// Number 1 leaves the name unchanged. The number goes before the last dot, since the time has a
// dot of its own: "14.05.txt" becomes "14.05 (2).txt".
TEST(NumberedLogName, InsertsTheNumberBeforeTheExtension) {
    EXPECT_EQ(numberedLogName(U"倾角数据记录 2024-3-7 14.05.txt", 1),
              U"倾角数据记录 2024-3-7 14.05.txt");
    EXPECT_EQ(numberedLogName(U"倾角数据记录 2024-3-7 14.05.txt", 2),
              U"倾角数据记录 2024-3-7 14.05 (2).txt");
    EXPECT_EQ(numberedLogName(U"倾角数据记录 2024-3-7 14.05.txt", 12),
              U"倾角数据记录 2024-3-7 14.05 (12).txt");
}

TEST(FinalLogName, ShortTimeTextIsTakenWholeInBothPlaces) {
    EXPECT_EQ(finalLogNameOf(U"2024-3-7", U"09:30"), U"倾角数据记录 2024-3-7 09.30.txt");
    // A one-character time serves as both hour and minute, so "9" gives "9.9".
    EXPECT_EQ(finalLogNameOf(U"2024-3-7", U"9"), U"倾角数据记录 2024-3-7 9.9.txt");
}

}  // namespace
}  // namespace tiltcal::records::testing
