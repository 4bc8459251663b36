// SPDX-License-Identifier: MIT
// The uploader against a real PostgreSQL server of the test's own: nothing lost while the
// server is down, hung or killed, nothing doubled by a repeat, a restored old copy, or two
// stations at once; the server's schema steps.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "line_server/pg.h"
#include "line_server/private_file.h"
#include "line_server/server_checks.h"
#include "line_server/server_queries.h"
#include "line_server/server_schema.h"
#include "line_server/set_aside.h"
#include "line_server/uploader.h"
#include "store/check_store.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/pg_server.h"

namespace tiltcal::line_server {
using namespace store;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's own folder, named after its process; the folders of test programs that have ended
// without removing theirs (a crash) go.
fs::path freshFolder(const std::string& name) {
#ifndef _WIN32  // under wine the temporary folder goes with the prefix
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string old = entry.path().filename().string();
        const auto dash = old.rfind('-');
        if (old.rfind("tiltcal-upload-", 0) != 0 || dash == std::string::npos)
            continue;
        const pid_t owner = static_cast<pid_t>(std::atol(old.c_str() + dash + 1));
        std::error_code removeError;
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), removeError);
    }
#endif
    // Short: the server's socket lies in it, and a socket's path has at most 107 bytes.
    const fs::path dir = fs::temp_directory_path() / ("tiltcal-upload-" + name.substr(0, 32) + "-" +
                                                      std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A station database with `runs` runs of `lines` record lines each.
struct Station {
    fs::path file;
    std::string stationId;
    RecordStore store;

    Station(const fs::path& folder, const std::string& id, int runs, int lines)
        : file(folder / (id + ".sqlite3")), stationId(id) {
        EXPECT_TRUE(store.open(file, RecordStore::Mode::ReadWrite).writable());
        EXPECT_TRUE(store.ensureStation(id, "工位" + id, "host-" + id));
        for (int r = 0; r < runs; ++r)
            addRun(id + "-run-" + std::to_string(r), lines);
    }
    void addRun(const std::string& runId, int lines, const Instant& started = instantNow()) {
        RunStart run;
        run.runId = runId;
        run.stationId = stationId;
        run.started = started;
        ASSERT_TRUE(store.startRun(run));
        for (int l = 1; l <= lines; ++l)
            addLine(runId, l);
    }
    void addLine(const std::string& runId, int lineNo) {
        LineRow line;
        line.runId = runId;
        line.lineNo = lineNo;
        line.taken = instantNow();
        line.dateText = "2026-12-25";
        line.timeText = "14:05:0" + std::to_string(lineNo % 10);
        line.xText = "1.28    ";
        line.yText = "-0.33   ";
        line.x = 1.28;
        line.y = -0.33;
        line.serialNumber = 1234;
        line.lineBytes = std::string("     ") + std::to_string(lineNo) + " \xb2\xe2\r\n";
        line.fileName = "出厂记录.txt";
        ASSERT_TRUE(store.keepLine(
            line, lineNo == 1 ? std::optional<std::string>("序列号：1234") : std::nullopt));
    }
    UploaderConfig config(const test::PgServer& server) const {
        UploaderConfig c;
        c.database = file;
        c.conninfo = server.conninfo();
        c.limits.connect = 2s;
        c.limits.statement = 2s;
        c.firstBackoff = 50ms;
        c.lastBackoff = 200ms;
        return c;
    }
};

// What the server holds, counted.
struct ServerCounts {
    std::int64_t stations = 0, runs = 0, lines = 0, events = 0, written = 0;
    bool operator==(const ServerCounts& o) const {
        return stations == o.stations && runs == o.runs && lines == o.lines && events == o.events &&
               written == o.written;
    }
};
std::ostream& operator<<(std::ostream& os, const ServerCounts& c) {
    return os << "{stations " << c.stations << ", runs " << c.runs << ", lines " << c.lines
              << ", events " << c.events << ", written " << c.written << "}";
}

ServerCounts countsOn(const test::PgServer& server) {
    PgConnection conn;
    EXPECT_TRUE(conn.open(server.conninfo())) << conn.error();
    auto r = conn.exec(
        "SELECT (SELECT count(*) FROM tiltcal.station), (SELECT count(*) FROM tiltcal.run), "
        "(SELECT count(*) FROM tiltcal.record_line), (SELECT count(*) FROM "
        "tiltcal.identity_event), (SELECT count(written_at) FROM tiltcal.record_line)");
    EXPECT_TRUE(r) << conn.error();
    if (!r)
        return {};
    return {r->integer(0, 0), r->integer(0, 1), r->integer(0, 2), r->integer(0, 3),
            r->integer(0, 4)};
}

class Upload : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::string why;
        server_ = test::PgServer::start(folder_ / "server", &why);
        if (!server_)
            GTEST_SKIP() << why;
    }
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    void migrate(int upTo = 0) {
        PgConnection conn;
        ASSERT_TRUE(conn.open(server_->conninfo())) << conn.error();
        const auto out = migrateServer(conn, upTo);
        ASSERT_TRUE(out.ok) << out.error;
    }
    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }

    fs::path folder_;
    std::unique_ptr<test::PgServer> server_;
};

TEST_F(Upload, RepeatedUploadsAndAResetNoteChangeNothing) {
    migrate();
    Station station(folder_, "a", 3, 5);
    Uploader uploader(station.config(*server_));
    const auto first = uploader.syncOnce();
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.uploaded, 3);
    const ServerCounts once = countsOn(*server_);
    EXPECT_EQ(once, (ServerCounts{1, 3, 15, 0, 0}));

    // Nothing waits: nothing is sent.
    EXPECT_EQ(uploader.syncOnce().uploaded, 0);
    // A crash between the server's commit and the station's note: the station sends it all
    // again, and the server's rows stay as they were.
    station.store.withConnection(
        [](Connection& db) { return db.exec("UPDATE run SET uploaded_changes = 0"); });
    const auto again = uploader.syncOnce();
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.uploaded, 3);
    EXPECT_EQ(countsOn(*server_), once);

    // What comes later (the factory record took two lines) reaches the server.
    ASSERT_TRUE(station.store.noteWritten("a-run-1", {1, 2}, "2026-12-25T06:05:00.000Z"));
    ASSERT_TRUE(uploader.syncOnce().ok);
    EXPECT_EQ(countsOn(*server_), (ServerCounts{1, 3, 15, 0, 2}));
}

TEST_F(Upload, AStationDatabaseRestoredFromAnOldCopyTakesNoRunBack) {
    migrate();
    Station station(folder_, "a", 2, 3);
    const fs::path oldCopy = folder_ / "old.sqlite3";
    station.store.withConnection(
        [&](Connection& db) { return db.exec("VACUUM INTO '" + oldCopy.string() + "'"); });
    station.addLine("a-run-0", 4);
    Uploader current(station.config(*server_));
    ASSERT_TRUE(current.syncOnce().ok);
    EXPECT_EQ(countsOn(*server_), (ServerCounts{1, 2, 7, 0, 0}));

    UploaderConfig restored = station.config(*server_);
    restored.database = oldCopy;
    Uploader old(restored);
    const auto pass = old.syncOnce();
    ASSERT_TRUE(pass.ok) << pass.error;
    EXPECT_EQ(countsOn(*server_), (ServerCounts{1, 2, 7, 0, 0}));
    PgConnection conn;
    ASSERT_TRUE(conn.open(server_->conninfo()));
    auto r = conn.exec("SELECT changes FROM tiltcal.run WHERE run_id = 'a-run-0'");
    ASSERT_TRUE(r);
    EXPECT_GT(r->integer(0, 0), 4) << "the newer copy of the run stays";
}

TEST_F(Upload, TwoStationsAtTheSameMomentEachArriveWhole) {
    migrate();
    Station a(folder_, "a", 20, 5);
    Station b(folder_, "b", 20, 5);
    Uploader ua(a.config(*server_));
    Uploader ub(b.config(*server_));
    Uploader::Pass pa, pb;
    std::thread ta([&] { pa = ua.syncOnce(); });
    std::thread tb([&] { pb = ub.syncOnce(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(pa.ok) << pa.error;
    ASSERT_TRUE(pb.ok) << pb.error;
    EXPECT_EQ(countsOn(*server_), (ServerCounts{2, 40, 200, 0, 0}));
}

// The server down at the start, hung, killed: the station keeps writing meanwhile (its
// database is never held by the uploader), and everything arrives once the server is back.
TEST_F(Upload, WhateverHappensToTheServerEverythingArrivesOnceItIsBack) {
    if (!test::PgServer::hasProcessControl())
        GTEST_SKIP()
            << "the server is given, not started here: it cannot be stopped, hung or killed";
    migrate();
    Station station(folder_, "a", 1, 2);
    server_->stop();

    Uploader uploader(station.config(*server_));
    std::atomic<int> reports{0};
    uploader.onStatus([&](const UploadStatus&) { ++reports; });
    uploader.start();
    ASSERT_TRUE(
        eventually([&] { return uploader.status().state == UploadStatus::State::Waiting; }));
    EXPECT_EQ(uploader.status().runsWaiting, 1);
    station.addRun("a-run-down", 3);  // the station goes on while the server is down

    std::string why;
    ASSERT_TRUE(server_->restart(&why)) << why;
    ASSERT_TRUE(eventually([&] { return countsOn(*server_).lines == 5; }));

    // Hung: the station's writes never wait for it.
    server_->pause();
    const auto before = std::chrono::steady_clock::now();
    station.addRun("a-run-hung", 3);
    uploader.poke();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    std::this_thread::sleep_for(300ms);
    server_->resume();
    ASSERT_TRUE(eventually([&] { return countsOn(*server_).lines == 8; }));

    // Killed outright, then back with its data.
    server_->killHard();
    station.addRun("a-run-killed", 2);
    uploader.poke();
    ASSERT_TRUE(server_->restart(&why)) << why;
    ASSERT_TRUE(eventually([&] {
        return uploader.status().state == UploadStatus::State::UpToDate &&
               countsOn(*server_).lines == 10;
    })) << uploader.status().error
        << " " << countsOn(*server_);
    EXPECT_EQ(countsOn(*server_), (ServerCounts{1, 4, 10, 0, 0}));
    EXPECT_GT(reports.load(), 0);

    const auto stopping = std::chrono::steady_clock::now();
    server_->pause();
    station.addRun("a-run-last", 1);
    uploader.poke();
    std::this_thread::sleep_for(100ms);
    uploader.stop();  // never held by a hung server
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);
    server_->resume();
}

// The server's schema: an empty server, one a step behind, one ahead of this program.
TEST_F(Upload, AStationUploadsOnlyToAServerWithTheSchemaItNeeds) {
    Station station(folder_, "a", 1, 1);
    Uploader uploader(station.config(*server_));

    auto pass = uploader.syncOnce();  // empty server
    EXPECT_FALSE(pass.ok);
    EXPECT_EQ(uploader.status().state, UploadStatus::State::ServerTooOld);

    migrate(serverSchemaVersion() - 1);  // one step behind
    Uploader behind(station.config(*server_));
    EXPECT_FALSE(behind.syncOnce().ok);
    EXPECT_EQ(behind.status().state, UploadStatus::State::ServerTooOld);
    EXPECT_EQ(behind.status().runsWaiting, 1);

    migrate();
    Uploader current(station.config(*server_));
    ASSERT_TRUE(current.syncOnce().ok);
    EXPECT_EQ(countsOn(*server_).lines, 1);

    // A server that a newer program migrated further is fine for this station, and migrating
    // it with this program leaves it as it is.
    ASSERT_EQ(server_->psql("INSERT INTO tiltcal.schema_version (version) VALUES (" +
                            std::to_string(serverSchemaVersion() + 1) + ")"),
              0);
    PgConnection conn;
    ASSERT_TRUE(conn.open(server_->conninfo()));
    const auto ahead = migrateServer(conn);
    EXPECT_TRUE(ahead.ok) << ahead.error;
    EXPECT_EQ(ahead.from, serverSchemaVersion() + 1);
    EXPECT_EQ(ahead.to, serverSchemaVersion() + 1);
    station.addRun("a-run-2", 1);
    Uploader later(station.config(*server_));
    EXPECT_TRUE(later.syncOnce().ok);
    EXPECT_EQ(countsOn(*server_).lines, 2);
}

// The line server answers the records command's questions as the station's own database does.
// The runs start on pinned days, at +08:00, some of them near a local midnight that is not the
// UTC one; the day filters are written as the sensor and the command line write dates.
TEST_F(Upload, TheServerAnswersAsTheStationDatabaseDoes) {
    migrate();
    Station station(folder_, "a", 0, 0);
    const struct {
        const char* runId;
        const char* utc;  // at +08:00
    } runs[] = {
        {"a-run-0", "2027-01-03T06:05:00.000Z"},  // 2027-1-3 14:05
        {"a-run-1", "2026-09-04T16:00:00.000Z"},  // 2026-9-5 00:00
        {"a-run-2", "2026-12-31T15:59:00.000Z"},  // 2026-12-31 23:59
        {"a-run-3", "2026-12-31T16:00:00.000Z"},  // 2027-1-1 00:00
        {"a-run-4", "2028-02-28T16:30:00.000Z"},  // 2028-2-29 00:30
        {"a-run-5", "2028-02-29T16:00:00.000Z"},  // 2028-3-1 00:00
    };
    for (const auto& r : runs)
        station.addRun(r.runId, 4, Instant{r.utc, 480});
    ASSERT_TRUE(station.store.noteWritten("a-run-2", {1, 2, 3}, "2026-12-31T15:59:30.000Z"));
    Uploader uploader(station.config(*server_));
    ASSERT_TRUE(uploader.syncOnce().ok);
    PgConnection conn;
    ASSERT_TRUE(conn.open(server_->conninfo()));

    const auto ids = [](const std::vector<RunSummary>& a) {
        std::string out;
        for (const RunSummary& s : a)
            out += s.runId + " ";
        return out;
    };
    auto same = [](const std::vector<RunSummary>& a, const std::vector<RunSummary>& b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].runId != b[i].runId || a[i].station != b[i].station ||
                a[i].start != b[i].start || a[i].lines != b[i].lines ||
                a[i].serial != b[i].serial || a[i].ending != b[i].ending)
                return false;
        }
        return true;
    };
    RunFilter bySerial;
    bySerial.serial = 1234;
    std::vector<RunSummary> local, line;
    station.store.withConnection([&](Connection& db) { return findRuns(db, bySerial, local); });
    ASSERT_TRUE(serverFindRuns(conn, bySerial, line)) << conn.error();
    EXPECT_EQ(local.size(), std::size(runs));
    EXPECT_TRUE(same(local, line)) << ids(local) << "/ " << ids(line);

    const struct {
        const char* from;
        const char* to;
        const char* runs;  // oldest first
    } days[] = {
        {"2027-1-3", "2027-1-3", "a-run-0 "},
        {"2027-01-03", "2027-01-03", "a-run-0 "},
        {"2026-9-5", "2026-9-5", "a-run-1 "},
        {"2026-9-4", "2026-9-4", ""},
        {"2026-12-31", "2026-12-31", "a-run-2 "},
        {"2027-1-1", "2027-1-1", "a-run-3 "},
        {"2026-12-31", "2027-1-3", "a-run-2 a-run-3 a-run-0 "},
        {"2028-2-29", "2028-2-29", "a-run-4 "},
        {"2028-2-28", "2028-3-1", "a-run-4 a-run-5 "},
        {"2027-2-29", "2027-3-1", ""},     // no such day
        {"3 Jan 2027", "3 Jan 2027", ""},  // no date as the console writes one
    };
    for (const auto& d : days) {
        SCOPED_TRACE(std::string(d.from) + " .. " + d.to);
        RunFilter f;
        f.from = d.from;
        f.to = d.to;
        local.clear();
        line.clear();
        station.store.withConnection([&](Connection& db) { return listRuns(db, f, local); });
        ASSERT_TRUE(serverListRuns(conn, f, line)) << conn.error();
        EXPECT_EQ(ids(local), d.runs);
        EXPECT_TRUE(same(local, line)) << ids(local) << "/ " << ids(line);

        std::vector<std::string> localRows, lineRows;
        auto row = [](std::vector<std::string>& into) {
            return [&into](const ExportRow& r) {
                into.push_back(r.run.runId + "/" + std::to_string(r.line.lineNo) + "/" +
                               r.line.lineBytes + "/" + r.line.taken.utc);
            };
        };
        station.store.withConnection(
            [&](Connection& db) { return exportLines(db, f, row(localRows)); });
        ASSERT_TRUE(serverExportLines(conn, f, row(lineRows))) << conn.error();
        EXPECT_EQ(localRows.size(), 4 * local.size());
        EXPECT_EQ(localRows, lineRows);
    }

    std::optional<RunDetail> localRun, lineRun;
    bool ambiguous = false;
    station.store.withConnection([&](Connection& db) { return showRun(db, "a-run-2", localRun); });
    ASSERT_TRUE(serverShowRun(conn, "a-run-2", lineRun, ambiguous)) << conn.error();
    ASSERT_TRUE(localRun && lineRun);
    EXPECT_EQ(runFileBytes(*localRun), runFileBytes(*lineRun));
    EXPECT_EQ(lineRun->lines.size(), 4u);
    EXPECT_EQ(lineRun->lines[0].writtenUtc, localRun->lines[0].writtenUtc);
    ASSERT_TRUE(serverShowRun(conn, "a-run-", lineRun, ambiguous));
    EXPECT_TRUE(ambiguous);

    std::vector<StationSummary> stations;
    ASSERT_TRUE(serverStations(conn, stations)) << conn.error();
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_EQ(stations[0].name, "工位a");
    EXPECT_EQ(stations[0].runs, static_cast<std::int64_t>(std::size(runs)));
    EXPECT_EQ(stations[0].runsWaiting, 0);
}

TEST(UploadNotice, QuietUntilTheOldestHasWaitedLongerThanTheWarning) {
    using SysClock = std::chrono::system_clock;
    const auto since = SysClock::from_time_t(1766642700);  // any instant
    const auto hhmm = [](SysClock::time_point) { return std::string("14:05"); };
    UploadStatus status;
    EXPECT_EQ(uploadNotice(status, since, 60, hhmm).toolTip, "");

    status.state = UploadStatus::State::Waiting;
    status.runsWaiting = 3;
    status.waitingSince = since;
    const auto early = uploadNotice(status, since + 59min, 60, hhmm);
    EXPECT_EQ(early.toolTip, "3 个记录等待上传，自 14:05");
    EXPECT_FALSE(early.labelWarning);
    EXPECT_FALSE(uploadNotice(status, since + 60min, 60, hhmm).labelWarning) << "exactly 60";
    EXPECT_TRUE(uploadNotice(status, since + 60min + 1s, 60, hhmm).labelWarning);
    EXPECT_TRUE(uploadNotice(status, since + 61min, 60, hhmm).labelWarning);
}

// --- the uploader's timing: a poke, the back-off, the run's end ---------------------------------

// A run sent while open, then ended and sent again: the server has its end and its figures.
TEST_F(Upload, ARunSentOpenThenEndedArrivesEnded) {
    migrate();
    Station station(folder_, "a", 1, 2);
    Uploader uploader(station.config(*server_));
    ASSERT_TRUE(uploader.syncOnce().ok);
    RunEnd end;
    end.ending = "end_button";
    end.ended = instantNow();
    end.dataLogName = "数据记录.txt";
    end.dataLogLines = 2;
    RunFigures figures;
    figures.readings = 40;
    figures.xMean = 1.5;
    ASSERT_TRUE(station.store.endRun("a-run-0", end, figures));
    EXPECT_EQ(uploader.syncOnce().uploaded, 1);
    PgConnection conn;
    ASSERT_TRUE(conn.open(server_->conninfo())) << conn.error();
    auto r = conn.exec(
        "SELECT ending, readings, x_mean, data_log_name FROM tiltcal.run WHERE run_id = 'a-run-0'");
    ASSERT_TRUE(r && r->rows() == 1) << conn.error();
    EXPECT_EQ(r->text(0, 0), "end_button");
    EXPECT_EQ(r->integer(0, 1), 40);
    EXPECT_EQ(r->text(0, 2), "1.5");
    EXPECT_EQ(r->text(0, 3), "数据记录.txt");
}

// With the rescan an hour away, only the poke (or finish) can bring a new run up.
TEST_F(Upload, APokeAndTheLastPassSendAtOnceWithoutTheRescan) {
    migrate();
    Station station(folder_, "a", 1, 1);
    UploaderConfig config = station.config(*server_);
    config.rescan = std::chrono::hours(1);
    Uploader uploader(config);
    uploader.start();
    ASSERT_TRUE(eventually([&] { return countsOn(*server_).runs == 1; }));
    ASSERT_TRUE(
        eventually([&] { return uploader.status().state == UploadStatus::State::UpToDate; }));
    station.addRun("a-run-poked", 1);
    uploader.poke();
    ASSERT_TRUE(eventually([&] { return countsOn(*server_).runs == 2; }));

    station.addRun("a-run-last", 1);
    uploader.finish(60s);  // a generous budget: the pass ends as soon as it has sent
    EXPECT_EQ(countsOn(*server_).runs, 3) << "the last pass sent the run just ended";
}

#ifndef _WIN32
// A listener that takes every connection and closes it at once: a server that fails fast.
struct RefusingServer {
    int fd = -1;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread thread;
    explicit RefusingServer(const fs::path& socketFolder) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (socketFolder / ".s.PGSQL.5432").string();
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 16), 0);
        thread = std::thread([this] {
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    const int c = ::accept(fd, nullptr, nullptr);
                    if (c >= 0) {
                        ++accepted;
                        ::close(c);
                    }
                }
            }
        });
    }
    ~RefusingServer() {
        done = true;
        thread.join();
        ::close(fd);
    }
};

#endif

TEST_F(Upload, TheBackOffGrowsWhileTheServerFails) {
#ifdef _WIN32
    GTEST_SKIP() << "the server that fails fast listens on a Unix socket, which wine lacks";
#else
    Station station(folder_, "a", 1, 1);
    const fs::path sockets = folder_ / "refusing";
    fs::create_directories(sockets);
    RefusingServer refusing(sockets);
    UploaderConfig config = station.config(*server_);
    config.conninfo = "host=" + sockets.string() + " port=5432 user=x dbname=x";
    config.firstBackoff = 50ms;
    config.lastBackoff = 800ms;
    Uploader uploader(config);
    uploader.start();
    std::this_thread::sleep_for(1500ms);
    uploader.stop();
    // Doubling from 50 ms: about 5 tries in 1.5 s; without it, 30. A busy machine tries less.
    EXPECT_GE(refusing.accepted.load(), 1);
    EXPECT_LE(refusing.accepted.load(), 10) << "the back-off did not grow";
    EXPECT_EQ(uploader.status().state, UploadStatus::State::Waiting);
#endif
}

// The backlog is as old as the moment it was seen once the uploader was up to date, however
// old the run's start.
TEST_F(Upload, ARunAddedAfterAnUpToDatePassWaitsFromWhenItWasSeen) {
    if (!test::PgServer::hasProcessControl())
        GTEST_SKIP() << "the server is given, not started here: it cannot be stopped";
    migrate();
    Station station(folder_, "a", 1, 1);
    UploaderConfig config = station.config(*server_);
    Uploader uploader(config);
    uploader.start();
    ASSERT_TRUE(
        eventually([&] { return uploader.status().state == UploadStatus::State::UpToDate; }));
    server_->stop();
    Instant longAgo = instantNow();
    longAgo.utc = "2020-01-01T00:00:00.000Z";
    const auto before = std::chrono::system_clock::now() - 1s;
    station.addRun("a-run-old-start", 1, longAgo);
    uploader.poke();
    ASSERT_TRUE(eventually([&] { return uploader.status().waitingSince.has_value(); }));
    EXPECT_GE(*uploader.status().waitingSince, before);
    uploader.stop();
}

// --- roles: the owner migrates, each station login writes only its own station's records ----

// A login's connection string to the test's server and database `line`.
std::string loginTo(const test::PgServer& server, const std::string& login) {
    return "host=" + server.folder().string() + " port=5432 user=" + login +
           " dbname=line connect_timeout=5";
}

// Everything the server holds of the records, as one digest: equal digests, same records.
std::string digestOf(const test::PgServer& server) {
    PgConnection conn;
    EXPECT_TRUE(conn.open(loginTo(server, "line_owner"))) << conn.error();
    auto r = conn.exec(
        "SELECT md5(concat((SELECT string_agg(t::text, '|' ORDER BY t::text) FROM tiltcal.station "
        "t), (SELECT string_agg(t::text, '|' ORDER BY t::text) FROM tiltcal.run t), (SELECT "
        "string_agg(t::text, '|' ORDER BY t::text) FROM tiltcal.record_line t), (SELECT "
        "string_agg(t::text, '|' ORDER BY t::text) FROM tiltcal.identity_event t)))");
    EXPECT_TRUE(r) << conn.error();
    return r ? r->text(0, 0) : std::string();
}

class LineRoles : public Upload {
  protected:
    void SetUp() override {
        Upload::SetUp();
        if (IsSkipped())
            return;
        if (!test::PgServer::hasProcessControl())
            GTEST_SKIP() << "roles belong to the whole server, and a given server is shared by "
                            "the tests that run at once: a server of the test's own is needed";
        // The engineer's login owns the line's database and may make roles; it is no superuser.
        ASSERT_EQ(server_->psql("CREATE ROLE line_owner LOGIN CREATEROLE"), 0);
        ASSERT_EQ(server_->psql("CREATE DATABASE line OWNER line_owner"), 0);
        PgConnection owner;
        ASSERT_TRUE(owner.open(loginTo(*server_, "line_owner"))) << owner.error();
        const auto migrated = migrateServer(owner);
        ASSERT_TRUE(migrated.ok) << migrated.error;
        ASSERT_TRUE(
            owner.run("CREATE ROLE station_a LOGIN IN ROLE tiltcal_station; "
                      "CREATE ROLE station_b LOGIN IN ROLE tiltcal_station; "
                      "CREATE ROLE supervisor LOGIN IN ROLE tiltcal_reader"))
            << owner.error();
    }
    UploaderConfig as(const Station& station, const std::string& login) const {
        UploaderConfig c = station.config(*server_);
        c.conninfo = loginTo(*server_, login);
        return c;
    }
    std::int64_t count(const std::string& sql) const {
        PgConnection conn;
        EXPECT_TRUE(conn.open(loginTo(*server_, "line_owner"))) << conn.error();
        auto r = conn.exec(sql);
        EXPECT_TRUE(r) << conn.error();
        return r && r->rows() == 1 ? r->integer(0, 0) : -1;
    }
};

TEST_F(LineRoles, EachStationWritesItsOwnAndNothingOfAnotherStation) {
    Station a(folder_, "a", 2, 3);
    Station b(folder_, "b", 1, 2);
    {
        // station_b bound beforehand by the owner; station_a binds itself at its first upload.
        PgConnection owner;
        ASSERT_TRUE(owner.open(loginTo(*server_, "line_owner"))) << owner.error();
        ASSERT_TRUE(serverBindLogin(owner, "station_b", "b")) << owner.error();
        EXPECT_FALSE(serverBindLogin(owner, "nobody", "c"));
    }
    Uploader ua(as(a, "station_a"));
    Uploader ub(as(b, "station_b"));
    const auto pa = ua.syncOnce();
    const auto pb = ub.syncOnce();
    ASSERT_TRUE(pa.ok && pb.ok) << pa.error << " / " << pb.error;
    EXPECT_EQ(pa.uploaded + pb.uploaded, 3);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.record_line"), 8);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.station_login WHERE login = 'station_a' AND "
                    "station_id = 'a'"),
              1);
    const std::string before = digestOf(*server_);

    // Each attempt as a station's login on its own connection: refused, or touching no row.
    struct Attempt {
        const char* what;
        const char* login;
        const char* sql;
    };
    const Attempt attempts[] = {
        {"delete every line", "station_b", "DELETE FROM tiltcal.record_line"},
        {"truncate the lines", "station_b", "TRUNCATE tiltcal.record_line"},
        {"drop a table", "station_b", "DROP TABLE tiltcal.identity_event"},
        {"alter another's line", "station_b",
         "UPDATE tiltcal.record_line SET written_at = now() WHERE run_id = 'a-run-0'"},
        {"alter its own line's text", "station_b",
         "UPDATE tiltcal.record_line SET x_text = '9.99' WHERE run_id = 'b-run-0'"},
        {"take a run over", "station_b",
         "UPDATE tiltcal.run SET station_id = 'b', changes = 999 WHERE run_id = 'a-run-0'"},
        {"take a run over by upsert", "station_b",
         "INSERT INTO tiltcal.run (run_id, station_id, started_at, started_offset, ending, "
         "changes) VALUES ('a-run-0', 'b', now(), 0, 'open', 999) ON CONFLICT (run_id) DO "
         "UPDATE SET station_id = EXCLUDED.station_id, changes = EXCLUDED.changes"},
        {"rename another station", "station_b",
         "UPDATE tiltcal.station SET name = 'hacked' WHERE station_id = 'a'"},
        {"rename by upsert", "station_b",
         "INSERT INTO tiltcal.station (station_id, name) VALUES ('a', 'hacked') ON CONFLICT "
         "(station_id) DO UPDATE SET name = EXCLUDED.name"},
        {"add a line to another's run", "station_b",
         "INSERT INTO tiltcal.record_line (run_id, line_no, taken_at, taken_offset, date_text, "
         "time_text, x_text, y_text, line_bytes, file_name) VALUES ('a-run-0', 99, now(), 0, "
         "'', '', '', '', '\\x00', '')"},
        {"rebind itself", "station_b",
         "UPDATE tiltcal.station_login SET station_id = 'a' WHERE login = 'station_b'"},
        {"reader writes", "supervisor", "UPDATE tiltcal.station SET name = 'x'"},
        {"reader deletes", "supervisor", "DELETE FROM tiltcal.identity_event"},
        {"reader inserts", "supervisor",
         "INSERT INTO tiltcal.station (station_id, name) VALUES ('z', 'z')"},
    };
    for (const Attempt& attempt : attempts) {
        PgConnection conn;
        ASSERT_TRUE(conn.open(loginTo(*server_, attempt.login))) << conn.error();
        auto r = conn.exec(std::string(attempt.sql) + " RETURNING 1");
        if (!r)
            r = conn.exec(attempt.sql);
        EXPECT_TRUE(!r || r->rows() == 0) << attempt.what;
        EXPECT_EQ(digestOf(*server_), before) << attempt.what;
    }

    // The reader reads everything.
    PgConnection reader;
    ASSERT_TRUE(reader.open(loginTo(*server_, "supervisor"))) << reader.error();
    auto lines = reader.exec("SELECT count(*) FROM tiltcal.record_line");
    ASSERT_TRUE(lines) << reader.error();
    EXPECT_EQ(lines->integer(0, 0), 8);
    std::vector<StationSummary> stations;
    EXPECT_TRUE(serverStations(reader, stations)) << "the overview is the supervisor's view";
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].login.value_or(""), "station_a");
}

// The uploader itself sent what would take another station's run or name: refused and logged
// at the server, set aside at the station with its reason, and the station's other runs go on.
TEST_F(LineRoles, AnUploadAsAnotherStationOrOfAnotherStationsRunIsSetAsideAndLogged) {
    Station a(folder_, "a", 1, 3);
    Uploader ua(as(a, "station_a"));
    ASSERT_TRUE(ua.syncOnce().ok);
    const std::string before = digestOf(*server_);

    // A copy of station a's database on station b's PC (its run, a larger change count), and
    // a database that names station a, both uploaded with station_b's login.
    Station copy(folder_, "b", 1, 1);
    copy.addRun("a-run-0", 4);  // station a's run id, more changes than the server has
    Uploader ub(as(copy, "station_b"));
    const auto pass = ub.syncOnce();
    EXPECT_TRUE(pass.ok) << pass.error;
    EXPECT_EQ(pass.uploaded, 1) << "its own run goes";
    EXPECT_EQ(pass.setAside, 1);
    ASSERT_EQ(ub.status().setAside.size(), 1u);
    EXPECT_EQ(ub.status().setAside[0].runId, "a-run-0");
    EXPECT_NE(ub.status().setAside[0].reason.find("属于另一个工位"), std::string::npos);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.run WHERE run_id = 'a-run-0' AND station_id = "
                    "'a'"),
              1);

    Station impostor(folder_ / "other", "a", 0, 0);
    impostor.addRun("impostor-run", 2);
    UploaderConfig c = as(impostor, "station_b");
    Uploader ui(c);
    const auto refused = ui.syncOnce();
    EXPECT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(refused.setAside, 1);
    ASSERT_EQ(ui.status().setAside.size(), 1u);
    EXPECT_NE(ui.status().setAside[0].reason.find("另一个工位号"), std::string::npos);
    EXPECT_EQ(ui.syncOnce().uploaded, 0) << "set aside stays aside";

    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.refusal WHERE login = 'station_b'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.station WHERE station_id = 'a' AND name = "
                    "'工位a'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.record_line WHERE run_id = 'a-run-0'"), 3);
    (void)before;
}

// --- a refused run never blocks the others ---------------------------------------------------

TEST_F(Upload, ARunTheServerRefusesIsSetAsideTheOthersArriveAndRetryAfterTheFixSendsItOnce) {
    migrate();
    struct Bad {
        const char* what;
        const char* breakIt;  // on the station database
        const char* fixIt;
        const char* reason;  // in the set-aside reason
    };
    const Bad cases[] = {
        {"header stored as GBK bytes",
         "UPDATE run SET header_text = CAST(X'D0F2C1D0BAC5A3BAA3B1A3B2A3B3' AS TEXT) WHERE "
         "run_id = 'a-run-1'",
         "UPDATE run SET header_text = '序列号：123' WHERE run_id = 'a-run-1'", "UTF-8"},
        {"a line dated 0-0-0 -1:-1",
         "UPDATE record_line SET taken_utc = '-001-11-29T22:59:00.000Z' WHERE run_id = "
         "'a-run-1' AND line_no = 2",
         "UPDATE record_line SET taken_utc = '2026-12-25T06:00:00.000Z' WHERE run_id = "
         "'a-run-1' AND line_no = 2",
         "日期"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.what);
        ASSERT_EQ(server_->psql("DROP SCHEMA tiltcal CASCADE"), 0);
        migrate();
        const fs::path folder = folder_ / std::to_string(&bad - cases);
        fs::create_directories(folder);
        Station station(folder, "a", 3, 3);
        station.store.withConnection([&](Connection& db) { return db.exec(bad.breakIt); });

        Uploader uploader(station.config(*server_));
        const auto pass = uploader.syncOnce();
        EXPECT_TRUE(pass.ok) << pass.error;
        EXPECT_EQ(pass.uploaded, 2);
        EXPECT_EQ(pass.waiting, 0);
        const UploadStatus status = uploader.status();
        ASSERT_EQ(status.setAside.size(), 1u);
        EXPECT_EQ(status.setAside[0].runId, "a-run-1");
        EXPECT_NE(status.setAside[0].reason.find(bad.reason), std::string::npos)
            << status.setAside[0].reason;
        EXPECT_NE(status.setAside[0].reason.find("tiltcal-records retry"), std::string::npos);
        EXPECT_EQ(countsOn(*server_).runs, 2);
        const UploadNotice notice =
            uploadNotice(status, std::chrono::system_clock::now(), 60,
                         [](std::chrono::system_clock::time_point) { return "08:00"; });
        EXPECT_TRUE(notice.labelWarning);
        EXPECT_NE(notice.toolTip.find("a-run-1"), std::string::npos) << notice.toolTip;

        station.store.withConnection([&](Connection& db) { return db.exec(bad.fixIt); });
        EXPECT_EQ(uploader.syncOnce().uploaded, 0) << "aside until retried";
        bool found = false, ambiguous = false;
        std::string runId;
        station.store.withConnection(
            [&](Connection& db) { return retrySetAside(db, "a-run-1", found, ambiguous, runId); });
        EXPECT_TRUE(found);
        EXPECT_EQ(uploader.syncOnce().uploaded, 1);
        EXPECT_EQ(uploader.syncOnce().uploaded, 0);
        EXPECT_EQ(countsOn(*server_), (ServerCounts{1, 3, 9, 0, 0}));
        EXPECT_TRUE(uploader.status().setAside.empty());
    }
}

TEST_F(Upload, StationsOnAServerOfTheFirstSchemaSaySoInChinese) {
    migrate(1);
    PgConnection conn;
    ASSERT_TRUE(conn.open(server_->conninfo())) << conn.error();
    std::vector<StationSummary> stations;
    EXPECT_FALSE(serverStations(conn, stations));
    EXPECT_NE(conn.describedError().find("tiltcal-records migrate"), std::string::npos)
        << conn.describedError();
    EXPECT_EQ(conn.describedError().find("does not exist"), std::string::npos);
}

TEST(PrivateFile, ASettingsFileThatNamesAServerIsTheAccountsAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "the file's mode bits are POSIX's: on Windows fs::permissions shows only the "
                    "read-only attribute, and the account's alone is its access list";
#endif
    const fs::path file = freshFolder("private") / "tiltcal.conf";
    std::ofstream(file) << "[records]\nserver=host=lineserver\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::string why;
    EXPECT_TRUE(keepPrivate(file, why)) << why;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(keepPrivate(file.parent_path() / "missing.conf", why));
    fs::remove_all(file.parent_path());
}

// A connection string the uploader cannot use is refused before any connection and its text is
// never shown: a password in it, or a form libpq cannot read (libpq would quote it whole).
TEST(ConnectionString, NoMessageShowsThePasswordOrTheStringItself) {
    struct Case {
        const char* conninfo;
        const char* says;
    };
    const Case cases[] = {
        {"host=lineserver dbname=tiltcal user=s password=S3cretPw", ".pgpass"},
        {"postgresql://tiltcal_station:S3cretPw@lineserver/tiltcal", ".pgpass"},
        {"postgresql://tiltcal_station:S3cretPw@[::1/tiltcal", "写法有误"},
        {"host=lineserver password='S3cretPw", "写法有误"},
        {"host=/nonexistent sslmode=S3cretPw", ""},
        {"host=/nonexistent sslrootcert=/S3cretPw/ca.crt sslmode=verify-full", ""},
    };
    for (const Case& c : cases) {
        PgConnection conn;
        EXPECT_FALSE(conn.open(c.conninfo, PgLimits{1000ms, 1000ms}));
        EXPECT_EQ(conn.error().find("S3cretPw"), std::string::npos) << conn.error();
        EXPECT_EQ(conn.describedError().find("S3cretPw"), std::string::npos);
        EXPECT_NE(conn.error().find(c.says), std::string::npos) << conn.error();
        if (std::string(c.says) == ".pgpass") {
            EXPECT_NE(conn.error().find("pgpass.conf"), std::string::npos);
        }

        UploaderConfig config;
        config.database = fs::temp_directory_path() / "tiltcal-no-such-station.sqlite3";
        config.conninfo = c.conninfo;
        EXPECT_EQ(conninfoProblem(c.conninfo).find("S3cretPw"), std::string::npos);
    }
}

// --- TLS: the line network's recommendation, verify-full against the line's own CA ----------

// A throw-away CA, a server certificate for "localhost" signed by it, and a second CA that
// signed nothing; false when openssl is missing.
bool makeCertificates(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string d = "'" + dir.string() + "'";
    std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost\n";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string commands[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=line-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.crt",
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=other-ca -keyout " + d +
            "/other.key -out " + d + "/other.crt",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d +
            "/server.key -out " + d + "/server.csr",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
            "/ca.key -CAcreateserial -days 30 -extfile " + d + "/san.ext -out " + d + "/server.crt",
    };
    for (const auto& c : commands) {
        if (std::system((c + quiet).c_str()) != 0)
            return false;
    }
    fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write);
    return true;
}

TEST(LineTls, VerifyFullConnectsWithTheLinesCaAndRefusesAnother) {
    const fs::path folder = freshFolder("tls");
    const fs::path tls = folder / "server" / "tls";
    if (!makeCertificates(tls))
        GTEST_SKIP() << "openssl is not installed (Debian package openssl)";
    std::string why;
    const int port = test::PgServer::freePort();
    auto server = test::PgServer::start(folder / "server", &why,
                                        {"ssl=on", "ssl_cert_file=" + (tls / "server.crt").string(),
                                         "ssl_key_file=" + (tls / "server.key").string()},
                                        port);
    if (!server)
        GTEST_SKIP() << why;
    const auto over = [&](const char* ca) {
        return "host=localhost port=" + std::to_string(port) +
               " user=tiltcal dbname=postgres sslmode=verify-full sslrootcert=" +
               (tls / ca).string();
    };

    PgConnection conn;
    ASSERT_TRUE(conn.open(over("ca.crt"))) << conn.error();
    auto ssl = conn.exec("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(ssl) << conn.error();
    EXPECT_EQ(ssl->text(0, 0), "t");
    ASSERT_TRUE(migrateServer(conn).ok);

    Station station(folder, "a", 1, 2);
    UploaderConfig config = station.config(*server);
    config.conninfo = over("ca.crt");
    Uploader uploader(config);
    const auto pass = uploader.syncOnce();
    EXPECT_TRUE(pass.ok) << pass.error;
    EXPECT_EQ(pass.uploaded, 1);

    PgConnection wrong;
    EXPECT_FALSE(wrong.open(over("other.crt")));
    EXPECT_NE(wrong.error().find("certificate"), std::string::npos) << wrong.error();
    config.conninfo = over("other.crt");
    station.addRun("a-run-more", 1);
    Uploader refused(config);
    EXPECT_FALSE(refused.syncOnce().ok) << "a server the station cannot verify gets nothing";

    server.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
}
// The check's verdicts go with the run, as the station's login: a station writes its own runs'
// only, a line's judgement stays as written, a verdict moves on only to a later judgement, and
// the reader reads them.
TEST_F(LineRoles, VerdictsArriveWithTheRunAndStayTheStations) {
    Station a(folder_, "a", 1, 2);
    Station b(folder_, "b", 1, 1);
    const auto judge = [](Station& s, const std::string& run, const char* verdict, const char* at) {
        CheckRunRow r;
        r.runId = run;
        r.planName = "出厂检验";
        r.planVersion = "1";
        r.planText = "name=出厂检验\n";
        r.planPoints = 2;
        r.toleranceX = r.toleranceY = 0.05;
        r.verdict = verdict;
        r.pointsTaken = 2;
        r.judgedUtc = at;
        EXPECT_TRUE(putCheckRun(s.store, r));
    };
    for (std::int64_t line = 1; line <= 2; ++line) {
        CheckLineRow l;
        l.runId = "a-run-0";
        l.lineNo = line;
        l.kind = "point";
        l.pointNo = line;
        l.refX = l.refY = 0.0;
        l.x = 0.01 * static_cast<double>(line);
        l.errorX = l.x;
        l.errorY = 0.0;
        l.toleranceX = l.toleranceY = 0.05;
        l.pass = 1;
        EXPECT_TRUE(putCheckLine(a.store, l));
    }
    judge(a, "a-run-0", "pass", "2026-12-25T06:05:00.000Z");
    judge(b, "b-run-0", "fail", "2026-12-25T06:05:00.000Z");
    Uploader ua(as(a, "station_a"));
    Uploader ub(as(b, "station_b"));
    ASSERT_TRUE(ua.syncOnce().ok);
    ASSERT_TRUE(ub.syncOnce().ok);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.check_line WHERE run_id = 'a-run-0' AND pass"),
              2);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.check_run WHERE verdict = 'pass'"), 1);

    const auto digest = [&] {
        PgConnection conn;
        EXPECT_TRUE(conn.open(loginTo(*server_, "line_owner"))) << conn.error();
        auto r = conn.exec(
            "SELECT md5(concat((SELECT string_agg(t::text, '|' ORDER BY t::text) FROM "
            "tiltcal.check_run t), (SELECT string_agg(t::text, '|' ORDER BY t::text) FROM "
            "tiltcal.check_line t)))");
        return r ? r->text(0, 0) : std::string();
    };
    const std::string before = digest();
    const char* attempts[][2] = {
        {"station_b", "UPDATE tiltcal.check_run SET verdict = 'fail' WHERE run_id = 'a-run-0'"},
        {"station_b", "UPDATE tiltcal.check_line SET pass = false WHERE run_id = 'b-run-0'"},
        {"station_b", "DELETE FROM tiltcal.check_line"},
        {"station_b",
         "INSERT INTO tiltcal.check_line (run_id, line_no, kind, x, y, tolerance_x, tolerance_y, "
         "check_ok) VALUES ('a-run-0', 9, 'point', 0, 0, 0.05, 0.05, true)"},
        {"station_a", "UPDATE tiltcal.check_line SET pass = false WHERE run_id = 'a-run-0'"},
        {"supervisor", "UPDATE tiltcal.check_run SET verdict = 'pass'"},
    };
    for (const auto& [login, sql] : attempts) {
        PgConnection conn;
        ASSERT_TRUE(conn.open(loginTo(*server_, login))) << conn.error();
        auto r = conn.exec(std::string(sql) + " RETURNING 1");
        if (!r)
            r = conn.exec(sql);
        EXPECT_TRUE(!r || r->rows() == 0) << login << ": " << sql;
        EXPECT_EQ(digest(), before) << login << ": " << sql;
    }

    // An older copy of the verdict changes nothing; a later judgement replaces it.
    judge(a, "a-run-0", "incomplete", "2026-12-25T06:00:00.000Z");
    ASSERT_TRUE(ua.syncOnce().ok);
    EXPECT_EQ(digest(), before);
    judge(a, "a-run-0", "fail", "2026-12-25T06:10:00.000Z");
    ASSERT_TRUE(ua.syncOnce().ok);
    EXPECT_EQ(count("SELECT count(*) FROM tiltcal.check_run WHERE verdict = 'fail'"), 2);

    PgConnection reader;
    ASSERT_TRUE(reader.open(loginTo(*server_, "supervisor"))) << reader.error();
    std::optional<CheckRunRow> run;
    std::vector<CheckLineRow> lines;
    ASSERT_TRUE(serverCheckOfRun(reader, "a-run-0", run, lines)) << reader.error();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->verdict, "fail");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].pass, 1);
    EXPECT_DOUBLE_EQ(lines[1].x, 0.02);
}

}  // namespace
}  // namespace tiltcal::line_server
