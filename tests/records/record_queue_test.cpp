// SPDX-License-Identifier: MIT
// The factory record's lines on their way: a record step never waits for another station's
// lock; its line waits in the queue, with the bytes its reading made, and lands in order once the
// file is free. What the run end cannot write goes, with its header, into a file in C:.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// ----- The writer over a file step of the test's own ---------------------------------------

RecordEntry entry(const std::string& line) {
    RecordEntry e;
    e.fileName = U"record.txt";
    e.headerBytes = "H\r\n";
    e.lineBytes = line + "\r\n";
    e.lineText = fromUtf8(line);
    return e;
}

// A file step that answers from a script, one outcome a call (then success), records what each
// call was asked to write, and can be held inside a call until the test lets it go.
class ScriptedStep {
  public:
    explicit ScriptedStep(std::vector<FileOpResult> script = {}) : script_(std::move(script)) {}
    // A test that fails early may leave a writer held in the step (a detached one, too): it is
    // let go and waited for here, so that nothing waits on this object once it is gone.
    ~ScriptedStep() {
        release();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_ == 0; });
    }
    ScriptedStep(const ScriptedStep&) = delete;
    ScriptedStep& operator=(const ScriptedStep&) = delete;

    RecordQueue::FileStep step() {
        return [this](const fs::path&, const SharedAppend& request) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++inside_;
            asked_.emplace_back(request.bytes);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
            --inside_;
            changed_.notify_all();
            SharedAppendResult r;
            if (calls_ < script_.size()) {
                r.op = script_[calls_];
            }
            ++calls_;
            if (r.op.ok() || r.op.stage == FileStage::Close) {
                file_ += request.bytes;
            }
            return r;
        };
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    /// Waits until `n` calls have been made (the last may be held).
    bool waitAsked(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return asked_.size() >= n; });
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    std::string file() {
        std::lock_guard<std::mutex> lock(mutex_);
        return file_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FileOpResult> script_;
    std::size_t calls_ = 0;
    std::size_t inside_ = 0;  // calls in the step now
    bool holding_ = false;
    std::vector<std::string> asked_;
    std::string file_;
};

class Writer : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp.path() / "F");
        roots.map('F', tmp.path() / "F");
    }
    TempDir tmp;
    MappedDriveRoots roots;
};

TEST_F(Writer, ALineAddedWhileAWriteIsUnderWayIsWrittenByTheNextOne) {
    ScriptedStep file;
    RecordQueue queue(roots);
    queue.setFileStep(file.step());
    file.hold();
    queue.startWriter({});
    queue.push(entry("1"));
    ASSERT_TRUE(file.waitAsked(1));
    queue.push(entry("2"));
    file.release();
    ASSERT_TRUE(waitFor([&] { return queue.waiting() == 0; }));
    EXPECT_EQ(file.asked(), (std::vector<std::string>{"1\r\n", "2\r\n"}));
    EXPECT_EQ(file.file(), "1\r\n2\r\n");
}

TEST_F(Writer, ANewReasonAtTheSameStepIsToldAndAFailedCloseIsNeverWrittenAgain) {
    const auto at = [](FileStage stage, std::errc e) {
        return FileOpResult{stage, std::make_error_code(e)};
    };
    // Calls: cannot open (missing), the same again, cannot open (no permission), written but
    // the close failed, written.
    ScriptedStep file({at(FileStage::Open, std::errc::no_such_file_or_directory),
                       at(FileStage::Open, std::errc::no_such_file_or_directory),
                       at(FileStage::Open, std::errc::permission_denied),
                       at(FileStage::Close, std::errc::io_error)});
    RecordQueue queue(roots);
    queue.setFileStep(file.step());
    std::vector<std::error_code> told;
    std::mutex toldMutex;
    queue.startWriter([&] {
        std::lock_guard<std::mutex> lock(toldMutex);
        told.push_back(queue.status().last.op.error);
    });
    queue.push(entry("1"));
    ASSERT_TRUE(waitFor([&] { return queue.waiting() == 0; }));
    queue.push(entry("2"));
    ASSERT_TRUE(waitFor([&] { return queue.waiting() == 0 && file.asked().size() == 5; }));
    queue.stop();
    EXPECT_EQ(told, (std::vector<std::error_code>{
                        std::make_error_code(std::errc::no_such_file_or_directory),
                        std::make_error_code(std::errc::permission_denied),
                        std::make_error_code(std::errc::io_error), std::error_code()}));
    EXPECT_EQ(file.file(), "1\r\n2\r\n") << "the line whose close failed went in once";
}

TEST_F(Writer, AHungWriteDoesNotHoldTheRunEndAndItsLinesAreNeverWrittenTwice) {
    ScriptedStep file;
    auto queue = std::make_unique<RecordQueue>(roots);
    queue->setFileStep(file.step());
    file.hold();  // a share that does not answer
    std::atomic<int> told{0};
    // Both lines wait before the writer starts, so that its first write claims them together.
    queue->push(entry("1"));
    queue->push(entry("2"));
    queue->startWriter([&] { ++told; });
    ASSERT_TRUE(file.waitAsked(1));
    queue->push(entry("3"));  // after the write started: not part of it

    auto drained = std::async(std::launch::async, [&] {
        return queue->drain(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    });
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the run end waited on the hung write";
    EXPECT_FALSE(drained.get());
    const RecordQueue::Left left = queue->takeLeft();
    ASSERT_EQ(left.claimed.size(), 2u);
    EXPECT_EQ(left.claimed[0].lineBytes, "1\r\n");
    ASSERT_EQ(left.unwritten.size(), 1u);
    EXPECT_EQ(left.unwritten[0].lineBytes, "3\r\n");

    queue.reset();   // the queue goes; the hung writer stays behind
    file.release();  // the share answers at last
    ASSERT_TRUE(waitFor([&] { return file.file() == "1\r\n2\r\n"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(file.asked().size(), 1u) << "nothing was written after the run end";
    EXPECT_EQ(told.load(), 0) << "no report after the run end";
}

// An outbox that notes what it was handed, by each line's bytes.
class NotingOutbox : public RecordOutbox {
  public:
    void keep(const RecordEntry& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back(line.lineBytes);
    }
    void written(const std::vector<const RecordEntry*>& lines, const fs::path&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const RecordEntry* e : lines) {
            written_.push_back(e->lineBytes);
        }
    }
    void putAside(const std::vector<RecordEntry>&, const fs::path&, bool) override {}
    void appending(const std::vector<const RecordEntry*>& lines,
                   const std::vector<std::uint64_t>& offsets, const FileEnd& at) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            noted_.push_back({lines[i]->lineBytes, offsets[i], at});
        }
    }
    struct Noted {
        std::string line;
        std::uint64_t offset;
        FileEnd at;
    };
    std::vector<Noted> noted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return noted_;
    }
    std::vector<std::string> kept() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }
    std::vector<std::string> written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> kept_, written_;
    std::vector<Noted> noted_;
};

// Where each line's own bytes went, noted before the real append under the file's lock: with
// the header in front, and again after another station's lines (header written once more).
TEST_F(Writer, WithAnOutboxEachLinesPlaceInTheFileIsNotedBeforeItsAppend) {
    NotingOutbox outbox;
    RecordQueue queue(roots);
    queue.setOutbox(&outbox);
    const fs::path file = tmp.path() / "F" / "record.txt";
    writeBytes(file, "earlier\r\n");
    RecordEntry first = entry("1");
    first.writesHeader = true;
    queue.push(first);
    queue.push(entry("2"));
    ASSERT_TRUE(queue.writeWaiting(std::chrono::milliseconds(100)).ok());
    writeBytes(file, readBytes(file) + "another station\r\n");
    queue.push(entry("3"));
    ASSERT_TRUE(queue.writeWaiting(std::chrono::milliseconds(100)).ok());
    ASSERT_EQ(readBytes(file), "earlier\r\nH\r\n1\r\n2\r\nanother station\r\nH\r\n3\r\n");
    const auto now = fileIdentity(file);
    ASSERT_TRUE(now);
    const std::string bytes = readBytes(file);
    ASSERT_EQ(outbox.noted().size(), 3u);
    for (const NotingOutbox::Noted& n : outbox.noted()) {
        EXPECT_EQ(bytes.substr(n.offset, n.line.size()), n.line) << n.line;
        EXPECT_EQ(n.at.inode, now->inode);
        EXPECT_EQ(n.at.device, now->device);
    }
}

// A share hung inside the write of line 1: lines recorded meanwhile are kept at once all the
// same (the keeper never waits for the file step), every line the file step is asked for was
// kept before, and the hung write's line, taken late, is never told as written.
TEST_F(Writer, WithAnOutboxLinesAreKeptBeforeTheFileAndAHungWritersLinesAreNeverToldWritten) {
    ScriptedStep file;
    NotingOutbox outbox;
    std::mutex askedMutex;
    std::vector<std::pair<std::string, std::vector<std::string>>> askedWhenKept;
    auto queue = std::make_unique<RecordQueue>(roots);
    queue->setFileStep([&, step = file.step()](const fs::path& path, const SharedAppend& r) {
        {
            std::lock_guard<std::mutex> lock(askedMutex);
            askedWhenKept.emplace_back(r.bytes, outbox.kept());
        }
        return step(path, r);
    });
    queue->setOutbox(&outbox);
    queue->startWriter({});
    queue->push(entry("0"));
    ASSERT_TRUE(waitFor([&] { return outbox.written().size() == 1; }));
    EXPECT_EQ(outbox.written(), (std::vector<std::string>{"0\r\n"}));

    file.hold();  // a share that does not answer
    queue->push(entry("1"));
    ASSERT_TRUE(file.waitAsked(2));  // the writer is inside the file step with line 1 alone
    queue->push(entry("2"));
    queue->push(entry("3"));
    ASSERT_TRUE(waitFor([&] { return outbox.kept().size() == 4; }))
        << "lines recorded while the file step hangs stay in memory only";
    EXPECT_EQ(outbox.kept(), (std::vector<std::string>{"0\r\n", "1\r\n", "2\r\n", "3\r\n"}));
    {
        std::lock_guard<std::mutex> lock(askedMutex);
        for (const auto& [bytes, kept] : askedWhenKept) {
            EXPECT_NE(std::find(kept.begin(), kept.end(), bytes), kept.end())
                << bytes << " went to the file before it was kept";
        }
    }

    EXPECT_FALSE(queue->drain(std::chrono::milliseconds(50), std::chrono::milliseconds(50)));
    const RecordQueue::Left left = queue->takeLeft();
    ASSERT_EQ(left.claimed.size(), 1u);
    EXPECT_EQ(left.claimed[0].lineBytes, "1\r\n");
    ASSERT_EQ(left.unwritten.size(), 2u);
    EXPECT_TRUE(left.unwritten[0].kept && left.unwritten[1].kept);
    queue.reset();
    file.release();  // the share takes the line late
    ASSERT_TRUE(waitFor([&] { return file.file() == "0\r\n1\r\n"; }));
    // Nothing to wait for here (the late write tells nobody): a moment for a wrong note to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(outbox.written().size(), 1u) << "the late line was told as written";
}

TEST_F(Writer, WithAnOutboxALinePushedWhileAnotherStationHoldsTheLockIsKeptAtOnce) {
    // Another station holds the file for a long while: every call finds it locked.
    ScriptedStep file(std::vector<FileOpResult>(
        100000, FileOpResult{FileStage::Lock, std::make_error_code(std::errc::timed_out)}));
    NotingOutbox outbox;
    RecordQueue queue(roots);
    queue.setFileStep(file.step());
    queue.setOutbox(&outbox);
    queue.startWriter({});
    queue.push(entry("1"));
    ASSERT_TRUE(file.waitAsked(1));
    queue.push(entry("2"));
    ASSERT_TRUE(waitFor([&] { return outbox.kept().size() == 2; }));
    EXPECT_EQ(file.file(), "") << "nothing went to the locked file";
    EXPECT_EQ(queue.waiting(), 2u);
    queue.stop();
}

// A slow share, not a hung one: the write under way when the run end's wait is over comes back
// within the grace a write has, and its line is written and told so, never left as claimed
// (to be put aside as possibly late) nor as unwritten.
TEST_F(Writer, AWriteLongerThanTheRunEndsWaitButWithinTheGraceIsToldWritten) {
    using Clock = std::chrono::steady_clock;
    const auto wait = std::chrono::milliseconds(50);
    // Shared with the step: a writer left inside it (a queue that did not wait) outlives the test.
    struct Step {
        std::mutex m;
        std::condition_variable changed;
        bool asked = false;
        std::optional<Clock::time_point> drainStarted;
        std::string file;
    };
    const auto st = std::make_shared<Step>();
    NotingOutbox outbox;
    RecordQueue queue(roots);
    queue.setFileStep([st, wait](const fs::path&, const SharedAppend& request) {
        std::unique_lock<std::mutex> lock(st->m);
        st->asked = true;
        st->changed.notify_all();
        st->changed.wait(lock, [&] { return st->drainStarted.has_value(); });
        // Past the run end's wait, and well within the grace after it.
        st->changed.wait_until(lock, *st->drainStarted + wait + std::chrono::milliseconds(20),
                               [] { return false; });
        st->file += request.bytes;
        return SharedAppendResult{};
    });
    queue.setOutbox(&outbox);
    queue.startWriter({});
    queue.push(entry("1"));
    {
        std::unique_lock<std::mutex> lock(st->m);
        ASSERT_TRUE(
            st->changed.wait_for(lock, std::chrono::seconds(20), [&] { return st->asked; }));
        st->drainStarted = Clock::now();
    }
    st->changed.notify_all();
    EXPECT_TRUE(queue.drain(wait, wait));
    const RecordQueue::Left left = queue.takeLeft();
    EXPECT_TRUE(left.claimed.empty());
    EXPECT_TRUE(left.unwritten.empty());
    EXPECT_EQ(outbox.written(), (std::vector<std::string>{"1\r\n"}));
    std::lock_guard<std::mutex> lock(st->m);
    EXPECT_EQ(st->file, "1\r\n");
}

// With an outbox the writer tries the lock itself, between its own pauses: another station
// holding the file for a moment shorter than the writer's lock wait is waited out within one
// attempt, which no one is told about as a failure.
TEST_F(Writer, WithAnOutboxALockHeldForAMomentIsWaitedOutWithinOneAttempt) {
    using Clock = std::chrono::steady_clock;
    const auto held = RecordQueue::kWriterLockWait - std::chrono::milliseconds(30);
    std::mutex m;
    std::optional<Clock::time_point> first;
    std::string file;
    NotingOutbox outbox;
    RecordQueue queue(roots);
    queue.setFileStep([&](const fs::path&, const SharedAppend& request) {
        std::lock_guard<std::mutex> lock(m);
        const auto now = Clock::now();
        if (!first) {
            first = now;
        }
        SharedAppendResult r;
        if (now < *first + held) {
            r.op = FileOpResult{FileStage::Lock, std::make_error_code(std::errc::timed_out)};
        } else {
            file += request.bytes;
        }
        return r;
    });
    queue.setOutbox(&outbox);
    std::atomic<int> changes{0};
    queue.startWriter([&] { ++changes; });
    queue.push(entry("1"));
    ASSERT_TRUE(waitFor([&] { return outbox.written().size() == 1; }));
    EXPECT_EQ(changes.load(), 0) << "the held lock was told as a failed attempt";
    EXPECT_TRUE(queue.status().last.ok());
    queue.stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(file, "1\r\n");
}

#ifndef _WIN32
// The factory record as a FIFO that nobody reads: open() blocks, as on a share that no longer
// answers.
TEST_F(RecordWriter, AHungShareEndsTheRunWithinItsWaitAndTheLateLineArrivesOnce) {
    ASSERT_EQ(::mkfifo(factoryRecord().c_str(), 0666), 0);
    files.setRunEndWait(std::chrono::milliseconds(200));
    record(U"1.00");
    ASSERT_TRUE(waitFor([&] { return files.recordWriteUnderWay(); }));  // in open()
    record(U"2.00");
    // The label's cue once the write has taken longer than one that answers (asked for a moment
    // that far ahead, so that no clock is waited for).
    const auto ahead = [] { return std::chrono::steady_clock::now() + RecordQueue::kWriteGrace; };
    ASSERT_TRUE(waitFor([&] { return !files.recordWriteStuck(ahead()).path.empty(); }));
    const FileResult stuck = files.recordWriteStuck(ahead());
    EXPECT_EQ(stuck.brief, U"F盘写入受阻");
    EXPECT_NE(stuck.message.find(U"写入受阻"), Text::npos) << toUtf8(stuck.message);
    EXPECT_NE(stuck.message.find(U"2行记录在等待"), Text::npos) << toUtf8(stuck.message);
    EXPECT_NE(stuck.message.find(displayText(factoryRecord())), Text::npos)
        << toUtf8(stuck.message);

    auto ended =
        std::async(std::launch::async, [&] { return files.endButtonRunEnd(dateText, timeText); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the run end hung with the share";
    const RunEndResult end = ended.get();
    EXPECT_EQ(end.unwrittenLines, 2u);
    EXPECT_EQ(end.lateLines, 1u);
    EXPECT_TRUE(end.dataLog.ok());
    ASSERT_TRUE(end.unwrittenRecord.ok()) << toUtf8(end.unwrittenRecord.message);
    const std::string aside = readBytes(end.unwrittenRecord.path);
    const std::string line1 = recordLine(1, "1.00", "0.50");
    const std::string line2 = recordLine(2, "2.00", "0.50");
    ASSERT_NE(aside.find(line1), std::string::npos);
    EXPECT_LT(aside.find(toCodePage936(U"可能稍后仍会出现在出厂记录里")), aside.find(line1))
        << "the late line is marked";
    EXPECT_LT(aside.find(line1), aside.find(line2));
    EXPECT_NE(end.messageBox.find(U"可能稍后仍会出现在出厂记录里"), Text::npos);

    // The share answers: the line it held arrives, once, and nothing else ever does.
    const int fd = ::open(factoryRecord().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string arrived;
    ASSERT_TRUE(waitFor([&] {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            arrived.append(buffer, static_cast<std::size_t>(n));
        }
        return n == 0 && !arrived.empty();  // written, and the writer's end closed
    }));
    ::close(fd);
    EXPECT_EQ(arrived, header("77") + line1);
}
#endif

}  // namespace
}  // namespace tiltcal::records::testing
