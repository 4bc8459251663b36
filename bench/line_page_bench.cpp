// SPDX-License-Identifier: MIT
// tiltcal-bench-line-page: the line's page against a line server of the bench's own
// (tests/support/pg_server.h) holding 50 stations and N record lines (default 10 000 000: runs
// of 50 lines over a year, so about 550 runs a day on the line): each page's server time (the
// answer made, database included, without the network), median and 99th percentile of 100
// answers; the line page's refresh query alone; the heartbeat: what a beat costs the thread
// that makes it, and that the station's row stays one row. One JSON line on stdout.
//
//   tiltcal-bench-line-page [--lines N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "line_page/line_data.h"
#include "line_page/line_page.h"
#include "line_server/pg.h"
#include "line_server/server_schema.h"
#include "line_server/uploader.h"
#include "store/store.h"
#include "support/pg_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tiltcal::line_server::PgConnection;

// Fractional milliseconds, so that a call shorter than one millisecond still has a figure; the
// heartbeat multiplies the result by 1000 for microseconds.
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Carries no unit of its own: the page and query times put in are milliseconds, the heartbeat's
// are microseconds.
struct Spread {
    double median = 0;
    double p99 = 0;
    double max = 0;
};
// Sorts its own copy, so the caller's samples keep their order. Needs at least one sample, since
// it indexes and calls back() without asking. Of 100 sorted values the median is v[50], the upper
// of the middle two, and p99 is v[99], the largest; of 200, p99 is v[198], the second largest.
Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Spread s;
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, (v.size() * 99) / 100)];
    s.max = v.back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    long long lines = 10000000;
    // Stops one short of the last argument, so a trailing --lines without a value is passed over
    // and the default stands.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--lines") == 0)
            lines = std::atoll(argv[i + 1]);
    }
    const fs::path dir =
        fs::temp_directory_path() / ("tiltcal-bench-line-page-" + std::to_string(::getpid()));
    // A process number can come round again, so whatever an earlier process left under this name
    // is cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string why;
    auto server = tiltcal::test::PgServer::start(dir / "server", &why);
    if (!server) {
        std::fprintf(stderr, "line page bench: %s\n", why.c_str());
        return 1;
    }
    // The fill is one very long call, so both limits make way for it: the connection's own is set
    // to two hours, and the server's statement_timeout is turned off with 0.
    PgConnection owner;
    tiltcal::line_server::PgLimits limits;
    limits.statement = std::chrono::hours(2);
    owner.open(server->conninfo() + " options='-c statement_timeout=0'", limits);
    // Comes before the fill, which inserts into the tiltcal tables and makes a member of the role
    // tiltcal_reader.
    if (!tiltcal::line_server::migrateServer(owner).ok)
        return 1;
    const long long perRun = 50;
    // Whole runs only: 10 000 000 lines give 200 000 runs, 120 lines give 2. The fill divides the
    // year by this number, so it must be above 0; the station states name runs r0 to r49, which
    // exist from 2500 lines up.
    const long long runs = lines / perRun;
    // At the default size runs start 157.68 s apart (365 days / 200 000), about 548 a day over all
    // stations, and a station's own runs 50 times that, 7884 s. A run's lines are 1 to 50 s after
    // its start, inside its 95 s. ANALYZE comes last so that the planner has statistics of the
    // full tables when the pages are timed.
    const auto fillStart = Clock::now();
    // Run r: station r % 50, started r * (a year / runs) after the year's start, serial r % 65536,
    // one run in 17 with a failed check. Five stations silent for ten minutes.
    const bool filled = owner.run(
        "INSERT INTO tiltcal.station (station_id, name, host) SELECT 's' || i, '工位' || i, "
        "'pc-' || i FROM generate_series(0, 49) i;"
        "INSERT INTO tiltcal.run (run_id, station_id, started_at, started_offset, ended_at, "
        "ended_offset, ending, port, baud, bus_address, serial_number, production_date, "
        "readings, failed_checks, changes) SELECT 'r' || r, 's' || (r % 50), t, 480, t + "
        "interval '95 seconds', 480, 'end_button', 3, 9600, 2, r % 65536, '2026-1-1', 900, "
        "CASE WHEN r % 17 = 0 THEN 1 ELSE 0 END, 6 FROM (SELECT r, timestamptz '2026-01-01 "
        "00:00Z' + r * (interval '365 days' / " +
        std::to_string(runs) + ") AS t FROM generate_series(0, " + std::to_string(runs - 1) +
        ") r) g;"
        "INSERT INTO tiltcal.record_line (run_id, line_no, taken_at, taken_offset, date_text, "
        "time_text, x_text, y_text, x, y, check_ok, serial_number, line_bytes, file_name) SELECT "
        "r.run_id, n, r.started_at + n * interval '1 second', 480, '2026-6-15', '10:00:00', "
        "'1.28    ', '-0.33   ', 1.28, -0.33, true, r.serial_number, '\\x312e32380d0a', "
        "'f.txt' FROM tiltcal.run r, generate_series(1, " +
        std::to_string(perRun) +
        ") n;"
        "INSERT INTO tiltcal.station_state (station_id, name, host, sent_at, sent_offset, "
        "interval_ms, port_open, port, baud, bus_address, run_id, serial_number, readings, "
        "last_reading_at, message, runs_waiting, version, received_at) SELECT 's' || i, '工位' "
        "|| i, 'pc-' || i, now(), 480, 15000, true, 3, 9600, 2, 'r' || i, i, 100, now(), '', 0, "
        "'0.1.0', CASE WHEN i % 10 = 0 THEN now() - interval '10 minutes' ELSE now() END FROM "
        "generate_series(0, 49) i;"
        "CREATE ROLE bench_reader LOGIN IN ROLE tiltcal_reader; ANALYZE;");
    if (!filled) {
        std::fprintf(stderr, "line page bench: %s\n", owner.error().c_str());
        return 1;
    }
    const double fill = std::chrono::duration<double>(Clock::now() - fillStart).count();

    tiltcal::line_page::LinePageConfig config;
    // The role made at the end of the fill: the pages are timed with the rights of tiltcal_reader,
    // not with the owner's.
    config.conninfo = server->conninfo() + " user=bench_reader";
    // A fixed day inside the filled year, matching the dates asked for below, so that the pages'
    // day does not move with the date of the bench run. The station states are filled with the
    // server's now() instead.
    config.today = [] { return std::string("2026-06-15"); };
    tiltcal::line_page::LinePage page(config);
    if (!page.check(why)) {
        std::fprintf(stderr, "line page bench: %s\n", why.c_str());
        return 1;
    }
    // The run in the middle of the year: r100000 at the default size.
    const std::string oneRun = "r" + std::to_string(runs / 2);
    // One request: name becomes the key in the JSON line, with _ms added. The query values are
    // plain text, not URL-escaped, because they go straight to page.answer.
    struct Asked {
        const char* name;
        std::string path;
        std::map<std::string, std::string> query;
    };
    // At the default size serial 1000 belongs to four runs (r1000, r66536, r132072, r197608),
    // since serials repeat after 65536. The two yield ranges are 7 and 31 days, both ends counted.
    const std::vector<Asked> pages = {
        {"line", "/", {}},
        {"line_json", "/api/line", {}},
        {"runs_day", "/runs", {{"date", "2026-06-15"}}},
        {"runs_day_station", "/runs", {{"date", "2026-06-15"}, {"station", "工位7"}}},
        {"runs_day_csv", "/runs.csv", {{"date", "2026-06-15"}}},
        {"sensor", "/sensor", {{"serial", "1000"}}},
        {"run", "/run/" + oneRun, {}},
        {"yield_week", "/yield", {{"from", "2026-06-09"}, {"to", "2026-06-15"}}},
        {"yield_month_json", "/api/yield", {{"from", "2026-05-16"}, {"to", "2026-06-15"}}},
    };
    std::string out = "{\"lines\": " + std::to_string(lines) +
                      ", \"runs\": " + std::to_string(runs) + ", \"stations\": 50" +
                      ", \"fill_s\": " + std::to_string(static_cast<int>(fill));
    double worstMedian = 0, worstP99 = 0;
    for (const auto& p : pages) {
        std::vector<double> times;
        std::size_t bytes = 0;
        int status = 0;
        // The first three answers are made but not counted, so first-use costs such as cold caches
        // weigh less; 100 samples remain. Size and status are those of the last answer.
        for (int i = 0; i < 103; ++i) {
            const auto t0 = Clock::now();
            const auto r = page.answer({p.path, p.query});
            const double t = ms(Clock::now() - t0);
            if (i >= 3)
                times.push_back(t);
            bytes = r.body.size();
            status = r.status;
        }
        if (status != 200) {
            std::fprintf(stderr, "line page bench: %s answered %d\n", p.path.c_str(), status);
            return 1;
        }
        const Spread s = spreadOf(times);
        // Each maximum is taken by itself, so the worst median and the worst p99 may belong to
        // different pages.
        worstMedian = std::max(worstMedian, s.median);
        worstP99 = std::max(worstP99, s.p99);
        char text[200];
        std::snprintf(text, sizeof text, ", \"%s_ms\": \"%.2f median, %.2f p99 (%d, %zu bytes)\"",
                      p.name, s.median, s.p99, status, bytes);
        out += text;
        // Progress goes to stderr, which leaves stdout to the one JSON line.
        std::fprintf(stderr, "%s: %.2f ms median, %.2f ms p99, status %d, %zu bytes\n", p.name,
                     s.median, s.p99, status, bytes);
    }
    // The refresh's query alone, on a connection of its own over the Unix socket: the database's
    // time and the round trip.
    {
        PgConnection reader;
        reader.open(config.conninfo);
        tiltcal::line_page::SchemaFeatures features;
        // Read once, outside the timing: liveStations takes the features with each call.
        tiltcal::line_page::readFeatures(reader, features);
        std::vector<double> times;
        for (int i = 0; i < 203; ++i) {
            // A new, empty list per call, made before the clock starts. The first three calls are
            // dropped here too, leaving 200.
            std::vector<tiltcal::line_page::LiveStation> stations;
            const auto t0 = Clock::now();
            tiltcal::line_page::liveStations(reader, features, stations);
            if (i >= 3)
                times.push_back(ms(Clock::now() - t0));
        }
        const Spread s = spreadOf(times);
        char text[160];
        std::snprintf(text, sizeof text, ", \"refresh_query_ms\": \"%.3f median, %.3f p99\"",
                      s.median, s.p99);
        out += text;
    }
    // The heartbeat: a station database, its uploader; the calls a window would make.
    {
        // Comes after the pages and the refresh query, because the beats add a 51st station to the
        // server's states and would change what those read. The station is entered in its database
        // before the uploader starts on that same file.
        tiltcal::store::RecordStore station;
        station.open(dir / "station.sqlite3", tiltcal::store::RecordStore::Mode::ReadWrite);
        station.ensureStation("s-beat", "工位B", "pc-b");
        tiltcal::line_server::UploaderConfig c;
        c.database = dir / "station.sqlite3";
        c.conninfo = server->conninfo();
        tiltcal::line_server::Uploader uploader(c);
        uploader.start();
        std::vector<double> calls;
        const int beats = 40;
        for (int i = 0; i < beats; ++i) {
            tiltcal::line_server::StationBeat b;
            b.portOpen = true;
            b.readings = i;
            b.message = "记录未上传";
            const auto t0 = Clock::now();
            uploader.beat(std::move(b));
            // The clock is read before the wait below, so the sample holds what the calling thread
            // pays for beat() and not the time until the row is written.
            calls.push_back(ms(Clock::now() - t0) * 1000.0);
            // Paced so that each is written before the next (a console's are 15 s apart).
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            // Beat i is written once the count reaches i + 1: after the first, i = 0, the loop
            // waits for 1. The deadline keeps a beat that is never written from hanging the bench;
            // the count printed below then falls short of 40.
            while (uploader.beatsWritten() <= i && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        uploader.stop();
        // Asked through the owner's connection after the uploader has stopped. The row count shows
        // whether 40 beats left a single row; a failed query prints null.
        auto rows = owner.exec(
            "SELECT count(*), max(beats) FROM tiltcal.station_state WHERE "
            "station_id = 's-beat'");
        const Spread s = spreadOf(calls);
        char text[240];
        std::snprintf(text, sizeof text,
                      ", \"beat_call_us\": \"%.1f median, %.1f max\", \"beats_written\": \"%lld "
                      "of %d\", \"station_rows\": %s",
                      s.median, s.max, static_cast<long long>(uploader.beatsWritten()), beats,
                      rows ? rows->text(0, 0).c_str() : "null");
        out += text;
    }
    char tail[120];
    // Closes the JSON object opened with the line count. The worst figures cover the pages alone,
    // not the refresh query or the heartbeat.
    std::snprintf(tail, sizeof tail, ", \"worst_median_ms\": %.2f, \"worst_p99_ms\": %.2f}",
                  worstMedian, worstP99);
    std::printf("%s%s\n", out.c_str(), tail);
    // The server was started on a directory inside dir, so it is let go before dir is removed.
    server.reset();
    fs::remove_all(dir);
    return 0;
}
