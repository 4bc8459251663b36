// The factory record's lines on their way: a record step never waits for another station's
// lock; its line waits in the queue, with the bytes its reading made, and lands in order once the
// file is free. What the run end cannot write goes, with its header, into a file in C:.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "records/code_page.h"
#include "station_process.h"
#include "support.h"

namespace tiltcal::records::testing {
namespace {

std::string header(const std::string& serial) {
    return kSerialLabel + serial + "\r\n";
}

// The other station holds only a shared lock: a record step that took a shared lock itself
// would get in beside it, so this catches a step that does not ask for the lock exclusively.
TEST_F(RecordsFixture, AnotherStationsSharedLockStopsTheRecordStepWhichWritesNothing) {
    writeBytes(factoryRecord(), "earlier\r\n");
    OtherLock other(factoryRecord(), /*shared=*/true);
    files.setLockWait(std::chrono::milliseconds(50));
    files.recordButtonClicked();
    reading(U"1.00", U"2.00", 5);
    EXPECT_EQ(lastRecord.failure, FileFailure::Locked);
    EXPECT_EQ(lastRecord.brief, U"记录文件被占用");
    EXPECT_EQ(readBytes(factoryRecord()), "earlier\r\n");
}

// The record files as the window uses them: the record queue's own thread writes.
class RecordWriter : public RecordsFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(files.createDataLog().ok());
        files.startRecordWriter([this] { ++changes; });
    }
    void record(TextView x) {
        files.recordButtonClicked();
        reading(x, U"0.50", 77);
        EXPECT_FALSE(state.factoryRecord.recordRequested) << "the step served the request";
    }
    std::atomic<int> changes{0};
};

TEST_F(RecordWriter, LinesWaitWhileAnotherStationHoldsTheLockAndLandInOrderOnceItIsFree) {
    writeBytes(factoryRecord(), "");
    OtherLock other(factoryRecord(), /*shared=*/false);
    for (int i = 1; i <= 5; ++i) {
        record(decimalText(i) + U".00");
        clock.time.minute = 5 + i;  // each line keeps the time of its own step
    }
    EXPECT_EQ(state.dataLog.logCounter, 6) << "every reading went into the data log";
    ASSERT_TRUE(waitFor([&] { return files.recordQueueResult().failure == FileFailure::Locked; }));
    const FileResult waiting = files.recordQueueResult();
    EXPECT_EQ(waiting.brief, U"记录文件被占用");
    EXPECT_NE(waiting.message.find(U"5行记录在等待"), Text::npos);
    EXPECT_GE(changes.load(), 1);
    EXPECT_EQ(fs::file_size(factoryRecord()), 0u);

    other.release();
    std::string expected = header("77");
    for (int i = 1; i <= 5; ++i) {
        const std::string minute = "14:0" + std::to_string(4 + i);
        std::string line = recordLine(i, std::to_string(i) + ".00", "0.50");
        line.replace(line.size() - 7, 5, minute);
        expected += line;
    }
    ASSERT_TRUE(waitFor([&] { return readBytes(factoryRecord()) == expected; }))
        << readBytes(factoryRecord());
    ASSERT_TRUE(waitFor([&] { return files.recordQueueResult().ok(); }));
    EXPECT_EQ(files.recordLinesWaiting(), 0u);
}

TEST_F(RecordWriter, TheEndButtonWaitsForWaitingLinesAndPutsTheBlankLineAfterThem) {
    files.setRunEndWait(std::chrono::seconds(30));
    writeBytes(factoryRecord(), "");
    auto other = std::make_unique<OtherLock>(factoryRecord(), false);
    record(U"1.00");
    record(U"2.00");
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other->release();
    });
    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    releaser.join();
    EXPECT_TRUE(end.blankLine.ok()) << toUtf8(end.blankLine.message);
    EXPECT_EQ(end.unwrittenLines, 0u);
    EXPECT_TRUE(end.messageBox.empty());
    EXPECT_EQ(readBytes(factoryRecord()), header("77") + recordLine(1, "1.00", "0.50") +
                                              recordLine(2, "2.00", "0.50") + "\r\n");
}

TEST_F(RecordWriter, WhatTheRunEndCannotWriteGoesWithItsHeaderIntoANewFileInC) {
    files.setRunEndWait(std::chrono::milliseconds(300));
    record(U"1.00");  // nobody holds the lock yet: this one lands
    ASSERT_TRUE(waitFor([&] { return files.recordLinesWaiting() == 0; }));
    const std::string landed = header("77") + recordLine(1, "1.00", "0.50");
    ASSERT_EQ(readBytes(factoryRecord()), landed);

    OtherLock other(factoryRecord(), false);
    record(U"2.00");
    record(U"3.00");
    // An earlier run end of the same second took the name already.
    const fs::path taken = c() / fs::u8path("出厂记录未写入 2024-3-7 14.05.00.txt");
    writeBytes(taken, "earlier\r\n");

    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    EXPECT_EQ(end.blankLine.failure, FileFailure::Locked);
    EXPECT_EQ(end.unwrittenLines, 2u);
    ASSERT_TRUE(end.unwrittenRecord.ok()) << toUtf8(end.unwrittenRecord.message);
    const fs::path aside = c() / fs::u8path("出厂记录未写入 2024-3-7 14.05.00 (2).txt");
    EXPECT_EQ(end.unwrittenRecord.path, aside);
    EXPECT_EQ(readBytes(aside),
              header("77") + recordLine(2, "2.00", "0.50") + recordLine(3, "3.00", "0.50"));
    EXPECT_EQ(readBytes(taken), "earlier\r\n");
    EXPECT_NE(end.messageBox.find(displayText(aside)), Text::npos);
    EXPECT_TRUE(end.dataLog.ok()) << "the data log is still deleted";

    other.release();
    EXPECT_EQ(readBytes(factoryRecord()), landed) << "nothing is written after the run end";
}

TEST_F(RecordWriter, WithNoFileInCEitherTheMessageBoxHoldsTheLines) {
    files.setRunEndWait(std::chrono::milliseconds(100));
    roots.unmap('F');
    record(U"1.00");
    const RunEndResult end = files.windowCloseRunEnd(dateText, timeText);
    EXPECT_EQ(end.unwrittenLines, 1u);
    ASSERT_TRUE(end.unwrittenRecord.ok());
    EXPECT_EQ(readBytes(end.unwrittenRecord.path), header("77") + recordLine(1, "1.00", "0.50"));

    // Once more with C: gone as well: the lines are in the message box itself.
    RecordsState next;
    RecordFiles nextFiles(next, roots, clock);
    nextFiles.setRunEndWait(std::chrono::milliseconds(100));
    nextFiles.startRecordWriter({});
    nextFiles.recordButtonClicked();
    Text date, time;
    nextFiles.appendFactoryRecord(U"4.00", U"0.50", date, time, 0);
    clock.time.second = 1;  // not the name the first run end took
    roots.unmap('C');
    const RunEndResult lost = nextFiles.windowCloseRunEnd(dateText, timeText);
    EXPECT_EQ(lost.unwrittenRecord.failure, FileFailure::DriveMissing);
    EXPECT_NE(lost.messageBox.find(U"序列号：无"), Text::npos);
    EXPECT_NE(lost.messageBox.find(U"4.00"), Text::npos);
}

}  // namespace
}  // namespace tiltcal::records::testing
