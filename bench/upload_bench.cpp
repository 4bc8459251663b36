// SPDX-License-Identifier: MIT
// The line server under a line's load, on a server of the bench's own (tests/support/pg_server.h):
//   tiltcal-bench-upload [--stations N] [--runs N] [--lines N] [--roles]
//     N station processes, each with its own station database of R runs of L record lines,
//     upload to one server at once; then each uploads again. --roles: each station logs in as
//     its own login (a member of tiltcal_station, bound at its first upload), as on a line. Prints
//     JSON: the time the first round took, rows expected and found (lost, doubled), and what the
//     second round sent.
//   tiltcal-bench-upload --queries [--lines N]
//     A line server holding N record lines (default 10 000 000: 50 stations, runs of 5 lines,
//     a year of them): the time of `find --serial` and of a month of one station exported, as
//     tiltcal-records --server asks them (medians of 5, milliseconds).
//   tiltcal-bench-upload --stall
//     A station's window thread (a loop that asks the uploader for its status and pokes it,
//     as the window does) beside the uploader while the server is up, down and hung: the
//     longest gap between two turns of the loop, in milliseconds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "line_server/pg.h"
#include "line_server/server_queries.h"
#include "line_server/server_schema.h"
#include "line_server/uploader.h"
#include "store/store.h"
#include "support/pg_server.h"

namespace fs = std::filesystem;
using namespace tiltcal::store;
using namespace tiltcal::line_server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A station database of `runs` runs with `lines` lines each, filled in one transaction.
bool fillStation(const fs::path& file, const std::string& id, int runs, int lines) {
    RecordStore store;
    if (!store.open(file, RecordStore::Mode::ReadWrite).writable())
        return false;
    if (!store.ensureStation(id, "工位" + id, "bench"))
        return false;
    return store.withConnection([&](Connection& db) {
        if (!db.exec("BEGIN").ok())
            return false;
        const Instant at = instantNow();
        for (int r = 0; r < runs; ++r) {
            const std::string runId = id + "-" + std::to_string(r);
            Statement run;
            run.prepare(db,
                        "INSERT INTO run (run_id, station_id, started_utc, started_offset, "
                        "ending) VALUES (?1, ?2, ?3, ?4, 'end_button')");
            run.bind(1, runId);
            run.bind(2, id);
            run.bind(3, at.utc);
            run.bind(4, static_cast<std::int64_t>(at.offsetMinutes));
            if (!run.run().ok())
                return false;
            for (int l = 1; l <= lines; ++l) {
                Statement line;
                line.prepare(db,
                             "INSERT INTO record_line (run_id, line_no, taken_utc, taken_offset, "
                             "date_text, time_text, x_text, y_text, x, y, serial_number, "
                             "line_bytes, file_name) VALUES (?1, ?2, ?3, ?4, '2026-12-25', "
                             "'14:05:00', '1.28    ', '-0.33   ', 1.28, -0.33, ?5, ?6, "
                             "'出厂记录.txt')");
                line.bind(1, runId);
                line.bind(2, static_cast<std::int64_t>(l));
                line.bind(3, at.utc);
                line.bind(4, static_cast<std::int64_t>(at.offsetMinutes));
                line.bind(5, static_cast<std::int64_t>(r % 65536));
                line.bindBlob(6, "     1 1.28     -0.33   \r\n");
                if (!line.run().ok())
                    return false;
            }
        }
        return db.exec("COMMIT").ok();
    });
}

// A scratch folder of the bench's own and a migrated server in it; null when none could start.
std::unique_ptr<tiltcal::test::PgServer> migratedServer(const char* name, fs::path& dir) {
    dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string why;
    auto server = tiltcal::test::PgServer::start(dir / "server", &why);
    if (!server) {
        std::fprintf(stderr, "upload bench: %s\n", why.c_str());
        return nullptr;
    }
    PgConnection conn;
    conn.open(server->conninfo());
    if (!migrateServer(conn).ok) {
        std::fprintf(stderr, "upload bench: the migration failed: %s\n", conn.error().c_str());
        return nullptr;
    }
    return server;
}

// A line as docs/line-server.md sets it up: an owner (no superuser) that migrates and one
// login a station, each a member of tiltcal_station. The conninfo of login `login`.
std::string lineLogin(const tiltcal::test::PgServer& server, const std::string& login) {
    return "host=" + server.folder().string() + " port=" + std::to_string(server.port()) +
           " user=" + login + " dbname=line";
}

bool makeLineRoles(tiltcal::test::PgServer& server, int stations) {
    if (server.psql("CREATE ROLE line_owner LOGIN CREATEROLE") != 0 ||
        server.psql("CREATE DATABASE line OWNER line_owner") != 0)
        return false;
    PgConnection owner;
    if (!owner.open(lineLogin(server, "line_owner")) || !migrateServer(owner).ok)
        return false;
    for (int s = 0; s < stations; ++s) {
        if (!owner.run("CREATE ROLE station_" + std::to_string(s) +
                       " LOGIN IN ROLE tiltcal_station"))
            return false;
    }
    return true;
}

int lineLoad(int stations, int runs, int lines, bool roles) {
    fs::path dir;
    auto server = migratedServer("tiltcal-bench-upload-", dir);
    if (!server) {
        return 1;
    }
    if (roles && !makeLineRoles(*server, stations)) {
        std::fprintf(stderr, "upload bench: could not make the line's roles\n");
        return 1;
    }
    const auto conninfoOf = [&](int s) {
        return roles ? lineLogin(*server, "station_" + std::to_string(s)) : server->conninfo();
    };
    // Every station's database is filled first; the clock starts when all are ready.
    for (int s = 0; s < stations; ++s) {
        if (!fillStation(dir / ("station-" + std::to_string(s) + ".sqlite3"),
                         "s" + std::to_string(s), runs, lines)) {
            std::fprintf(stderr, "upload bench: could not fill station %d\n", s);
            return 1;
        }
    }
    auto round = [&](bool report) {
        int go[2];
        if (::pipe(go) != 0)
            return -1.0;
        std::vector<pid_t> children;
        for (int s = 0; s < stations; ++s) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) < 0)
                    ::_exit(3);
                UploaderConfig config;
                config.database = dir / ("station-" + std::to_string(s) + ".sqlite3");
                config.conninfo = conninfoOf(s);
                config.limits.statement = 60s;
                Uploader uploader(config);
                const auto pass = uploader.syncOnce();
                if (report && !pass.ok)
                    std::fprintf(stderr, "station %d: %s\n", s, pass.error.c_str());
                // The exit status says how many runs this round sent (capped), for the report.
                ::_exit(pass.ok ? (pass.uploaded == 0 ? 0 : 1) : 2);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        const auto start = Clock::now();
        ::close(go[1]);  // all start at once
        int failed = 0;
        int sent = 0;
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
            if (code == 2)
                ++failed;
            if (code == 1)
                ++sent;
        }
        const double took = seconds(Clock::now() - start);
        (void)sent;
        return failed > 0 ? -1.0 : took;
    };
    const double first = round(true);
    PgConnection conn;
    conn.open(roles ? lineLogin(*server, "line_owner") : server->conninfo());
    auto counts = [&] {
        auto r = conn.exec(
            "SELECT (SELECT count(*) FROM tiltcal.run), (SELECT count(*) FROM "
            "tiltcal.record_line), (SELECT count(*) FROM (SELECT run_id, line_no FROM "
            "tiltcal.record_line GROUP BY 1, 2 HAVING count(*) > 1) d)");
        return std::array<long long, 3>{r->integer(0, 0), r->integer(0, 1), r->integer(0, 2)};
    };
    const auto afterFirst = counts();
    const double second = round(false);
    const auto afterSecond = counts();
    const long long expectedRuns = static_cast<long long>(stations) * runs;
    const long long expectedLines = expectedRuns * lines;
    std::printf(
        "{\"stations\": %d, \"per_station_logins\": %s, \"runs_each\": %d, \"lines_each_run\": %d, "
        "\"first_round_s\": %.2f, "
        "\"runs_expected\": %lld, \"runs_found\": %lld, \"lines_expected\": %lld, "
        "\"lines_found\": %lld, \"lost\": %lld, \"doubled\": %lld, \"second_round_s\": %.2f, "
        "\"second_round_changed_rows\": %lld}\n",
        stations, roles ? "true" : "false", runs, lines, first, expectedRuns, afterFirst[0],
        expectedLines, afterFirst[1], expectedLines - afterFirst[1], afterFirst[2], second,
        (afterSecond[0] - afterFirst[0]) + (afterSecond[1] - afterFirst[1]));
    server.reset();
    fs::remove_all(dir);
    return first < 0 ? 1 : 0;
}

int stall() {
    fs::path dir;
    auto server = migratedServer("tiltcal-bench-stall-", dir);
    if (!server) {
        return 1;
    }
    std::string why;
    const fs::path file = dir / "station.sqlite3";
    fillStation(file, "s", 200, 5);
    UploaderConfig config;
    config.database = file;
    config.conninfo = server->conninfo();
    config.limits.connect = 2s;
    config.limits.statement = 2s;
    Uploader uploader(config);
    uploader.start();
    // The window's thread: a turn every millisecond, as an event loop with readings would
    // have, asking what the tool tip shows.
    auto windowFor = [&](Clock::duration length) {
        double worst = 0;
        auto last = Clock::now();
        const auto end = last + length;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(1ms);
            (void)uploader.status();
            uploader.poke();
            const auto now = Clock::now();
            worst = std::max(worst, seconds(now - last) * 1000.0 - 1.0);
            last = now;
        }
        return worst;
    };
    const double up = windowFor(3s);
    server->stop();
    const double down = windowFor(3s);
    server->restart(&why);
    server->pause();
    const double hung = windowFor(5s);
    server->resume();
    uploader.stop();
    std::printf(
        "{\"worst_stall_ms\": {\"server_up\": %.2f, \"server_down\": %.2f, \"server_hung\": "
        "%.2f}}\n",
        up, down, hung);
    server.reset();
    fs::remove_all(dir);
    return 0;
}

int queries(long long lines) {
    const fs::path dir =
        fs::temp_directory_path() / ("tiltcal-bench-queries-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string why;
    auto server = tiltcal::test::PgServer::start(dir / "server", &why);
    if (!server) {
        std::fprintf(stderr, "upload bench: %s\n", why.c_str());
        return 1;
    }
    PgConnection conn;
    PgLimits limits;
    limits.statement = std::chrono::hours(1);
    conn.open(server->conninfo() + " options='-c statement_timeout=0'", limits);
    migrateServer(conn);
    const long long runs = lines / 5;
    const auto fillStart = Clock::now();
    // 50 stations; run r belongs to station r % 50, starts r * (a year / runs) after the first
    // of the year, and records serial number r % 65536 (a number comes back, as on a line).
    const bool filled = conn.run(
        "INSERT INTO tiltcal.station (station_id, name, host) SELECT 's' || i, '工位' || i, "
        "'bench' FROM generate_series(0, 49) i;"
        "INSERT INTO tiltcal.run (run_id, station_id, started_at, started_offset, ending, "
        "serial_number, production_date, changes) SELECT 'r' || r, 's' || (r % 50), "
        "timestamptz '2026-01-01 00:00Z' + r * (interval '365 days' / " +
        std::to_string(runs) +
        "), 480, 'end_button', r % 65536, '2026-1-1', 6 FROM generate_series(0, " +
        std::to_string(runs - 1) +
        ") r;"
        "INSERT INTO tiltcal.record_line (run_id, line_no, taken_at, taken_offset, date_text, "
        "time_text, x_text, y_text, x, y, serial_number, line_bytes, file_name) SELECT "
        "r.run_id, n, r.started_at + n * interval '1 second', 480, '2026-1-1', '00:00:00', "
        "'1.28    ', '-0.33   ', 1.28, -0.33, r.serial_number, '\\x2020', 'f' FROM "
        "tiltcal.run r, generate_series(1, 5) n;"
        "ANALYZE;");
    if (!filled) {
        std::fprintf(stderr, "upload bench: %s\n", conn.error().c_str());
        return 1;
    }
    const double fill = seconds(Clock::now() - fillStart);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> find, month;
    std::size_t found = 0, exported = 0;
    for (int i = 0; i < 5; ++i) {
        RunFilter bySerial;
        bySerial.serial = 1000 + i;
        std::vector<RunSummary> out;
        auto t0 = Clock::now();
        serverFindRuns(conn, bySerial, out);
        find.push_back(seconds(Clock::now() - t0) * 1000);
        found = out.size();
        RunFilter oneMonth;
        oneMonth.station = "工位" + std::to_string(i);
        oneMonth.from = "2026-3-1";
        oneMonth.to = "2026-3-31";
        std::size_t rows = 0;
        t0 = Clock::now();
        serverExportLines(conn, oneMonth, [&](const ExportRow&) { ++rows; });
        month.push_back(seconds(Clock::now() - t0) * 1000);
        exported = rows;
    }
    std::printf(
        "{\"lines\": %lld, \"fill_s\": %.1f, \"find_serial_ms\": %.2f, \"find_runs\": %zu, "
        "\"month_of_one_station_ms\": %.1f, \"month_lines\": %zu}\n",
        lines, fill, median(find), found, median(month), exported);
    server.reset();
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int stations = 50, runs = 2000, lines = 5;
    bool roles = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stall")
            return stall();
        if (a == "--queries") {
            long long n = 10000000;
            if (i + 2 < argc && std::string(argv[i + 1]) == "--lines")
                n = std::atoll(argv[i + 2]);
            return queries(n);
        }
        if (a == "--roles")
            roles = true;
        else if (i + 1 < argc && a == "--stations")
            stations = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--runs")
            runs = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--lines")
            lines = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: tiltcal-bench-upload [--stations N] [--runs N] [--lines N] "
                         "[--roles] | "
                         "--stall | --queries [--lines N]\n");
            return 2;
        }
    }
    return lineLoad(stations, runs, lines, roles);
}
