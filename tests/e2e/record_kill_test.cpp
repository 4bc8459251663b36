// SPDX-License-Identifier: MIT
// Record lines through kills, signals and power cuts, the whole program as a station meets them:
// the built console on an X server of the test's own, clicked with the mouse (x_console.h), the
// simulated sensor streaming on COM1, the station database (real SQLite) in C:, and F: as a
// share that answers, hangs in open() (a FIFO nobody reads), hangs in write() (a FIFO whose
// reader has stopped reading, its pipe full), is locked by another process, is missing, or is
// slow (each write and sync held by a preloaded shim, support/slow_share.cpp).
//
// A line whose record step has returned is committed to the database; after a kill, the
// restart puts aside in C: what had not reached F:. So every line the database holds at the
// kill must be, after the restart, in F: or put aside: once, in order, after its header. What the
// database lacks at the kill is only the line of the last click, whose step may not have run or
// not yet been committed: counted, not lost.
//
// TILTCAL_KILL_ROUNDS (default 1): rounds of each case of the table; the stress configuration
// (`ctest -C stress -L stress`, scripts/stress-tests) runs 15 of each, 120 in all. Each
// case prints one line "kill rounds: ..." with what it found.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../records/station_process.h"
#include "../records/support.h"
#include "../support/loop_disk.h"
#include "../support/sim_process.h"
#include "built_console.h"
#include "x_console.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tiltcal {
namespace {

namespace fs = std::filesystem;
using e2e::Button;
using records::testing::kDataLogFile;
using records::testing::kFactoryRecordFile;
using records::testing::OtherLock;
using records::testing::readBytes;
using records::testing::TempDir;

constexpr auto kDeadline = std::chrono::seconds(30);

int deadlineMs() {
    return static_cast<int>(std::chrono::milliseconds(kDeadline).count());
}

// A sensor at rest, streaming ten readings a second until the test ends: every record line of
// a run differs from the others by its number only.
// clang-format off
const std::vector<std::string> kSensor = {
    "--address", "2", "--x", "0", "--y", "0", "--drift", "0", "--noise", "0",
    "--params", "2023/11/20,7,9,4321", "--rate", "10", "--count", "0",
    "--log-replies", "--whole-replies",
};
// clang-format on

// ----- The station database, read beside the console -----------------------------------------

struct Line {
    std::int64_t lineNo = 0;
    std::string header;  // the header's bytes, on the line that carried it
    std::string bytes;
    bool written = false;
    std::string putAsideFile;
};

fs::path databaseOf(const fs::path& c) {
    return c / "tiltcal" / "records.sqlite3";
}

// Runs `sql` on the database file `file` (read-only when asked); false when it cannot be opened
// or the statement fails (not yet made, say).
template <typename Row>
bool query(const fs::path& file, const std::string& sql, bool readOnly, Row&& row) {
    if (!fs::exists(file)) {
        return false;
    }
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(file.c_str(), &db, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE,
                        nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_busy_timeout(db, 2000) == SQLITE_OK &&
         sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    int rc = SQLITE_ROW;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        row(st);
    }
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

std::string blob(sqlite3_stmt* st, int column) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, column));
    return p == nullptr
               ? std::string()
               : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// How many record lines the running console has committed; -1 before the database is there.
std::int64_t committedLines(const fs::path& c) {
    std::int64_t n = -1;
    query(databaseOf(c), "SELECT count(*) FROM record_line", true,
          [&](sqlite3_stmt* st) { n = sqlite3_column_int64(st, 0); });
    return n;
}

std::int64_t unsettledLines(const fs::path& c) {
    std::int64_t n = -1;
    query(databaseOf(c),
          "SELECT count(*) FROM record_line WHERE written_utc IS NULL AND put_aside_file IS NULL",
          true, [&](sqlite3_stmt* st) { n = sqlite3_column_int64(st, 0); });
    return n;
}

// The record lines the database holds after a kill, as the disk has them: read from a copy of
// its folder, so that opening it (which recovers the log) changes nothing of the station's.
std::vector<Line> linesAfterTheEnd(const fs::path& c, const fs::path& scratch) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = databaseOf(c).string() + suffix;
        if (fs::exists(from)) {
            fs::copy_file(from, scratch / ("records.sqlite3" + std::string(suffix)), ec);
        }
    }
    std::vector<Line> lines;
    query(scratch / "records.sqlite3",
          "SELECT line_no, header_bytes, line_bytes, written_utc IS NOT NULL, "
          "coalesce(put_aside_file, '') FROM record_line ORDER BY line_no",
          false, [&](sqlite3_stmt* st) {
              lines.push_back({sqlite3_column_int64(st, 0), blob(st, 1), blob(st, 2),
                               sqlite3_column_int(st, 3) != 0,
                               reinterpret_cast<const char*>(sqlite3_column_text(st, 4))});
          });
    return lines;
}

// Every put-aside file in C:, with its bytes.
std::vector<std::pair<fs::path, std::string>> putAsideFiles(const fs::path& c) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& e : fs::directory_iterator(c)) {
        if (e.path().filename().u8string().rfind("出厂记录未写入", 0) == 0) {
            out.emplace_back(e.path(), readBytes(e.path()));
        }
    }
    return out;
}

// What F:'s factory record holds: nothing while it is a FIFO (a hung share is never read).
std::string factoryRecordBytes(const fs::path& f) {
    std::error_code ec;
    return fs::is_regular_file(f / kFactoryRecordFile, ec) ? readBytes(f / kFactoryRecordFile)
                                                           : std::string();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Each of `lines` once in all of F: and the put-aside files: those in F: first, the rest put
// aside after them, each file's lines in order and after the run's header. The number of lines
// that are not there once (lost, or doubled).
int expectEachLineOnceInOrderWithItsHeader(const std::vector<Line>& lines, const fs::path& c,
                                           const fs::path& f) {
    if (lines.empty()) {
        return 0;
    }
    const std::string header = lines.front().header;
    EXPECT_FALSE(header.empty()) << "the run's first line carries its header";
    std::vector<std::pair<fs::path, std::string>> files = putAsideFiles(c);
    files.emplace(files.begin(), f / kFactoryRecordFile, factoryRecordBytes(f));
    std::string where;
    for (const auto& [file, bytes] : files) {
        where += "\n" + file.filename().u8string() + ":\n" + bytes;
    }
    int lastFile = 0;
    std::size_t lastAt = 0;
    int notOnce = 0;
    for (const Line& line : lines) {
        SCOPED_TRACE("line " + std::to_string(line.lineNo));
        int in = -1;
        std::size_t at = 0;
        std::size_t found = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::size_t n = occurrences(files[i].second, line.bytes);
            if (n > 0 && in < 0) {
                in = static_cast<int>(i);
                at = files[i].second.find(line.bytes);
            }
            found += n;
        }
        EXPECT_EQ(found, 1u) << "neither in F: nor put aside, or more than once" << where;
        if (found != 1) {
            ++notOnce;
            continue;
        }
        EXPECT_TRUE(in > lastFile || (in == lastFile && at >= lastAt)) << "out of order" << where;
        if (in != lastFile || line.lineNo == lines.front().lineNo) {
            const std::size_t h = files[static_cast<std::size_t>(in)].second.rfind(header, at);
            EXPECT_NE(h, std::string::npos) << "no header before the line" << where;
        }
        lastFile = in;
        lastAt = at;
    }
    return notOnce;
}

// ----- F: as the case has it -----------------------------------------------------------------

enum class Share { Answers, HungInOpen, HungInWrite, Locked, Missing, Slow };

class ShareState {
  public:
    ShareState(Share share, fs::path f) : share_(share), f_(std::move(f)) {}
    ~ShareState() { answer(); }

    void make() {
        const fs::path record = f_ / kFactoryRecordFile;
        if (share_ != Share::Missing) {
            fs::create_directories(f_);
        }
        switch (share_) {
            case Share::HungInOpen:
                ASSERT_EQ(::mkfifo(record.c_str(), 0666), 0);
                break;
            case Share::HungInWrite: {
                // A reader that reads nothing: open() returns, and the first write() finds the
                // pipe full and waits.
                ASSERT_EQ(::mkfifo(record.c_str(), 0666), 0);
                reader_ = ::open(record.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                filler_ = ::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader_, 0);
                ASSERT_GE(filler_, 0);
                const std::string block(4096, 'x');
                while (::write(filler_, block.data(), block.size()) > 0) {
                }
                break;
            }
            case Share::Locked:
                lock_.emplace(record, /*shared=*/false);
                break;
            default:
                break;
        }
    }
    /// The variables of the console's environment this share needs.
    std::vector<std::string> variables() const {
        if (share_ != Share::Slow) {
            return {};
        }
        return {"LD_PRELOAD=" + std::string(TILTCAL_SLOW_SHARE_PATH),
                "TILTCAL_TEST_SLOW_SHARE=" + f_.string(), "TILTCAL_TEST_SLOW_MS=300",
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    }
    /// The share still hangs for the next start: the FIFO stays, with nobody at its ends (the
    /// next open() for reading or writing waits), what it held gone.
    void stayHung() {
        for (int* fd : {&reader_, &filler_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    /// The share is back and answers, as for the restart: what the hung share held is gone
    /// (it never reached F:), the lock is let go, the folder is there.
    void answer() {
        for (int* fd : {&reader_, &filler_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        lock_.reset();
        const fs::path record = f_ / kFactoryRecordFile;
        struct stat st {};
        if (::lstat(record.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            ::unlink(record.c_str());
        }
        std::error_code ec;
        fs::create_directories(f_, ec);
    }

  private:
    Share share_;
    fs::path f_;
    int reader_ = -1, filler_ = -1;
    std::optional<OtherLock> lock_;
};

// ----- The station: a console on its drives, clicked through the X server ---------------------

class Station {
  public:
    Station(e2e::XServer& x, fs::path c, fs::path f, fs::path home)
        : x_(x), c_(std::move(c)), f_(std::move(f)), home_(std::move(home)) {
        fs::create_directories(c_);
        fs::create_directories(home_ / "config");
    }

    /// Starts the console with the sensor `sim` as COM1 and waits for its window and its
    /// start-up (an empty data log). False when either does not come.
    bool start(const testing::SimulatorProcess* sim, std::vector<std::string> variables = {}) {
        variables.push_back(x_.displayVariable());
        variables.push_back("QT_QPA_PLATFORM=xcb");
        variables.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        variables.push_back("TILTCAL_DRIVE_C=" + c_.string());
        variables.push_back("TILTCAL_DRIVE_F=" + f_.string());
        if (sim != nullptr) {
            variables.push_back("TILTCAL_COM1=" + sim->link());
        }
        pid_ = e2e::startBuiltConsole({}, variables, home_ / "console.err");
        if (pid_ <= 0) {
            return false;
        }
        window_ = x_.consoleWindow(pid_, kDeadline);
        return !window_.empty() && QTest::qWaitFor(
                                       [&] {
                                           std::error_code ec;
                                           return fs::exists(c_ / kDataLogFile, ec);
                                       },
                                       deadlineMs());
    }

    /// Opens the port, hex output, the sensor's identity (its serial number heads the block),
    /// continuous output: each click is made again until the sensor shows that it came.
    bool stream(testing::SimulatorProcess& sim) {
        if (!x_.click(window_, Button::OpenPort)) {
            return false;
        }
        const auto until = [&](Button b, const std::function<bool()>& done) {
            for (int attempt = 0; attempt < 15; ++attempt) {
                if (!x_.click(window_, b)) {
                    return false;
                }
                if (QTest::qWaitFor(
                        [&] {
                            sim.drain();
                            return done();
                        },
                        2000)) {
                    return true;
                }
            }
            return false;
        };
        const auto lines = [&](const char* prefix) { return sim.linesStartingWith(prefix).size(); };
        return until(Button::HexOutput, [&] { return lines("mode hex") > 0; }) &&
               until(Button::ReadParameters, [&] { return lines("tx ") > 0; }) &&
               until(Button::ContinuousOutput, [&] { return lines("stream start") > 0; });
    }

    bool click(Button b) { return x_.click(window_, b); }
    pid_t startClick(Button b) { return x_.startClick(window_, b); }

    /// Signal `signal` to the console, and its end waited for (SIGKILL after the deadline).
    /// Its wait status.
    int end(int signal) {
        if (pid_ <= 0) {
            return -1;
        }
        ::kill(pid_, signal);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            QTest::qWait(10);
        }
        pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }
    std::string errors() const { return readBytes(home_ / "console.err"); }

    /// The next console on this station: started, it puts aside what the last one left; waits
    /// until the database holds no line left unsettled, then the console is killed.
    bool restart() {
        if (!start(nullptr)) {
            return false;
        }
        const bool settled = QTest::qWaitFor([&] { return unsettledLines(c_) == 0; }, deadlineMs());
        end(SIGKILL);
        return settled;
    }

  private:
    e2e::XServer& x_;
    fs::path c_, f_, home_;
    pid_t pid_ = -1;
    std::string window_;
};

class RecordKill : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!x.start(&why)) {
            GTEST_SKIP() << why;
        }
    }
    e2e::XServer x;
};

// ----- The kill table ----------------------------------------------------------------------

struct KillCase {
    const char* name;
    Share share;
    int signal = SIGKILL;           // SIGTERM: a logout or a shutdown, which runs the run end
    bool hungAtTheRestart = false;  // else the share answers again for the restart
};

const KillCase kKillCases[] = {
    {"Answers", Share::Answers},
    {"HungInOpen", Share::HungInOpen},
    {"HungInWrite", Share::HungInWrite},
    {"HungInWriteStillAtTheRestart", Share::HungInWrite, SIGKILL, true},
    {"Locked", Share::Locked},
    {"Missing", Share::Missing},
    {"Slow", Share::Slow},
    {"TermWithF_HungInOpen", Share::HungInOpen, SIGTERM},
};

class KillTable : public RecordKill, public ::testing::WithParamInterface<KillCase> {};

int rounds() {
    const char* n = std::getenv("TILTCAL_KILL_ROUNDS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1;
}

// Record steps (one to four kept before the last), then the signal at a random moment of the
// last click (within three readings' time: before, during or after its step and its commit);
// the restart on the share as it answers again (or still hangs).
TEST_P(KillTable, EveryLineTheDatabaseHeldIsInFOrPutAsideOnceInOrderWithItsHeader) {
    const KillCase& k = GetParam();
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    int lines = 0, lost = 0, notYetKept = 0;
    for (int round = 1; round <= rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        TempDir dir;
        const fs::path c = dir.path() / "C";
        const fs::path f = dir.path() / "F";
        ShareState share(k.share, f);
        share.make();
        if (HasFatalFailure()) {
            return;
        }
        testing::SimulatorProcess sim;
        ASSERT_TRUE(sim.start(kSensor));
        Station station(x, c, f, dir.path());
        ASSERT_TRUE(station.start(&sim, share.variables())) << station.errors();
        ASSERT_TRUE(station.stream(sim)) << station.errors();

        const int clicks = 2 + static_cast<int>(random() % 4);
        for (int i = 1; i < clicks; ++i) {
            ASSERT_TRUE(station.click(Button::Record));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    sim.drain();
                    return committedLines(c) == i;
                },
                deadlineMs()))
                << "record step " << i << " not kept: " << committedLines(c) << " lines";
            QTest::qWait(static_cast<int>(random() % 150));
        }
        // The last click, and the end at a moment counted from its start: before the press
        // reaches the window, before the next reading's step, during it or during its commit,
        // or after.
        const pid_t clicking = station.startClick(Button::Record);
        ASSERT_GT(clicking, 0);
        QTest::qWait(static_cast<int>(random() % 300));
        if (k.signal == SIGTERM) {
            // The run end puts aside what the hung share holds, then tells it in a message box
            // that waits for the operator: once the database has every line settled, the box is
            // all that is left of it.
            ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return committedLines(c) >= clicks - 1 && unsettledLines(c) == 0; },
                deadlineMs()))
                << "the run end did not put the lines aside";
        }
        station.end(SIGKILL);
        // It fails where the window went before it clicked.
        (void)e2e::XServer::finishClick(clicking);
        const std::vector<Line> held = linesAfterTheEnd(c, dir.path() / "copy");
        ASSERT_GE(static_cast<int>(held.size()), clicks - 1) << "a line kept before was lost";
        notYetKept += clicks - static_cast<int>(held.size());
        lines += static_cast<int>(held.size());
        if (k.signal == SIGTERM) {
            // The run end put aside what the hung share did not take, before any restart.
            for (const Line& l : held) {
                EXPECT_FALSE(l.putAsideFile.empty()) << "line " << l.lineNo << " not put aside";
            }
            expectEachLineOnceInOrderWithItsHeader(held, c, f);
        }

        if (k.hungAtTheRestart) {
            share.stayHung();
        } else {
            share.answer();
        }
        ASSERT_TRUE(station.restart()) << station.errors();
        share.answer();
        lost += expectEachLineOnceInOrderWithItsHeader(held, c, f);
    }
    std::printf(
        "kill rounds: case %s, rounds %d, lines the database held %d, lines lost or "
        "doubled %d, last clicks whose line was not yet kept at the end %d\n",
        k.name, rounds(), lines, lost, notYetKept);
}

INSTANTIATE_TEST_SUITE_P(, KillTable, ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- F: hung at the start ------------------------------------------------------------------

// The start looks in F: for where an earlier run's lines went; here F:'s factory record hangs
// in stat() and open() (support/slow_share.cpp) from before the start. The window must answer
// meanwhile (the port opened, hex output clicked and acted on, a record step kept), and the
// earlier lines end up once: found written when F: answers again, or put aside once the start
// stops waiting for it.
struct HungStartCase {
    const char* name;
    bool answersAgain;  // else F: never answers while the console runs
};

const HungStartCase kHungStartCases[] = {
    {"AnswersAgainLinesFoundWritten", true},
    {"NeverAnswersLinesPutAside", false},
};

class HungAtTheStart : public RecordKill, public ::testing::WithParamInterface<HungStartCase> {};

TEST_P(HungAtTheStart, TheWindowAnswersAndEachEarlierLineIsSettledOnce) {
    const HungStartCase& k = GetParam();
    TempDir dir;
    const fs::path c = dir.path() / "C";
    const fs::path f = dir.path() / "F";
    fs::create_directories(f);
    constexpr int kEarlier = 3;
    {
        // A run whose lines F: took; killed, and the database made to say that each was on its
        // way (its place in F: noted, not yet that F: took it), as after a kill between the
        // append and its note.
        testing::SimulatorProcess sim;
        ASSERT_TRUE(sim.start(kSensor));
        Station first(x, c, f, dir.path() / "first");
        ASSERT_TRUE(first.start(&sim)) << first.errors();
        ASSERT_TRUE(first.stream(sim)) << first.errors();
        for (int i = 1; i <= kEarlier; ++i) {
            ASSERT_TRUE(first.click(Button::Record));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    sim.drain();
                    return committedLines(c) == i && unsettledLines(c) == 0;
                },
                deadlineMs()));
        }
        first.end(SIGKILL);
    }
    // Its data log goes, so that the next start has no box of its own to show (a box holds the
    // clicks on the window until it is closed).
    fs::remove(c / kDataLogFile);
    ASSERT_TRUE(query(databaseOf(c),
                      "UPDATE record_line SET written_utc = NULL WHERE f_offset IS NOT NULL", false,
                      [](sqlite3_stmt*) {}));
    ASSERT_EQ(unsettledLines(c), kEarlier);
    const std::vector<Line> earlier = linesAfterTheEnd(c, dir.path() / "copy");
    const std::string inF = readBytes(f / kFactoryRecordFile);

    const fs::path release = dir.path() / "F answers";
    struct Release {
        fs::path file;
        ~Release() { std::ofstream(file).put('\n'); }  // nothing waits on the share after the test
    } released{release};
    testing::SimulatorProcess sim;
    ASSERT_TRUE(sim.start(kSensor));
    Station next(x, c, f, dir.path() / "next");
    ASSERT_TRUE(next.start(&sim, {"LD_PRELOAD=" + std::string(TILTCAL_SLOW_SHARE_PATH),
                                  "TILTCAL_TEST_HANG_FILE=" + (f / kFactoryRecordFile).string(),
                                  "TILTCAL_TEST_HANG_UNTIL=" + release.string(),
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}))
        << next.errors();
    // The window acts on clicks while the look at F: hangs; a record step is kept meanwhile.
    ASSERT_TRUE(next.stream(sim)) << next.errors();
    ASSERT_TRUE(next.click(Button::Record));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sim.drain();
            return committedLines(c) == kEarlier + 1;
        },
        deadlineMs()))
        << "the record step during the hang was not kept";
    if (k.answersAgain) {
        EXPECT_EQ(unsettledLines(c), kEarlier + 1) << "settled before F: answered";
        std::ofstream(release).put('\n');
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return unsettledLines(c) <= (k.answersAgain ? 0 : 1); },
                                deadlineMs()))
        << "the earlier lines were never settled";
    next.end(SIGKILL);

    const std::vector<Line> after = linesAfterTheEnd(c, dir.path() / "copy");
    const auto aside = putAsideFiles(c);
    for (const Line& line : earlier) {
        SCOPED_TRACE("line " + std::to_string(line.lineNo));
        const auto row = std::find_if(after.begin(), after.end(), [&](const Line& l) {
            return l.bytes == line.bytes && l.lineNo == line.lineNo;
        });
        ASSERT_NE(row, after.end());
        EXPECT_EQ(occurrences(inF, line.bytes), 1u);
        if (k.answersAgain) {
            EXPECT_TRUE(row->written);
            EXPECT_TRUE(row->putAsideFile.empty());
        } else {
            EXPECT_FALSE(row->written) << "taken as written while F: never answered";
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(row->putAsideFile, aside[0].first.filename().u8string());
            EXPECT_EQ(occurrences(aside[0].second, line.bytes), 1u);
            EXPECT_NE(aside[0].second.find(line.header.empty() ? earlier[0].header : line.header),
                      std::string::npos);
        }
    }
    if (k.answersAgain) {
        EXPECT_TRUE(aside.empty()) << "lines F: holds were put aside";
        EXPECT_EQ(readBytes(f / kFactoryRecordFile).rfind(inF, 0), 0u) << "F: changed before";
    }
}

INSTANTIATE_TEST_SUITE_P(, HungAtTheStart, ::testing::ValuesIn(kHungStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- A power cut --------------------------------------------------------------------------

// C: and F: on one disk (F: local, as by default). Lines are recorded and taken by F:, one more
// is clicked, and the power goes: the console stopped where it stands, the disk copied as the
// kernel has written it so far, the console killed; the copy is the disk at the next start.
TEST_F(RecordKill, APowerCutLeavesEveryLineInFOrPutAsideAtTheRestart) {
    if (!testing::LoopDisk::possible()) {
        GTEST_SKIP() << "a disk image is mounted by root only (mkfs.ext4, mount -o loop)";
    }
    TempDir dir;
    std::optional<testing::LoopDisk> disk;
    disk.emplace(dir.path() / "disk.img", dir.path() / "disk", 64);
    if (!disk->mounted()) {
        // Root in a container without loop devices (or the right to mount) cannot either.
        GTEST_SKIP() << "the disk image could not be mounted (mount -o loop: no loop device, or "
                        "no right to mount here)";
    }
    const fs::path c = disk->folder() / "C";
    const fs::path f = disk->folder() / "F";
    fs::create_directories(f);
    {
        testing::SimulatorProcess sim;
        ASSERT_TRUE(sim.start(kSensor));
        Station station(x, c, f, dir.path());
        ASSERT_TRUE(station.start(&sim)) << station.errors();
        ASSERT_TRUE(station.stream(sim)) << station.errors();
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(station.click(Button::Record));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    sim.drain();
                    std::int64_t written = -1;
                    query(databaseOf(c),
                          "SELECT count(*) FROM record_line WHERE written_utc IS NOT NULL", true,
                          [&](sqlite3_stmt* st) { written = sqlite3_column_int64(st, 0); });
                    return written == i;
                },
                deadlineMs()))
                << "F: did not take line " << i;
        }
        ASSERT_TRUE(station.click(Button::Record));
        QTest::qWait(60);
        ASSERT_EQ(::kill(station.pid(), SIGSTOP), 0);
        const bool copied = disk->copyImage(dir.path() / "after-the-cut.img");
        station.end(SIGKILL);
        ASSERT_TRUE(copied);
    }
    ASSERT_TRUE(disk->replaceWith(dir.path() / "after-the-cut.img"));
    const std::vector<Line> held = linesAfterTheEnd(c, dir.path() / "copy");
    EXPECT_GE(held.size(), 3u) << "the database lost lines it had committed";
    Station next(x, c, f, dir.path());
    ASSERT_TRUE(next.restart()) << next.errors();
    expectEachLineOnceInOrderWithItsHeader(held, c, f);
    disk.reset();
}

// ----- Two stations on one F: --------------------------------------------------------------

// Two consoles share F:, their sensors at rest alike: line 1 of each, in the same minute, is
// the same bytes. The first is killed while its line waits (another program holds F:'s lock);
// the second's line 1 lands in F:. The first's restart puts its line aside: the twin in F: is
// the other station's.
TEST_F(RecordKill, AWaitingLineIsPutAsideNotTakenForAnotherStationsTwin) {
    TempDir dir;
    const fs::path f = dir.path() / "F";
    fs::create_directories(f);
    // Each console's wall clock starts at 14:05:00 (libfaketime; its timers keep the real
    // monotonic clock), so that the two lines are of one minute however long the run takes.
    const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!fs::exists(faketime)) {
        GTEST_SKIP() << "no " << faketime << " (package faketime, scripts/setup)";
    }
    const std::vector<std::string> sameMinute = {
        "LD_PRELOAD=" + faketime.string(), "FAKETIME=@2024-03-07 14:05:00",
        "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    std::optional<OtherLock> other;
    other.emplace(f / kFactoryRecordFile, /*shared=*/false);

    const fs::path c1 = dir.path() / "C1";
    Station first(x, c1, f, dir.path() / "first");
    std::vector<Line> waiting;
    {
        testing::SimulatorProcess sim;
        ASSERT_TRUE(sim.start(kSensor));
        ASSERT_TRUE(first.start(&sim, sameMinute)) << first.errors();
        ASSERT_TRUE(first.stream(sim)) << first.errors();
        ASSERT_TRUE(first.click(Button::Record));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sim.drain();
                return committedLines(c1) == 1;
            },
            deadlineMs()));
        first.end(SIGKILL);
        waiting = linesAfterTheEnd(c1, dir.path() / "copy");
        ASSERT_EQ(waiting.size(), 1u);
        ASSERT_FALSE(waiting[0].written);
    }
    other.reset();

    const fs::path c2 = dir.path() / "C2";
    Station second(x, c2, f, dir.path() / "second");
    testing::SimulatorProcess sim;
    ASSERT_TRUE(sim.start(kSensor));
    ASSERT_TRUE(second.start(&sim, sameMinute)) << second.errors();
    ASSERT_TRUE(second.stream(sim)) << second.errors();
    ASSERT_TRUE(second.click(Button::Record));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sim.drain();
            return readBytes(f / kFactoryRecordFile) == waiting[0].header + waiting[0].bytes;
        },
        deadlineMs()))
        << "the second station's line is not the first's twin: "
        << readBytes(f / kFactoryRecordFile);
    second.end(SIGKILL);

    ASSERT_TRUE(first.restart()) << first.errors();
    const auto aside = putAsideFiles(c1);
    ASSERT_EQ(aside.size(), 1u) << "the waiting line was taken for the other's";
    EXPECT_NE(aside[0].second.find(waiting[0].header), std::string::npos);
    EXPECT_EQ(occurrences(aside[0].second, waiting[0].bytes), 1u);
    EXPECT_EQ(readBytes(f / kFactoryRecordFile), waiting[0].header + waiting[0].bytes)
        << "F: holds the other station's line alone";
}

}  // namespace
}  // namespace tiltcal
