// The uploader against a real PostgreSQL server of the test's own: nothing lost while the
// server is down, hung or killed, nothing doubled by a repeat, a restored old copy, or two
// stations at once; the server's schema steps.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "line_server/pg.h"
#include "line_server/server_queries.h"
#include "line_server/server_schema.h"
#include "line_server/uploader.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/pg_server.h"

namespace tiltcal::line_server {
using namespace store;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path freshFolder(const std::string& name) {
    const fs::path dir =
        fs::temp_directory_path() / ("tiltcal-upload-" + name + "-" + std::to_string(::getpid()));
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
    EXPECT_TRUE(uploadNotice(status, since + 61min, 60, hhmm).labelWarning);
}

}  // namespace
}  // namespace tiltcal::line_server
