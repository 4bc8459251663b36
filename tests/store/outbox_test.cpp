// SPDX-License-Identifier: MIT
// The station database as the record queue's outbox: a record line is committed before F: is
// tried, noted when F: took it, and after a crash the next start puts aside, with its header,
// exactly what reached neither F: nor a put-aside file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "records/records.h"
#include "records/station_process.h"
#include "store/station_store.h"
#include "store_support.h"

#include <sqlite3.h>
#include <optional>

namespace tiltcal::store::testing {
namespace {

using records::testing::ChildProcess;
using records::testing::FakeClock;
using records::testing::kFactoryRecordFile;
using records::testing::kSerialLabel;
using records::testing::OtherLock;
using records::testing::recordLine;

constexpr char kRootVariable[] = "TILTCAL_TEST_STORE_ROOT";
constexpr char kLinesVariable[] = "TILTCAL_TEST_STORE_LINES";
constexpr int kLines = 3;

std::string header(int serial) {
    return kSerialLabel + std::to_string(serial) + "\r\n";
}

std::int64_t count(StationStore& s, const std::string& sql) {
    std::int64_t v = -1;
    s.store().withConnection([&](Connection& c) { return c.queryInt(sql, v); });
    return v;
}

// The console's record steps in a process of their own: F: as the test left it, each line
// recorded with the writer thread running; once the database holds them all, says so with the
// file "recorded" and waits to be killed. Runs only when a test starts it.
TEST(StoreChild, DISABLED_RecordsAndWaitsToBeKilled) {
    const char* rootText = std::getenv(kRootVariable);
    ASSERT_NE(rootText, nullptr);
    const fs::path root(rootText);
    const int lines = std::atoi(std::getenv(kLinesVariable));
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    StationStore store(roots, {{}, "工位1"});
    store.open();
    ASSERT_TRUE(store.status().writable()) << store.status().reason;
    FakeClock clock;
    records::RecordsState state;
    records::RecordFiles files(state, roots, clock);
    files.setOutbox(&store);
    files.startRecordWriter({});
    Text date = U"2024-3-7", time = U"14:05";
    for (int i = 1; i <= lines; ++i) {
        files.recordButtonClicked();
        files.appendFactoryRecord(U"12.3" + decimalText(i), U"-0.5" + decimalText(i), date, time,
                                  1234);
    }
    const std::string sql =
        "SELECT count(*) FROM record_line WHERE run_id = '" + store.runId() + "'";
    ASSERT_TRUE(waitFor([&] { return count(store, sql) == lines; }));
    writeBytes(root / "recorded", "");
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

// What a station has of its record lines: the factory record and every put-aside file in C:.
struct Found {
    std::string factoryRecord;
    std::vector<std::string> putAside;
};

Found found(const fs::path& root) {
    Found f;
    f.factoryRecord = readBytes(root / "F" / kFactoryRecordFile);
    for (const auto& e : fs::directory_iterator(root / "C")) {
        if (e.path().filename().u8string().rfind("出厂记录未写入", 0) == 0) {
            f.putAside.push_back(readBytes(e.path()));
        }
    }
    return f;
}

std::string expectedBlock(int lines) {
    std::string b = header(1234);
    for (int i = 1; i <= lines; ++i) {
        b += recordLine(i, "12.3" + std::to_string(i), "-0.5" + std::to_string(i));
    }
    return b;
}

// The next console on the station: opens the database and puts aside what an earlier process
// left on its way, as the console's start-up does. Returns the message box's text.
Text restart(const fs::path& root) {
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    StationStore store(roots, {{}, "工位1"});
    store.open();
    EXPECT_TRUE(store.status().writable()) << store.status().reason;
    FakeClock clock;
    records::RecordsState state;
    records::RecordFiles files(state, roots, clock);
    files.setOutbox(&store);
    return files.putAsideEarlier(store.earlierUnsettled());
}

TEST(StoreKill, EveryRecordLineIsInFOrPutAsideWithItsHeaderOnceInOrder) {
    enum class F { Missing, LockedByOther, There };
    struct Case {
        const char* name;
        F f;
        bool putAside;  // else: in F:
    };
    const Case cases[] = {
        {"F: missing", F::Missing, true},
        {"F: locked by another station", F::LockedByOther, true},
        {"killed after the record step, F: there", F::There, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp.path();
        fs::create_directories(root / "C");
        std::optional<OtherLock> other;
        if (c.f != F::Missing) {
            fs::create_directories(root / "F");
        }
        if (c.f == F::LockedByOther) {
            other.emplace(root / "F" / kFactoryRecordFile, false);
        }
        {
            ChildProcess child(
                "StoreChild.DISABLED_RecordsAndWaitsToBeKilled",
                {{kRootVariable, root.string()}, {kLinesVariable, std::to_string(kLines)}},
                root / "child.log");
            ASSERT_TRUE(waitFor([&] { return fs::exists(root / "recorded"); }))
                << readBytes(root / "child.log");
            if (c.f == F::There) {
                ASSERT_TRUE(waitFor([&] {
                    return readBytes(root / "F" / kFactoryRecordFile) == expectedBlock(kLines);
                }));
            }
            child.kill();
            child.wait();
        }
        other.reset();
        fs::create_directories(root / "F");  // F: is back for the restart
        const Text message = restart(root);
        const Found after = found(root);
        if (c.putAside) {
            EXPECT_EQ(after.factoryRecord, "") << "put aside lines are never appended late";
            ASSERT_EQ(after.putAside.size(), 1u);
            EXPECT_EQ(after.putAside[0], expectedBlock(kLines));
            EXPECT_NE(message.find(U"上次运行留下"), Text::npos) << toUtf8(message);
        } else {
            EXPECT_EQ(after.factoryRecord, expectedBlock(kLines));
            EXPECT_TRUE(after.putAside.empty());
            EXPECT_TRUE(message.empty()) << toUtf8(message);
        }
        // A second restart finds nothing more to put aside.
        EXPECT_TRUE(restart(root).empty());
        const Found again = found(root);
        EXPECT_EQ(again.putAside.size(), after.putAside.size());
        EXPECT_EQ(again.factoryRecord, after.factoryRecord);
    }
}

// A line kept and then killed around its append: the next start notes it as written only where
// its write noted it would go (the same file, its own bytes at that offset); identical bytes
// anywhere else (another station, another run in the same minute) are not this line, and it is
// put aside.
TEST(StoreKill, ALineIsTakenAsInFOnlyWhereItsOwnWriteNotedIt) {
    enum class Then { Appended, NeverNoted, OtherStationsTwinElsewhere, FileReplaced, NotAppended };
    struct Case {
        const char* name;
        Then then;
        bool inF;  // else: put aside
    };
    const Case cases[] = {
        {"noted, appended, killed before the note of F:'s taking", Then::Appended, true},
        {"kept, killed before any write: another's twin stands at F:'s end", Then::NeverNoted,
         false},
        {"noted, the write never came; another station's lines, then a twin after them",
         Then::OtherStationsTwinElsewhere, false},
        {"noted, appended, then F:'s file replaced by a copy", Then::FileReplaced, false},
        {"noted, the write failed and was taken back, another's twin came there", Then::NotAppended,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp.path();
        fs::create_directories(root / "C");
        fs::create_directories(root / "F");
        const fs::path record = root / "F" / kFactoryRecordFile;
        records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
        std::string runId;
        {
            StationStore store(roots, {{}, "工位1"});
            store.open();
            records::RecordEntry e;
            e.fileName = records::kFactoryRecordName;
            e.writesHeader = true;
            e.headerText = U"序列号：1234";
            e.headerBytes = header(1234);
            e.lineBytes = recordLine(1, "0.00", "0.00");
            e.facts.lineNo = 1;
            store.keep(e);
            runId = store.runId();
            writeBytes(record, "earlier\r\n");
            const auto at = records::fileIdentity(record);
            ASSERT_TRUE(at);
            const std::vector<std::uint64_t> offset{at->size + e.headerBytes.size()};
            const std::string twin = e.bytes();  // the same header and line, another's
            switch (c.then) {
                case Then::Appended:
                    store.appending({&e}, offset, *at);
                    writeBytes(record, "earlier\r\n" + e.bytes() + "other station\r\n");
                    break;
                case Then::NeverNoted:
                    writeBytes(record, "earlier\r\n" + twin);
                    break;
                case Then::OtherStationsTwinElsewhere:
                    store.appending({&e}, offset, *at);
                    writeBytes(record, "earlier\r\nother station\r\n" + twin);
                    break;
                case Then::FileReplaced: {
                    store.appending({&e}, offset, *at);
                    // Made while the original still exists: another inode.
                    writeBytes(root / "F" / "copy", "earlier\r\n" + e.bytes());
                    fs::rename(root / "F" / "copy", record);
                    break;
                }
                case Then::NotAppended:
                    store.appending({&e}, offset, *at);
                    store.notAppended({&e});
                    writeBytes(record, "earlier\r\n" + twin);
                    break;
            }
        }
        const Text message = restart(root);
        EXPECT_EQ(found(root).putAside.size(), c.inF ? 0u : 1u) << toUtf8(message);
        StationStore check(roots, {{}, "工位1"});
        check.open();
        EXPECT_EQ(count(check, "SELECT count(*) FROM record_line WHERE run_id = '" + runId +
                                   "' AND written_utc IS NOT NULL"),
                  c.inF ? 1 : 0);
    }
}

// The database unavailable while lines come: every line is held in memory, the label's state
// stays Unavailable until all are committed to a sound database, and a file that is not the
// one opened (deleted, replaced by another program's) is never written.
TEST(StoreOutbox, LinesComeWhileTheDatabaseIsUnavailableAndNoneIsLost) {
    enum class Fault { LockedAtTheStart, DeletedWhileRunning, ReplacedByAForeignFile };
    struct Case {
        const char* name;
        Fault fault;
        const char* reason;
        bool committedAtLast;  // once the fault is gone
    };
    const Case cases[] = {
        {"locked by another program at the start, then let go", Fault::LockedAtTheStart,
         "暂存在内存中", true},
        {"deleted while the console runs", Fault::DeletedWhileRunning, "被删除或替换", false},
        {"replaced by another program's database", Fault::ReplacedByAForeignFile, "被删除或替换",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp.path();
        fs::create_directories(root / "C");
        records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
        const fs::path db = root / "C" / "tiltcal" / "records.sqlite3";
        fs::create_directories(db.parent_path());
        std::optional<OtherProgramLock> other;
        if (c.fault == Fault::LockedAtTheStart) {
            other.emplace(db);
            ASSERT_TRUE(other->held());
        }
        StationStore store(roots, {{}, "工位1"});
        store.open();
        const auto keep = [&](int n) {
            records::RecordEntry e;
            e.fileName = records::kFactoryRecordName;
            e.writesHeader = n == 1;
            e.headerText = U"序列号：1234";
            e.headerBytes = header(1234);
            e.lineBytes = recordLine(n, "12.31", "-0.51");
            e.facts.lineNo = n;
            store.keep(e);
        };
        std::string foreign;
        if (c.fault != Fault::LockedAtTheStart) {
            ASSERT_EQ(store.quickState(), StoreState::Ready);
            keep(1);
#ifdef _WIN32
            // Windows lets no program delete or replace a file that SQLite holds open (it
            // shares no deletion): the fault cannot come, and the attempt fails.
            std::error_code removal;
            EXPECT_FALSE(fs::remove(db, removal));
            EXPECT_TRUE(removal);
            continue;
#endif
            fs::remove(db);
            fs::remove(db.string() + "-wal");
            fs::remove(db.string() + "-shm");
            if (c.fault == Fault::ReplacedByAForeignFile) {
                sqlite3* h = nullptr;
                sqlite3_open(db.u8string().c_str(), &h);
                sqlite3_exec(h, "CREATE TABLE mine (x)", nullptr, nullptr, nullptr);
                sqlite3_close(h);
                foreign = readBytes(db);
            }
        }
        for (int n = c.fault == Fault::LockedAtTheStart ? 1 : 2; n <= 3; ++n) {
            keep(n);
        }
        EXPECT_EQ(store.quickState(), StoreState::Unavailable);
        EXPECT_NE(store.status().reason.find(c.reason), std::string::npos) << store.status().reason;
        if (c.fault == Fault::LockedAtTheStart) {
            store.setPort(1, 9600, 2);  // a write that cannot go in yet
            ASSERT_TRUE(store.waitIdle(std::chrono::seconds(30)));
        }
        other.reset();
        if (c.committedAtLast) {
            // Tried again by the store's own thread, with no new line to set it off.
            ASSERT_TRUE(waitFor([&] { return store.linesInMemory() == 0; }));
            EXPECT_EQ(store.quickState(), StoreState::Ready);
            EXPECT_EQ(count(store,
                            "SELECT count(*) FROM record_line r JOIN run USING (run_id) "
                            "WHERE run_id = '" +
                                store.runId() + "'"),
                      3);
            // The same port told again (the next record line) goes in, its first write having
            // failed.
            store.setPort(1, 9600, 2);
            ASSERT_TRUE(store.waitIdle(std::chrono::seconds(30)));
            EXPECT_EQ(count(store, "SELECT port FROM run WHERE run_id = '" + store.runId() + "'"),
                      1);
        } else {
            EXPECT_EQ(store.linesInMemory(), 2u);
            EXPECT_EQ(store.quickState(), StoreState::Unavailable);
        }
        if (!foreign.empty()) {
            EXPECT_EQ(readBytes(db), foreign) << "written into another program's file";
        }
    }
}

double real(StationStore& s, const std::string& sql) {
    std::string v;
    s.store().withConnection([&](Connection& c) { return c.queryText(sql, v); });
    return std::strtod(v.c_str(), nullptr);
}

// The run's figures are the readings' (as the trend takes them): a parameter reply, logged and
// recorded like one, is counted apart and its line marked, and its date and serial number never
// become angles.
TEST(StoreFigures, TheRunsFiguresAreOfReadingsAndAParameterReplyIsCountedApart) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "C");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    StationStore store(roots, {{}, "工位1"});
    store.open();
    const auto reading = [](std::int16_t x, std::int16_t y, bool checkOk) {
        protocol::ReplyFrame f;
        f.kind = 0x01;
        f.xAngle = x;
        f.yAngle = y;
        f.checkOk = checkOk;
        return f;
    };
    store.readingTaken(reading(100, -50, true), std::nullopt);
    store.readingTaken(reading(300, 50, false), std::nullopt);
    records::RecordEntry e;
    e.fileName = records::kFactoryRecordName;
    e.lineBytes = recordLine(1, "20.23", "11.20");
    e.facts.lineNo = 1;
    store.keep(e);
    protocol::ReplyFrame parameters = reading(2023, 1120, true);  // a date read as angles
    parameters.kind = protocol::kParameterReplyKind;
    store.readingTaken(parameters, 1);
    store.readingTaken(reading(200, 0, true), std::nullopt);
    store.runEnded("end_button", std::nullopt, 4);
    ASSERT_TRUE(store.waitIdle(std::chrono::seconds(30)));
    const std::string run = " FROM run WHERE run_id = '" + store.runId() + "'";
    EXPECT_EQ(count(store, "SELECT readings" + run), 3);
    EXPECT_EQ(count(store, "SELECT failed_checks" + run), 1);
    EXPECT_EQ(count(store, "SELECT parameter_replies" + run), 1);
    EXPECT_DOUBLE_EQ(real(store, "SELECT x_min" + run), 1.0);
    EXPECT_DOUBLE_EQ(real(store, "SELECT x_max" + run), 3.0);
    EXPECT_DOUBLE_EQ(real(store, "SELECT x_mean" + run), 2.0);
    EXPECT_DOUBLE_EQ(real(store, "SELECT y_max" + run), 0.5);
    EXPECT_EQ(count(store, "SELECT parameter_reply FROM record_line WHERE line_no = 1"), 1);
}

// Whoever takes the rows further (the line server's uploader) hears of each commit, never before
// it: a record line's row, the values of the reading it was made from and the run's end are each
// in the database, seen through another connection, when told; once reset, nothing is told.
TEST(StoreCommitted, EachCommitIsToldOnceTheDatabaseHoldsIt) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "C");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    StationStore store(roots, {{}, "工位1"});
    store.open();
    ASSERT_TRUE(store.status().writable()) << store.status().reason;
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.store().status().file.u8string().c_str(), &reader,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    const auto number = [reader](const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::int64_t v = -1;
        if (sqlite3_prepare_v2(reader, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            v = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        return std::to_string(v);
    };
    std::mutex mutex;
    std::vector<std::string> told;
    store.onCommitted([&] {
        const std::string seen =
            number("SELECT count(*) FROM record_line") + " lines, " +
            number("SELECT count(*) FROM record_line WHERE raw_x = 4660") + " with values, " +
            number("SELECT count(*) FROM run WHERE ending = 'end_button'") + " ended";
        std::lock_guard<std::mutex> lock(mutex);
        told.push_back(seen);
    });

    records::RecordEntry line;
    line.fileName = records::kFactoryRecordName;
    line.lineBytes = recordLine(1, "20.23", "11.20");
    line.facts.lineNo = 1;
    store.keep(line);  // the queue's keeper would call it
    protocol::ReplyFrame reading;
    reading.kind = 0x01;
    reading.rawX = 0x1234;
    store.readingTaken(reading, 1);
    store.runEnded("end_button", std::nullopt, 1);
    ASSERT_TRUE(store.waitIdle(std::chrono::seconds(30)));
    store.onCommitted({});
    line.facts.lineNo = 2;
    store.keep(line);

    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<std::string> expected = {
        "1 lines, 0 with values, 0 ended",
        "1 lines, 1 with values, 0 ended",
        "1 lines, 1 with values, 1 ended",
    };
    EXPECT_EQ(told, expected);
    sqlite3_close(reader);
}

// Another program holds the database across the run's end: the end is waited for (the
// console's bound), and one it never took is written by the next start, never taken for a run
// that was killed.
TEST(StoreRunEnd, ARunEndTheDatabaseCouldNotTakeIsWaitedForOrWrittenAtTheNextStart) {
    struct Case {
        const char* name;
        bool releasedInTime;
    };
    for (const Case& c :
         {Case{"let go within the wait", true}, Case{"held past the console's end", false}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp.path();
        fs::create_directories(root / "C");
        records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
        const fs::path db = root / "C" / "tiltcal" / "records.sqlite3";
        std::string runId;
        {
            StationStore store(roots, {{}, "工位1"});
            store.open();
            ASSERT_TRUE(store.status().writable());
            runId = store.runId();
            protocol::ReplyFrame f;
            f.xAngle = 150;
            store.readingTaken(f, std::nullopt);
            OtherProgramLock other(db);
            ASSERT_TRUE(other.held());
            store.runEnded("end_button", std::nullopt, 1);
            EXPECT_FALSE(store.runEndSettled());
            if (c.releasedInTime) {
                other.release();
                ASSERT_TRUE(waitFor([&] { return store.runEndSettled(); }));
            }
            store.finish(std::chrono::milliseconds(0));
        }
        StationStore next(roots, {{}, "工位1"});
        next.open();
        const std::string run = " FROM run WHERE run_id = '" + runId + "'";
        EXPECT_EQ(count(next, "SELECT count(*)" + run + " AND ending = 'end_button'"), 1);
        EXPECT_EQ(count(next, "SELECT readings" + run), 1);
        EXPECT_DOUBLE_EQ(real(next, "SELECT x_max" + run), 1.5);
        bool left = false;
        for (const auto& e : fs::directory_iterator(db.parent_path())) {
            left = left || e.path().filename().u8string().rfind("run-end ", 0) == 0;
        }
        EXPECT_FALSE(left) << "the end was written and its file removed";
    }
}

// A copy of the database file alone, as a backup or a move makes it: after a run's end it holds
// the run; taken while the console runs (its newest pages still in the -wal beside it), it is
// refused with a message naming the missing file, never taken for an empty database.
TEST(StoreCopy, TheMainFileAloneHoldsEveryEndedRunAndACopyWithoutItsLogIsToldSo) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "C");
    fs::create_directories(root / "copy");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    const fs::path db = root / "C" / "tiltcal" / "records.sqlite3";
    const fs::path early = root / "copy" / "early.sqlite3";
    const fs::path late = root / "copy" / "late.sqlite3";
    std::string runId;
    {
        StationStore store(roots, {{}, "工位1"});
        store.open();
        runId = store.runId();
        fs::copy_file(db, early);  // mid-run, without its -wal
        store.runEnded("end_button", std::nullopt, 0);
        ASSERT_TRUE(waitFor([&] { return store.runEndSettled(); }));
        fs::copy_file(db, late);  // after the run's end, still running
        store.finish(std::chrono::seconds(5));
    }
    {
        RecordStore copy;
        const StoreStatus st = copy.open(late, RecordStore::Mode::ReadOnly);
        ASSERT_EQ(st.state, StoreState::ReadOnly) << st.reason;
        std::int64_t runs = -1;
        copy.withConnection([&](Connection& c) {
            return c.queryInt(
                "SELECT count(*) FROM run WHERE ending = 'end_button' AND run_id = '" + runId + "'",
                runs);
        });
        EXPECT_EQ(runs, 1);
    }
    for (const RecordStore::Mode mode :
         {RecordStore::Mode::ReadOnly, RecordStore::Mode::ReadWrite}) {
        RecordStore copy;
        const std::string before = readBytes(early);
        const StoreStatus st = copy.open(early, mode);
        EXPECT_EQ(st.state, StoreState::Unavailable);
        EXPECT_NE(st.reason.find("-wal 文件不见了"), std::string::npos) << st.reason;
        copy.close();
        EXPECT_EQ(readBytes(early), before) << "nothing is written into it";
    }
}

// The database is opened once the window has painted: a line recorded before that (and what F:
// did with it meanwhile) is held and committed by the open, under this run.
TEST(StoreOutbox, ALineRecordedBeforeTheDatabaseOpensIsCommittedByTheOpen) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "C");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    StationStore store(roots, {{}, "工位1"});
    records::RecordEntry e;
    e.fileName = records::kFactoryRecordName;
    e.lineBytes = recordLine(1, "12.31", "-0.51");
    e.facts.lineNo = 1;
    store.keep(e);
    store.written({&e}, root / "F" / kFactoryRecordFile);
    EXPECT_EQ(store.linesInMemory(), 1u);
    store.open();
    EXPECT_EQ(store.linesInMemory(), 0u);
    EXPECT_EQ(store.quickState(), StoreState::Ready);
    EXPECT_EQ(count(store,
                    "SELECT count(*) FROM record_line JOIN run USING (run_id) WHERE "
                    "run_id = '" +
                        store.runId() + "' AND written_utc IS NOT NULL"),
              1);
}

// Two earlier runs of the same sensor left lines on their way: the next start puts both aside,
// each run's lines under a header of their own, and the station keeps its id across the starts.
TEST(StoreKill, TwoEarlierRunsWithTheSameHeaderEachGetTheHeaderBeforeTheirLines) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "C");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    std::vector<std::string> stationIds;
    for (int run = 1; run <= 2; ++run) {
        StationStore store(roots, {{}, "工位1"});
        store.open();
        stationIds.push_back(store.stationId());
        for (int n = 1; n <= 2; ++n) {
            records::RecordEntry e;
            e.fileName = records::kFactoryRecordName;
            e.writesHeader = n == 1;
            e.headerText = U"序列号：1234";
            e.headerBytes = header(1234);
            e.lineBytes = recordLine(n, std::to_string(run) + ".00", "0.00");
            e.facts.lineNo = n;
            store.keep(e);
        }
    }  // killed, as far as F: is concerned: nothing was written there
    const Text message = restart(root);
    const Found after = found(root);
    ASSERT_EQ(after.putAside.size(), 1u) << toUtf8(message);
    EXPECT_EQ(after.putAside[0], header(1234) + recordLine(1, "1.00", "0.00") +
                                     recordLine(2, "1.00", "0.00") + header(1234) +
                                     recordLine(1, "2.00", "0.00") + recordLine(2, "2.00", "0.00"));
    StationStore third(roots, {{}, "工位1"});
    third.open();
    EXPECT_EQ(third.stationId(), stationIds[0]);
    EXPECT_EQ(stationIds[1], stationIds[0]);
    EXPECT_EQ(count(third, "SELECT count(*) FROM station"), 1);
    // Never in F:: no written mark, and the put-aside file named on each line.
    EXPECT_EQ(count(third,
                    "SELECT count(*) FROM record_line WHERE written_utc IS NULL AND "
                    "put_aside_file LIKE '出厂记录未写入 %.txt'"),
              4);
}

// The recorded reading's values come from the window's thread while the queue's keeper may be
// committing the line: held inside the commit, the reading must still land on the row.
TEST(StoreOutbox, AReadingTakenWhileItsLineIsBeingCommittedLandsOnItsRow) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "C");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    StationStore store(roots, {{}, "工位1"});
    store.open();
    ASSERT_TRUE(store.status().writable()) << store.status().reason;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, go = false;
    store.setKeepSeam([&] {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    });
    records::RecordEntry e;
    e.fileName = records::kFactoryRecordName;
    e.lineBytes = recordLine(1, "12.31", "-0.51");
    e.facts.lineNo = 1;
    std::thread keeper([&] { store.keep(e); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
    }
    protocol::ReplyFrame frame;
    frame.rawX = 1111;
    frame.rawY = 2222;
    frame.address = 7;
    frame.checkOk = true;
    store.readingTaken(frame, 1);
    EXPECT_TRUE(store.waitIdle(std::chrono::seconds(30)));  // whatever it posted has run
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    keeper.join();
    ASSERT_TRUE(store.waitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(count(store,
                    "SELECT count(*) FROM record_line WHERE line_no = 1 AND raw_x = 1111 "
                    "AND raw_y = 2222 AND address = 7 AND check_ok = 1"),
              1);
}

// Lines on their way at a run end go to the put-aside file as before, and the database says
// which file took them; the next start does not put them aside again.
TEST(StoreOutbox, LinesPutAsideAtTheRunEndAreNotedWithTheirFile) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "C");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});  // F: missing
    StationStore store(roots, {{}, "工位1"});
    store.open();
    FakeClock clock;
    records::RecordsState state;
    records::RecordFiles files(state, roots, clock);
    files.setOutbox(&store);
    files.setRunEndWait(std::chrono::milliseconds(0));
    Text date = U"2024-3-7", time = U"14:05";
    for (int i = 1; i <= 2; ++i) {
        files.recordButtonClicked();
        files.appendFactoryRecord(U"12.3" + decimalText(i), U"-0.5" + decimalText(i), date, time,
                                  1234);
    }
    EXPECT_EQ(count(store, "SELECT count(*) FROM record_line WHERE written_utc IS NULL"), 2)
        << "kept before F: was tried";
    const records::RunEndResult end = files.windowCloseRunEnd(date, time);
    ASSERT_TRUE(end.unwrittenRecord.ok());
    EXPECT_EQ(count(store, "SELECT count(*) FROM record_line WHERE put_aside_file = '" +
                               end.unwrittenRecord.path.filename().u8string() + "'"),
              2);
    fs::create_directories(root / "F");
    EXPECT_TRUE(restart(root).empty());
    EXPECT_EQ(found(root).putAside.size(), 1u);
}

}  // namespace
}  // namespace tiltcal::store::testing
