// SPDX-License-Identifier: MIT
// tiltcal-records import of an old factory record, as a station engineer runs it (the built
// program, process start included):
//   tiltcal-bench-import RECORDS_PROGRAM runs N [LINES]
//     a factory record of N runs of LINES lines (default 5) into a new database: seconds.
//   tiltcal-bench-import RECORDS_PROGRAM into N
//     100 runs into a database that already holds N record lines: seconds.
//   tiltcal-bench-import RECORDS_PROGRAM big MB
//     a factory record of MB megabytes: seconds, the program's peak resident memory above its
//     base (the same program's peak for --version), and the longest the station's console waited
//     for the database's write lock meanwhile (a writer beside it, as the console's record queue
//     is, taking the lock every 5 ms).
// Each prints one JSON line.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "records/code_page.h"
#include "store/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string pad(std::string s, std::size_t n) {
    s.resize(n, ' ');
    return s;
}

// Block r of a factory record: its header (serial r) and `lines` lines, days apart per run so
// that every block's bytes differ.
void writeBlock(std::ofstream& out, long r, int lines) {
    static const std::string header = tiltcal::records::toCodePage936(U"序列号：");
    static const std::string xLabel = tiltcal::records::toCodePage936(U"X轴：  ");
    static const std::string yLabel = tiltcal::records::toCodePage936(U"Y轴：  ");
    out << header << (r % 65536) << "\r\n";
    const int year = 2000 + static_cast<int>((r / 336) % 150);
    const int month = 1 + static_cast<int>((r / 28) % 12);
    const int day = 1 + static_cast<int>(r % 28);
    const std::string date =
        std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
    for (int l = 1; l <= lines; ++l) {
        char time[8];
        std::snprintf(time, sizeof time, "%02d:%02d", (l / 60) % 24, l % 60);
        out << pad(std::to_string(l), 6) << xLabel << pad("1.2" + std::to_string(l % 10), 8) << "  "
            << yLabel << pad("-0.3" + std::to_string(l % 10), 8) << "  " << date << "  " << time
            << "\r\n";
    }
}

// Runs the program with `args`; its exit status and peak resident memory in KiB.
int runProgram(const std::string& program, const std::vector<std::string>& args, long& maxRssKiB) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    maxRssKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timedImport(const std::string& program, const fs::path& db, const fs::path& record,
                   long& rss) {
    const auto start = Clock::now();
    const int status = runProgram(program, {"--db", db.string(), "import", record.string()}, rss);
    const double took = seconds(Clock::now() - start);
    return status == 0 ? took : -1;
}

// A station database holding `lines` record lines (runs of 5), filled directly.
void fillDatabase(const fs::path& db, long lines) {
    tiltcal::store::RecordStore store;
    store.open(db, tiltcal::store::RecordStore::Mode::ReadWrite);
    store.ensureStation("s", "工位s", "bench");
    store.withConnection([&](tiltcal::store::Connection& c) {
        c.exec("BEGIN");
        tiltcal::store::Statement run, line;
        run.prepare(c,
                    "INSERT INTO run (run_id, station_id, started_utc, started_offset, ending) "
                    "VALUES (?1, 's', '2026-01-01T00:00:00.000Z', 480, 'end_button')");
        line.prepare(c,
                     "INSERT INTO record_line (run_id, line_no, taken_utc, taken_offset, "
                     "date_text, time_text, x_text, y_text, line_bytes, header_bytes, "
                     "file_name) VALUES (?1, ?2, '2026-01-01T00:00:00.000Z', 480, '2026-1-1', "
                     "'08:00', '1.0', '2.0', ?3, ?4, 'f')");
        for (long l = 0; l < lines; ++l) {
            const std::string id = "r" + std::to_string(l / 5);
            if (l % 5 == 0) {
                run.reset();
                run.bind(1, id);
                run.run();
            }
            line.reset();
            line.bind(1, id);
            line.bind(2, static_cast<std::int64_t>(l % 5 + 1));
            line.bindBlob(3, "line " + std::to_string(l) + "\r\n");
            if (l % 5 == 0)
                line.bindBlob(4, "header " + std::to_string(l) + "\r\n");
            else
                line.bindNull(4);
            line.run();
        }
        return c.exec("COMMIT");
    });
}

// The console's record queue beside the import: a short write every 5 ms; the longest wait
// for the write lock, in milliseconds.
struct LockProbe {
    std::atomic<bool> done{false};
    double worstMs = 0;
    long writes = 0;
    std::thread thread;
    explicit LockProbe(const fs::path& db) {
        thread = std::thread([this, db] {
            // The program makes the database: the probe joins it once it is there.
            while (!done && !fs::exists(db))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sqlite3* c = nullptr;
            sqlite3_open(db.c_str(), &c);
            sqlite3_busy_timeout(c, 60000);
            sqlite3_exec(c, "CREATE TABLE IF NOT EXISTS bench_probe (n INTEGER)", nullptr, nullptr,
                         nullptr);
            while (!done) {
                const auto start = Clock::now();
                if (sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                    worstMs = std::max(worstMs, seconds(Clock::now() - start) * 1000.0);
                    sqlite3_exec(c, "INSERT INTO bench_probe VALUES (1); COMMIT", nullptr, nullptr,
                                 nullptr);
                    ++writes;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sqlite3_close(c);
        });
    }
    void stop() {
        done = true;
        thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: tiltcal-bench-import RECORDS_PROGRAM runs N [LINES] | into N | big "
                     "MB\n");
        return 2;
    }
    const std::string program = argv[1];
    const std::string mode = argv[2];
    const long n = std::atol(argv[3]);
    const fs::path dir =
        fs::temp_directory_path() / ("tiltcal-bench-import-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path db = dir / "records.sqlite3";
    const fs::path record = dir / "record.txt";
    long rss = 0;
    int status = 0;
    if (mode == "runs") {
        const int lines = argc > 4 ? std::atoi(argv[4]) : 5;
        {
            std::ofstream out(record, std::ios::binary);
            for (long r = 0; r < n; ++r)
                writeBlock(out, r, lines);
        }
        const double took = timedImport(program, db, record, rss);
        std::printf("{\"mode\": \"runs\", \"runs\": %ld, \"lines_each\": %d, \"seconds\": %.3f}\n",
                    n, lines, took);
        status = took < 0;
    } else if (mode == "into") {
        fillDatabase(db, n);
        {
            std::ofstream out(record, std::ios::binary);
            for (long r = 0; r < 100; ++r)
                writeBlock(out, r, 5);
        }
        const double took = timedImport(program, db, record, rss);
        std::printf(
            "{\"mode\": \"into\", \"lines_before\": %ld, \"runs\": 100, \"seconds\": "
            "%.3f}\n",
            n, took);
        status = took < 0;
    } else if (mode == "big") {
        {
            std::ofstream out(record, std::ios::binary);
            // Runs of 2000 lines, about 92 bytes each, until the file has MB megabytes.
            for (long r = 0; static_cast<long>(out.tellp()) < n * 1000 * 1000; ++r)
                writeBlock(out, r, 2000);
        }
        long base = 0;
        runProgram(program, {"--version"}, base);
        LockProbe probe(db);
        const double took = timedImport(program, db, record, rss);
        probe.stop();
        std::printf(
            "{\"mode\": \"big\", \"megabytes\": %.1f, \"seconds\": %.2f, "
            "\"peak_rss_mb\": %.1f, \"base_rss_mb\": %.1f, \"above_base_mb\": %.1f, "
            "\"longest_lock_wait_ms\": %.1f, \"console_writes\": %ld}\n",
            static_cast<double>(fs::file_size(record)) / 1e6, took, rss / 1024.0, base / 1024.0,
            (rss - base) / 1024.0, probe.worstMs, probe.writes);
        status = took < 0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
