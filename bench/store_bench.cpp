// SPDX-License-Identifier: MIT
// The station records database measured: one key=value line per mode on stdout.
//   commit N                  the queue thread's commit of a record line (StationStore::keep),
//                             N lines on the build tree's disk: median, 99th percentile, max
//   kill ROUNDS               ROUNDS rounds of a station killed (SIGKILL) at a random moment of
//                             its record steps, F: there, missing, locked by another station or
//                             hung (the factory record a FIFO nobody reads: open() blocks) by
//                             turns; after each a restart as the console's: lines lost, lines
//                             put aside twice, integrity_check, and the record steps done whose
//                             line was in memory only at the kill (most in one round)
//   big LINES                 a database of LINES record lines (25 a run, a month = LINES / 40):
//                             find --serial, a month's export to CSV, in-process and as the
//                             built tiltcal-records (its path the third argument)
//   startup RUNS BINARY       exec of the console to its shown window with the database off and
//                             on, alternately: medians
//   step N F                  the record step on the caller's (the window's) thread, the queue's
//                             writer and the database beside it, N steps 5 ms apart, F: there
//                             or hung (F = there|hung: the factory record a FIFO nobody reads):
//                             median, 99th percentile, max of the step; the lines the database
//                             holds once the steps are done
//   port N                    the run's port told to the store from the window's thread as each
//                             record line tells it (the same port, rate and address), N times
//                             2 ms apart: median, 99th percentile of the call
//   child ROOT                (internal) the station of `kill`
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/station_clock.h"
#include "records/code_page.h"
#include "records/records.h"
#include "store/queries.h"
#include "store/station_store.h"

namespace fs = std::filesystem;
using namespace tiltcal;

namespace {

// Uses the steady clock, so a change of the system time during a run cannot bend a measurement.
// The result keeps fractions of a millisecond.
double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Picks the nearest rank without interpolating: the index is q times (size - 1), rounded by adding
// 0.5 and truncating. Of 100 values q = 0.99 gives 98.51, so index 98, the second largest; of 4
// values q = 0.5 gives index 2, the upper of the middle two. The vector is a copy, so sorting
// leaves the caller's order alone. An empty one gives 0, which big() relies on when no command was
// timed.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// A file that cannot be opened reads as an empty string; kill() needs that for a factory record
// that does not exist yet.
std::string readAll(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder lies under the working directory and carries the process id, so two benchmarks
// running at once do not share one. A leftover of the same name is emptied first, so each mode
// starts without old records.
fs::path scratch(const char* name) {
    const fs::path dir =
        fs::absolute("build/bench") / (std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

class FixedClock final : public Clock {
  public:
    LocalDateTime now() const override { return {2024, 3, 7, 14, 5, 0}; }
};

// Only C: is mapped here. Each entry is built before its clock starts, so the figures hold keep()
// alone and not the making of the strings.
int commit(int n) {
    const fs::path dir = scratch("store-commit");
    records::MappedDriveRoots roots({{'C', dir / "C"}});
    fs::create_directories(dir / "C");
    store::StationStore s(roots, {{}, "bench"});
    s.open();
    // open() is not asked for a result; the status tells whether the database can be written.
    // Without this check the loop could time calls that commit nothing.
    if (!s.status().writable()) {
        std::fprintf(stderr, "bench: %s\n", s.status().reason.c_str());
        return 1;
    }
    std::vector<double> ms;
    for (int i = 1; i <= n; ++i) {
        records::RecordEntry e;
        e.fileName = records::kFactoryRecordName;
        // Only the first line of the run asks for the header, so one entry in N carries that extra
        // work.
        e.writesHeader = i == 1;
        e.headerText = U"序列号：1234";
        e.headerBytes = "header\r\n";
        e.lineBytes = "line " + std::to_string(i) + "  X  12.34  Y -0.56  2024-3-7  14:05\r\n";
        e.facts = {i, U"2024-3-7", U"14:05", U"12.34   ", U"-0.56   ", 1234, {}};
        const auto t0 = std::chrono::steady_clock::now();
        s.keep(e);
        ms.push_back(msSince(t0));
    }
    std::printf(
        "mode=commit lines=%d commit_median_ms=%.3f commit_p99_ms=%.3f commit_max_ms=%.3f\n", n,
        quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1.0));
    fs::remove_all(dir);
    return 0;
}

// The station of a kill round: records a line every 5 ms until killed. X is the line's number,
// so that every line's bytes are its own.
int child(const fs::path& root) {
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    store::StationStore s(roots, {{}, "bench"});
    s.open();
    FixedClock clock;
    records::RecordsState state;
    records::RecordFiles files(state, roots, clock);
    // The outbox is joined before the writer starts and before the first record step, so no line
    // is recorded without it.
    files.setOutbox(&s);
    files.startRecordWriter({});
    Text date = U"2024-3-7", time = U"14:05";
    // The marker kill() waits for. It comes after the store is open and the writer started, so the
    // random delay before the kill falls into the record steps and not into the start-up.
    std::ofstream(root / "started").put('\n');
    // Each record step done, told at once (no buffer a kill could take along).
    const int steps = ::open((root / "steps").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 1;; ++i) {
        files.recordButtonClicked();
        files.appendFactoryRecord(decimalText(i), decimalText(getpid() % 10000), date, time, 1234);
        const std::string n = std::to_string(i) + "\n";
        // The number goes out after the append has returned, so the last one in the file counts
        // finished steps. A kill between the two leaves the count one short.
        if (::write(steps, n.data(), n.size()) < 0) {
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". The caller tells apart 0, 1 and more.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

int kill(int rounds, const char* self) {
    const fs::path root = scratch("store-kill");
    fs::create_directories(root / "C");
    std::mt19937 random(12345);
    int integrityFailed = 0;
    std::set<std::string> lostLines, twiceLines, outOfOrderLines;
    long committed = 0, stepsDone = 0, before = 0;
    const fs::path factory = root / "F" / records::pathOf(records::kFactoryRecordName);
    long mostInMemory = 0;
    for (int round = 0; round < rounds; ++round) {
        // 0: F: there, 1: missing, 2: locked by another station, 3: hung
        const int fState = round % 4;
        fs::create_directories(root / "F");
        const fs::path keptAway = factory.string() + ".away";
        if (fState == 3) {
            std::error_code ec;
            fs::rename(factory, keptAway, ec);  // the earlier rounds' lines, back after the kill
            ::mkfifo(factory.c_str(), 0644);
        }
        if (fState == 1) {
            fs::rename(root / "F", root / "F.away");  // the share is not mounted
        }
        int lockFd = -1;
        if (fState == 2) {
            lockFd = ::open(factory.c_str(), O_RDWR | O_CREAT, 0644);
            ::flock(lockFd, LOCK_EX);
        }
        fs::remove(root / "started");
        const pid_t pid = fork();
        if (pid == 0) {
            execl(self, self, "child", root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        while (!fs::exists(root / "started")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (lockFd >= 0) {
            ::close(lockFd);
        }
        if (fState == 1) {
            fs::rename(root / "F.away", root / "F");
        }
        if (fState == 3) {
            fs::remove(factory);  // the share answers again, with the file it had
            std::error_code ec;
            fs::rename(keptAway, factory, ec);
        }
        {
            records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
            store::StationStore s(roots, {{}, "bench"});
            s.open();
            FixedClock clock;
            records::RecordsState state;
            records::RecordFiles files(state, roots, clock);
            files.setOutbox(&s);
            files.putAsideEarlier(s.earlierUnsettled());
            std::string check;
            s.store().withConnection(
                [&](store::Connection& c) { return c.queryText("PRAGMA integrity_check", check); });
            integrityFailed += check == "ok" ? 0 : 1;
        }
        // Every line the database holds is once in F: or once in a put-aside file, never both;
        // in F: the lines of a run stand in order.
        std::string everything = readAll(factory);
        const std::string inF = everything;
        for (const auto& e : fs::directory_iterator(root / "C")) {
            if (e.path().filename().u8string().rfind("出厂记录未写入", 0) == 0) {
                everything += readAll(e.path());
            }
        }
        store::RecordStore db;
        db.open(root / "C" / "tiltcal" / "records.sqlite3", store::RecordStore::Mode::ReadOnly);
        committed = 0;
        {
            std::ifstream in(root / "steps");
            long n = 0, last = 0;
            while (in >> n) {
                last = n;
            }
            stepsDone += last;
        }
        long stepsThisRound = 0;
        {
            std::ifstream in(root / "steps");
            long n = 0;
            while (in >> n) {
                stepsThisRound = n;
            }
        }
        long keptThisRound = 0;
        db.withConnection([&](store::Connection& c) {
            return c.queryInt(
                "SELECT count(*) FROM record_line WHERE run_id = (SELECT run_id FROM run WHERE "
                "ending = 'never' ORDER BY started_utc DESC LIMIT 1)",
                keptThisRound);
        });
        mostInMemory = std::max(mostInMemory, stepsThisRound - keptThisRound);
        if (std::getenv("TILTCAL_BENCH_VERBOSE") != nullptr) {
            std::fprintf(stderr, "round %d state %d steps %ld kept %ld\n", round, fState,
                         stepsThisRound, keptThisRound);
        }
        db.withConnection([&](store::Connection& c) {
            store::Statement st;
            st.prepare(c, "SELECT line_bytes, run_id, line_no FROM record_line ORDER BY rowid");
            std::map<std::string, std::size_t> lastAt;
            while (st.step() == SQLITE_ROW) {
                ++committed;
                const std::string bytes = st.blob(0);
                const std::string key = st.text(1) + "/" + std::to_string(st.integer(2));
                const std::size_t n = occurrences(everything, bytes);
                if (n == 0) {
                    lostLines.insert(key);
                }
                if (n > 1) {
                    twiceLines.insert(key);
                }
                const std::size_t at = inF.find(bytes);
                if (at != std::string::npos) {
                    auto [it, fresh] = lastAt.emplace(st.text(1), at);
                    if (!fresh) {
                        if (at < it->second) {
                            outOfOrderLines.insert(key);
                        }
                        it->second = at;
                    }
                }
            }
            return store::SqlError{};
        });
        before = committed;
    }
    (void)before;
    // A record step done on the window's thread whose line the queue's thread had not yet
    // committed when the kill came is in memory only: the moment between the two.
    std::printf(
        "mode=kill rounds=%d lines=%ld steps=%ld not_yet_kept_at_kill=%ld "
        "most_in_memory_in_a_round=%ld lost=%d put_aside_twice=%d out_of_order=%d "
        "integrity_failed=%d\n",
        rounds, committed, stepsDone, stepsDone - committed, mostInMemory,
        static_cast<int>(lostLines.size()), static_cast<int>(twiceLines.size()),
        static_cast<int>(outOfOrderLines.size()), integrityFailed);
    fs::remove_all(root);
    return lostLines.size() + twiceLines.size() + outOfOrderLines.size() + integrityFailed == 0 ? 0
                                                                                                : 1;
}

// Fills the tables by SQL directly, without the station store, then times the queries in this
// process and through the command. With cli null the command loop is skipped and its two figures
// print as 0.0.
int big(long lines, const char* cli) {
    const fs::path dir = scratch("store-big");
    const fs::path file = dir / "records.sqlite3";
    store::RecordStore s;
    if (!s.open(file, store::RecordStore::Mode::ReadWrite).writable()) {
        return 1;
    }
    // Whole runs only: LINES = 60 gives 2 runs and 50 lines, and fewer than 25 gives none.
    const long runs = lines / 25;
    const auto t0 = std::chrono::steady_clock::now();
    std::mt19937 random(7);
    s.withConnection([&](store::Connection& c) {
        // One transaction around the whole fill; otherwise SQLite would commit each insert on its
        // own, and the disk would set the pace.
        c.exec("BEGIN");
        c.exec("INSERT INTO station VALUES ('s1', '工位1', 'h', '2021-01-01T00:00:00.000Z')");
        store::Statement run, line;
        run.prepare(c,
                    "INSERT INTO run (run_id, station_id, started_utc, started_offset, ending, "
                    "serial_number, production_date, header_text) VALUES (?1, 's1', ?2, 480, "
                    "'end_button', ?3, ?4, ?5)");
        // ?3 stands twice, so each line counts as written at the moment it was taken.
        line.prepare(c,
                     "INSERT INTO record_line (run_id, line_no, taken_utc, taken_offset, "
                     "date_text, time_text, x_text, y_text, x, y, serial_number, line_bytes, "
                     "file_name, written_utc) VALUES (?1, ?2, ?3, 480, ?4, '14:05', '12.34   ', "
                     "'-0.56   ', 12.34, -0.56, ?5, ?6, 'f', ?3)");
        // 40 months of 30 days, the runs spread evenly over them.
        for (long r = 0; r < runs; ++r) {
            // Multiplying before dividing keeps the spacing even. With 40000 runs, run 20000 falls
            // at minute 864000, which is day 600: 2022-09-01T00:00. Since each month has 30 days,
            // February gets a 29th and a 30th as well.
            const long minutes = r * (40L * 30 * 24 * 60) / runs;
            const long day = minutes / (24 * 60);
            char utc[64], date[64];
            std::snprintf(utc, sizeof utc, "%04ld-%02ld-%02ldT%02ld:%02ld:00.000Z",
                          2021 + day / 360, day / 30 % 12 + 1, day % 30 + 1, minutes / 60 % 24,
                          minutes % 60);
            // The same day without leading zeros, as the station writes its dates: 2022-9-1.
            std::snprintf(date, sizeof date, "%ld-%ld-%ld", 2021 + day / 360, day / 30 % 12 + 1,
                          day % 30 + 1);
            const std::string id = store::newId();
            // Only 65536 serial numbers are possible, so with many runs some share one, and the
            // search by serial can find more than one run.
            const std::int64_t serial = static_cast<std::int64_t>(random() % 65536);
            // SQLite takes new values only on a statement that has been reset after its last step.
            run.reset();
            run.bind(1, id);
            run.bind(2, std::string(utc));
            run.bind(3, serial);
            run.bind(4, std::string(date));
            run.bind(5, "序列号：" + std::to_string(serial));
            run.run();
            for (int n = 1; n <= 25; ++n) {
                line.reset();
                line.bind(1, id);
                line.bind(2, static_cast<std::int64_t>(n));
                line.bind(3, std::string(utc));
                line.bind(4, std::string(date));
                line.bind(5, serial);
                line.bindBlob(6, "line " + std::to_string(n) + "\r\n");
                line.run();
            }
        }
        return c.exec("COMMIT");
    });
    // A station's lines come over years, folded into the file by the automatic checkpoints as
    // they come; the one bulk fill here is folded once, so that the queries meet such a file.
    s.withConnection(
        [](store::Connection& c) { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    // Taken after the checkpoint, so the fill time includes folding the log into the file.
    const double fillMs = msSince(t0);
    // The serial number of the middle run.
    std::int64_t serial = 0;
    s.withConnection([&](store::Connection& c) {
        return c.queryInt("SELECT serial_number FROM run ORDER BY started_utc LIMIT 1 OFFSET " +
                              std::to_string(runs / 2),
                          serial);
    });
    std::vector<double> findMs, exportMs;
    std::size_t found = 0;
    long exported = 0;
    store::RunFilter month;
    // June 2022 is the 18th of the 40 months, so it holds about a fortieth of the lines: some
    // 25000 of 1000000.
    month.from = "2022-06-01";
    month.to = "2022-06-30";
    for (int i = 0; i < 11; ++i) {
        auto t = std::chrono::steady_clock::now();
        std::vector<store::RunSummary> out;
        store::RunFilter f;
        f.serial = serial;
        s.withConnection([&](store::Connection& c) { return store::findRuns(c, f, out); });
        findMs.push_back(msSince(t));
        found = out.size();
        t = std::chrono::steady_clock::now();
        // Set back each pass, so the printed count is that of one export and not the sum of
        // eleven.
        exported = 0;
        std::string csv;
        s.withConnection([&](store::Connection& c) {
            return store::exportLines(c, month, [&](const store::ExportRow& r) {
                csv += r.run.runId + "," + r.line.dateText + "," + r.line.xText + "\r\n";
                ++exported;
            });
        });
        exportMs.push_back(msSince(t));
    }
    // Closed before the command runs, so its processes do not share the database with this
    // connection.
    s.close();
    // The built command end to end (process start included), the medians of 5.
    std::vector<double> cliFind, cliExport;
    for (int i = 0; i < 5 && cli != nullptr; ++i) {
        auto t = std::chrono::steady_clock::now();
        // The quotes keep a database path with spaces one word for the shell. system() starts that
        // shell too, so its start is part of the measured time.
        std::string cmd = std::string(cli) + " --db '" + file.string() + "' find --serial " +
                          std::to_string(serial) + " >/dev/null";
        std::system(cmd.c_str());
        cliFind.push_back(msSince(t));
        t = std::chrono::steady_clock::now();
        cmd = std::string(cli) + " --db '" + file.string() +
              "' export --csv --from 2022-6-1 --to 2022-6-30 >/dev/null";
        std::system(cmd.c_str());
        cliExport.push_back(msSince(t));
    }
    std::printf(
        "mode=big lines=%ld fill_s=%.1f find_runs=%zu find_ms=%.2f month_lines=%ld "
        "month_csv_ms=%.1f cli_find_ms=%.1f cli_month_csv_ms=%.1f db_mb=%.0f\n",
        lines, fillMs / 1000, found, quantile(findMs, 0.5), exported, quantile(exportMs, 0.5),
        quantile(cliFind, 0.5), quantile(cliExport, 0.5),
        static_cast<double>(fs::file_size(file)) / 1e6);
    // The variable only has to exist; even an empty value keeps the database for a later look.
    if (std::getenv("TILTCAL_BENCH_KEEP") == nullptr) {
        fs::remove_all(dir);
    }
    return 0;
}

// Times from before the fork to the end of the program. A failed exec (127), another exit code or
// a signal gives -1, which no measured time can be.
double startOnce(const std::string& binary) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        // _exit, because the forked copy must not flush the parent's buffered output or run its
        // exit handlers.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? msSince(t0) : -1;
}

int port(int n) {
    const fs::path root = scratch("store-port");
    fs::create_directories(root / "C");
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    std::vector<double> ms;
    {
        store::StationStore s(roots, {{}, "bench"});
        s.open();
        for (int i = 0; i < n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            s.setPort(1, 9600, 2);
            ms.push_back(msSince(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        s.waitIdle(std::chrono::seconds(5));
    }
    std::printf("mode=port calls=%d median_ms=%.4f p99_ms=%.4f\n", n, quantile(ms, 0.5),
                quantile(ms, 0.99));
    fs::remove_all(root);
    return 0;
}

int step(int n, const std::string& f) {
    const fs::path root = scratch("store-step");
    fs::create_directories(root / "C");
    fs::create_directories(root / "F");
    const fs::path factory = root / "F" / records::pathOf(records::kFactoryRecordName);
    if (f == "hung") {
        ::mkfifo(factory.c_str(), 0644);
    }
    records::MappedDriveRoots roots({{'C', root / "C"}, {'F', root / "F"}});
    std::vector<double> ms;
    std::int64_t kept = -1;
    {
        store::StationStore s(roots, {{}, "bench"});
        s.open();
        FixedClock clock;
        records::RecordsState state;
        records::RecordFiles files(state, roots, clock);
        files.setOutbox(&s);
        files.startRecordWriter({});
        Text date = U"2024-3-7", time = U"14:05";
        for (int i = 1; i <= n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            files.recordButtonClicked();
            files.appendFactoryRecord(decimalText(i), U"0.50", date, time, 1234);
            ms.push_back(msSince(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string sql =
            "SELECT count(*) FROM record_line WHERE run_id = '" + s.runId() + "'";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            s.store().withConnection([&](store::Connection& c) { return c.queryInt(sql, kept); });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (kept < n && std::chrono::steady_clock::now() < until);
        std::printf("mode=step f=%s steps=%d median_ms=%.3f p99_ms=%.3f max_ms=%.3f kept=%lld\n",
                    f.c_str(), n, quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1.0),
                    static_cast<long long>(kept));
        std::fflush(stdout);
        if (f == "hung") {
            // The hung writer is left to the process's exit, as the console leaves it.
            files.setOutbox(nullptr);
            fs::remove_all(root);
            _exit(0);
        }
    }
    fs::remove_all(root);
    return 0;
}

int startup(int runs, const std::string& binary) {
    const fs::path dir = scratch("store-startup");
    fs::create_directories(dir / "C");
    fs::create_directories(dir / "F");
    fs::create_directories(dir / "off" / "tiltcal");
    fs::create_directories(dir / "on" / "tiltcal");
    std::ofstream(dir / "off" / "tiltcal" / "tiltcal.conf") << "[records]\ndatabase=off\n";
    // This configuration does not name the database at all, so the "on" runs measure the program's
    // default.
    std::ofstream(dir / "on" / "tiltcal" / "tiltcal.conf") << "[station]\nname=bench\n";
    setenv("TILTCAL_DRIVE_C", (dir / "C").c_str(), 1);
    setenv("TILTCAL_DRIVE_F", (dir / "F").c_str(), 1);
    // Set in this process and inherited by each child. It makes the console end once its window
    // has been shown; without it waitpid would wait for an operator.
    setenv("TILTCAL_EXIT_WHEN_SHOWN", "1", 1);
    std::vector<double> off, on;
    for (int i = 0; i < runs; ++i) {
        // Off and on take turns, so that a warming cache or a changing load falls on both alike
        // and not on one series.
        setenv("XDG_CONFIG_HOME", (dir / "off").c_str(), 1);
        off.push_back(startOnce(binary));
        setenv("XDG_CONFIG_HOME", (dir / "on").c_str(), 1);
        on.push_back(startOnce(binary));
    }
    // Checked before the medians, because a -1 among the times would pull them down unnoticed.
    if (std::count(off.begin(), off.end(), -1) + std::count(on.begin(), on.end(), -1) > 0) {
        std::fprintf(stderr, "bench: %s did not run to its end\n", binary.c_str());
        return 1;
    }
    // longer_ms is the difference of the two medians, not the median of the pairwise differences.
    std::printf(
        "mode=store_startup runs=%d off_median_ms=%.1f on_median_ms=%.1f "
        "longer_ms=%.1f\n",
        runs, quantile(off, 0.5), quantile(on, 0.5), quantile(on, 0.5) - quantile(off, 0.5));
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "commit" && argc == 3) {
        return commit(std::atoi(argv[2]));
    }
    if (mode == "step" && argc == 4) {
        return step(std::atoi(argv[2]), argv[3]);
    }
    if (mode == "port" && argc == 3) {
        return port(std::atoi(argv[2]));
    }
    if (mode == "kill" && argc == 3) {
        return kill(std::atoi(argv[2]), argv[0]);
    }
    if (mode == "big" && argc >= 3) {
        return big(std::atol(argv[2]), argc > 3 ? argv[3] : nullptr);
    }
    if (mode == "startup" && argc == 4) {
        return startup(std::atoi(argv[2]), argv[3]);
    }
    if (mode == "child" && argc == 3) {
        return child(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: tiltcal-bench-store commit N | step N there|hung | port N | kill ROUNDS | "
                 "big LINES [CLI] | startup RUNS BINARY\n");
    return 2;
}
