// SPDX-License-Identifier: MIT
// One console per station (the lock in the root of C:) and what start-up does with a data log
// that a run which never ended left behind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/code_page.h"
#include "records/station_lock.h"
#include "station_process.h"
#include "support.h"

namespace tiltcal::records::testing {
namespace {

// The parent test sets this variable and the child process reads it back, so both sides share the
// constant. Its value is the temporary directory that contains C, not C itself.
constexpr char kHolderRoot[] = "TILTCAL_TEST_STATION_C";

// Bare file names of one directory, without descending into subdirectories. A set makes
// comparisons independent of the order in which the directory is listed, and an exact match also
// shows that no extra file appeared.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().u8string());
    }
    return names;
}

// The station's console in a process of its own: takes the station in $TILTCAL_TEST_STATION_C,
// says so with the file "held" beside it, and stays until it is killed. Runs only when a test
// starts it.
TEST(StationHolder, DISABLED_HoldsTheStationUntilKilled) {
    const fs::path root = fs::u8path(variable(kHolderRoot));
    // Without the variable, root is empty and root / "C" would be a relative path in the working
    // directory, so a run started by hand stops here.
    ASSERT_FALSE(root.empty());
    MappedDriveRoots roots({{'C', root / "C"}});
    StationLock lock;
    ASSERT_TRUE(lock.acquire(roots).held());
    // Written only once the lock is held, so a parent that sees the file knows the station is
    // taken. It lies beside C, so listings of C are not affected.
    writeBytes(root / "held", "");
    // Outlasts the parent's default 20-second wait, yet still ends the child if nobody kills it.
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

class Station : public RecordsFixture {};

TEST_F(Station, TheLockHoldsThisProcessIdAndASecondHolderIsToldWhoHasIt) {
    writeBytes(c() / "tiltcal.lock", "1999999999\r\n");  // left by a console long gone
    StationLock first;
    const StationLock::Result taken = first.acquire(roots);
    ASSERT_TRUE(taken.held());
    EXPECT_EQ(taken.file, c() / "tiltcal.lock");
    EXPECT_EQ(readBytes(taken.file), std::to_string(currentProcessId()) + "\r\n");

    const std::string before = readBytes(taken.file);
    StationLock second;
    const StationLock::Result refused = second.acquire(roots);
    EXPECT_EQ(refused.outcome, StationLock::Outcome::HeldByOther);
    ASSERT_TRUE(refused.otherProcess.has_value());
    EXPECT_EQ(*refused.otherProcess, currentProcessId());
    EXPECT_EQ(readBytes(taken.file), before) << "the refused console changed the lock file";
    const Text message = stationBusyMessage(refused);
    EXPECT_NE(message.find(decimalText(currentProcessId())), Text::npos);
    EXPECT_NE(message.find(U"没有改动任何文件"), Text::npos);

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(second.acquire(roots).held());
}

// As on a file system without locks on folders: the file's lock alone keeps a second console out.
TEST_F(Station, WithoutTheFolderLockTwoConsolesOnOneDriveCNeverBothHoldIt) {
    StationLock one;
    StationLock two;
    one.setFolderLock(false);
    two.setFolderLock(false);
    ASSERT_TRUE(one.acquire(roots).held());
    EXPECT_EQ(two.acquire(roots).outcome, StationLock::Outcome::HeldByOther);
    EXPECT_FALSE(two.held());
    EXPECT_TRUE(one.verify(roots).result.held());
}

// What the holder's lock file says is read back as the number it holds.
TEST_F(Station, ASecondHolderReadsTheIdTheLockFileHolds) {
    // The line end is optional, and text that gives no number yields no id at all.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"1999\r\n", 1999},
        {"2080\r\n", 2080},
        {"345", 345},
        {"x1\r\n", std::nullopt},
    };
    StationLock holder;
    ASSERT_TRUE(holder.acquire(roots).held());
    for (const auto& [bytes, id] : cases) {
        // The holder's own id is overwritten in the same file while the lock stays held. The
        // refusal must therefore come from the lock, whatever the text says; the text only
        // supplies the id to report.
        writeBytes(c() / "tiltcal.lock", bytes);
        StationLock second;
        const StationLock::Result refused = second.acquire(roots);
        EXPECT_EQ(refused.outcome, StationLock::Outcome::HeldByOther) << bytes;
        EXPECT_EQ(refused.otherProcess, id) << bytes;
    }
}

TEST_F(Station, ConsolesOnDifferentDrivesCWorkSideBySide) {
    fs::create_directories(tmp.path() / "C2");
    MappedDriveRoots other({{'C', tmp.path() / "C2"}});
    StationLock one;
    StationLock two;
    EXPECT_TRUE(one.acquire(roots).held());
    EXPECT_TRUE(two.acquire(other).held());
}

TEST_F(Station, MissingDriveCCreatesNothingAndTheLockIsTakenWhenCIsBack) {
    // Only the mapping goes away. The directory stays on disk, which is why it can still be listed
    // below to show that nothing was created.
    roots.unmap('C');
    StationLock lock;
    EXPECT_EQ(lock.acquire(roots).outcome, StationLock::Outcome::DriveMissing);
    files.setStationLock(&lock);
    EXPECT_EQ(files.createDataLog().failure, FileFailure::DriveMissing);
    EXPECT_TRUE(namesIn(c()).empty());

    roots.map('C', c());
    // No acquire call is made here: appending the line takes the station through the pointer given
    // to setStationLock and creates the log as well.
    reading(U"1.00", U"2.00");
    ASSERT_TRUE(lastLog.ok()) << toUtf8(lastLog.message);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(namesIn(c()), (std::set<std::string>{"tiltcal.lock", "倾角数据记录.txt"}));
}

TEST_F(Station, WhileAnotherConsoleHoldsTheStationNothingInCIsTouched) {
    StationLock other;
    ASSERT_TRUE(other.acquire(roots).held());
    writeBytes(dataLog(), "the other console's line\r\n");
    const std::string otherLog = readBytes(dataLog());

    StationLock mine;
    files.setStationLock(&mine);
    const FileResult created = files.createDataLog();
    EXPECT_EQ(created.failure, FileFailure::StationBusy);
    EXPECT_EQ(created.brief, U"工位已被占用");
    EXPECT_NE(created.message.find(decimalText(currentProcessId())), Text::npos);
    // No record is requested in this state, so reading() goes through the data-log stage only and
    // lastLog is the result to check.
    reading(U"1.00", U"2.00");
    EXPECT_EQ(lastLog.failure, FileFailure::StationBusy);
    const RunEndResult end = files.endButtonRunEnd(dateText, timeText);
    EXPECT_EQ(end.blankLine.failure, FileFailure::StationBusy);
    EXPECT_EQ(end.dataLog.failure, FileFailure::StationBusy);

    EXPECT_EQ(readBytes(dataLog()), otherLog);
    EXPECT_EQ(namesIn(c()), (std::set<std::string>{"tiltcal.lock", "倾角数据记录.txt"}));
}

TEST_F(Station, ALockLeftByAKilledConsoleDoesNotBlockTheNextStart) {
    // The name must match the suite and test above exactly, because the child uses it as its gtest
    // filter. With a mismatch no test would run and "held" would never appear.
    ChildProcess holder("StationHolder.DISABLED_HoldsTheStationUntilKilled",
                        {{kHolderRoot, tmp.path().u8string()}});
    ASSERT_TRUE(waitFor([&] { return fs::exists(tmp.path() / "held"); }))
        << "the holding console did not start";
    StationLock next;
    const StationLock::Result refused = next.acquire(roots);
    EXPECT_EQ(refused.outcome, StationLock::Outcome::HeldByOther);
    // -1 stands for a missing id, so that case fails the comparison instead of throwing.
    EXPECT_EQ(refused.otherProcess.value_or(-1), holder.id());

    holder.kill();
    holder.wait();
    // The polled call is itself the acquisition, so next holds the station when it returns true.
    // Polling allows for a system that frees a dead process's locks a moment after its end.
    ASSERT_TRUE(waitFor([&] { return next.acquire(roots).held(); }))
        << "the lock outlived its process";
    EXPECT_EQ(readBytes(c() / "tiltcal.lock"), std::to_string(currentProcessId()) + "\r\n");
}

// A clean-up script, an operator tidying C: or a virus scanner deletes the lock file, or puts
// another file of that name in its place: a second console is still refused, and the first one
// notices at its next step and takes a new lock file before it writes.
TEST_F(Station, ALockFileDeletedOrReplacedIsTakenAgainAndASecondConsoleIsStillRefused) {
    // Each tidy-up says whether it got rid of the file: on Windows a held lock file cannot be
    // deleted at all.
    const std::vector<std::pair<const char*, std::function<bool(const fs::path&)>>> tidyUps = {
        {"deleted",
         [](const fs::path& file) {
             // The error_code overload returns false where the system refuses the deletion,
             // instead of throwing.
             std::error_code ec;
             return fs::remove(file, ec);
         }},
        {"replaced",
         [](const fs::path& file) {
             std::error_code ec;
             if (!fs::remove(file, ec)) {
                 return false;
             }
             writeBytes(file, "999\r\n");
             return true;
         }},
    };
    for (const auto& [name, tidyUp] : tidyUps) {
        SCOPED_TRACE(name);
        // Each round has its own state, record files and lock, so a notice from the "deleted"
        // round cannot show up in the "replaced" one.
        RecordsState runState;
        RecordFiles run(runState, roots, clock);
        StationLock mine;
        run.setStationLock(&mine);
        ASSERT_TRUE(run.createDataLog().ok());
        const fs::path file = c() / "tiltcal.lock";
        const bool gone = tidyUp(file);
#ifdef _WIN32
        EXPECT_FALSE(gone) << "a held lock file could be deleted";
#else
        ASSERT_TRUE(gone);
#endif

        // Where the tidy-up worked, the path now has no file or an unlocked one, so this refusal
        // cannot come from a lock on that file.
        StationLock second;
        EXPECT_EQ(second.acquire(roots).outcome, StationLock::Outcome::HeldByOther)
            << "a second console got in beside the first";

        // This append is the step that notices the loss, so the notice can be taken only after it.
        ASSERT_TRUE(run.appendDataLogLine(U"1.00", U"2.00", dateText, timeText).ok());
        const FileResult notice = run.takeStationNotice();
        if (gone) {
            EXPECT_EQ(notice.brief, U"工位锁被删除");
            // rfind with position 0 looks only at the start, so the result 0 means the message
            // begins with this text.
            EXPECT_EQ(notice.message.rfind(U"工位锁文件", 0), 0u) << toUtf8(notice.message);
        }
        EXPECT_EQ(readBytes(file), std::to_string(currentProcessId()) + "\r\n");
        EXPECT_TRUE(mine.held());
        ASSERT_TRUE(run.appendDataLogLine(U"1.00", U"2.00", dateText, timeText).ok());
        // Taking the notice clears it; an ok result means there is nothing to tell.
        EXPECT_TRUE(run.takeStationNotice().ok()) << "told once";
        EXPECT_EQ(second.acquire(roots).outcome, StationLock::Outcome::HeldByOther);
        EXPECT_EQ(second.last().otherProcess.value_or(-1), currentProcessId());
        run.windowCloseRunEnd(dateText, timeText);
    }
}

// The lock file deleted, and made again and locked by another console before this one's next
// step: this console has lost the station and lets all of it go, so that once the other ends
// a console started anew takes it.
TEST_F(Station, ALockFileAnotherMadeAgainIsLeftToItAndTheStationIsFreeOnceItGoes) {
#ifdef _WIN32
    GTEST_SKIP() << "a held lock file cannot be deleted on Windows";
#else
    StationLock mine;
    ASSERT_TRUE(mine.acquire(roots).held());
    const fs::path file = c() / "tiltcal.lock";
    ASSERT_TRUE(fs::remove(file));
    auto other = std::make_unique<OtherLock>(file, /*shared=*/false);
    const StationLock::Check check = mine.verify(roots);
    EXPECT_TRUE(check.retaken);
    EXPECT_EQ(check.result.outcome, StationLock::Outcome::HeldByOther);
    EXPECT_FALSE(mine.held());
    other.reset();
    StationLock fresh;
    EXPECT_TRUE(fresh.acquire(roots).held());
#endif
}

// ----- A data log left by a run that did not end -------------------------------------------

class LeftOverLog : public RecordsFixture {
  protected:
    fs::path inC(const std::string& utf8Name) const { return c() / fs::u8path(utf8Name); }
    void leaveLog(const std::string& bytes) {
        writeBytes(dataLog(), bytes);
        // Set after writing, since writing would change the time. It differs from the fake clock's
        // 2024-3-7 14:05, so the expected names can come only from the file.
        ASSERT_TRUE(setFileModifiedTime(dataLog(), {2024, 3, 6, 9, 8, 7}));
    }
};

TEST_F(LeftOverLog, IsKeptUnderItsModificationTimeAndANewEmptyLogStarts) {
    leaveLog("1     left over\r\n");
    // Starts on another drive so that the check below shows createDataLog switching to C.
    state.currentDrive = 'F';
    ASSERT_TRUE(files.createDataLog().ok());
    EXPECT_EQ(state.currentDrive, 'C');

    const fs::path kept = inC("倾角数据记录 未结束 2024-3-6 09.08.07.txt");
    EXPECT_EQ(readBytes(kept), "1     left over\r\n");
    EXPECT_EQ(files.keptLog(), kept);
    EXPECT_EQ(fs::file_size(dataLog()), 0u);
    const Text notice = files.takeKeptLogNotice();
    EXPECT_NE(notice.find(U"倾角数据记录 未结束 2024-3-6 09.08.07.txt"), Text::npos);
    EXPECT_NE(notice.find(displayText(c())), Text::npos);
    EXPECT_TRUE(files.takeKeptLogNotice().empty()) << "the operator is told once";

    reading(U"1.00", U"2.00");
    // Numbering restarts at 1 in the new log: the line number is padded with blanks to six
    // characters.
    EXPECT_EQ(readBytes(dataLog()).substr(0, 6), "1     ");
    EXPECT_EQ(readBytes(kept), "1     left over\r\n");
}

TEST_F(LeftOverLog, ATakenNameGetsTheFirstFreeNumberAndNothingIsReplaced) {
    // The plain name and (2) are both taken, so the third log must become (3).
    writeBytes(inC("倾角数据记录 未结束 2024-3-6 09.08.07.txt"), "first\r\n");
    writeBytes(inC("倾角数据记录 未结束 2024-3-6 09.08.07 (2).txt"), "second\r\n");
    leaveLog("third\r\n");
    ASSERT_TRUE(files.createDataLog().ok());
    EXPECT_EQ(readBytes(inC("倾角数据记录 未结束 2024-3-6 09.08.07.txt")), "first\r\n");
    EXPECT_EQ(readBytes(inC("倾角数据记录 未结束 2024-3-6 09.08.07 (2).txt")), "second\r\n");
    EXPECT_EQ(readBytes(inC("倾角数据记录 未结束 2024-3-6 09.08.07 (3).txt")), "third\r\n");
    EXPECT_NE(files.takeKeptLogNotice().find(U"(3)"), Text::npos);
}

TEST_F(LeftOverLog, AnEmptyOneIsReusedWithoutANotice) {
    leaveLog("");
    ASSERT_TRUE(files.createDataLog().ok());
    // No lock file is listed because this test sets no station lock on files.
    EXPECT_EQ(namesIn(c()), std::set<std::string>{"倾角数据记录.txt"});
    EXPECT_TRUE(files.takeKeptLogNotice().empty());
    EXPECT_TRUE(files.keptLog().empty());
}

TEST_F(LeftOverLog, FoundWhenCComesBackItIsKeptBeforeTheFirstLine) {
    roots.unmap('C');
    EXPECT_FALSE(files.createDataLog().ok());
    leaveLog("from before\r\n");
    roots.map('C', c());
    reading(U"1.00", U"2.00");
    ASSERT_TRUE(lastLog.ok());
    EXPECT_EQ(readBytes(inC("倾角数据记录 未结束 2024-3-6 09.08.07.txt")), "from before\r\n");
    EXPECT_EQ(readBytes(dataLog()).substr(0, 6), "1     ");
    EXPECT_FALSE(files.takeKeptLogNotice().empty());
}

TEST(UnfinishedLogName, TwoDigitTimeAndADateWithoutLeadingZeros) {
    // Hour 14, minute 5, second 9 give 14.05.09, while month 3 and day 7 stay single digits.
    // Midnight below keeps all its zeros.
    EXPECT_EQ(unfinishedLogNameOf({2024, 3, 7, 14, 5, 9}),
              U"倾角数据记录 未结束 2024-3-7 14.05.09.txt");
    EXPECT_EQ(unwrittenRecordNameOf({2024, 12, 31, 0, 0, 0}),
              U"出厂记录未写入 2024-12-31 00.00.00.txt");
}

}  // namespace
}  // namespace tiltcal::records::testing
