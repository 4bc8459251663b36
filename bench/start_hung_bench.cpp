// SPDX-License-Identifier: MIT
// The window at a start whose F: does not answer: how long its event loop stalls at most while
// the start looks for where an earlier run's lines went. The real window (CalibrationForm) with
// the record files and the station database joined, offscreen; the database holds three lines
// of an earlier run on their way to F:, each with its place in F:'s factory record noted. That
// file's stat() and open() hang (support/slow_share.cpp, preloaded: the program starts itself
// again with it) until
//   release — 2 s after the start, when the share answers again (the lines are found written);
//   never   — not while the program runs (the lines are put aside once the start stops waiting).
// A precise 5 ms timer is the lag probe, from before the window shows until 7 s after.
//
//   tiltcal-bench-start-hung release|never
//
// Prints one line of key=value pairs: the longest lag, the earlier lines found written and put
// aside. POSIX only. Nothing is asserted.
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "records/drive_roots.h"
#include "records/file_ops.h"
#include "records/records.h"
#include "serial/fakes.h"
#include "station_records/binding.h"

namespace fs = std::filesystem;
using namespace tiltcal;
using namespace tiltcal::bench;

namespace {

constexpr std::int64_t kProbeNs = 5'000'000;
constexpr int kEarlier = 3;

std::string lineOf(int n) {
    return std::string(6 - std::to_string(n).size(), ' ') + std::to_string(n) +
           "      0.00      0.00   2024-03-07 14:05\r\n";
}

// A run killed between each append to F: and its note: the lines are in F:, the database has
// them on their way, with their places.
bool earlierRun(const records::DriveRoots& roots, const fs::path& record) {
    store::StationStore s(roots, {{}, "bench"});
    s.open();
    if (!s.status().writable()) {
        return false;
    }
    std::string bytes = "earlier\r\n";
    { std::ofstream(record, std::ios::binary) << bytes; }
    for (int n = 1; n <= kEarlier; ++n) {
        records::RecordEntry e;
        e.fileName = records::kFactoryRecordName;
        e.writesHeader = n == 1;
        e.headerText = U"序列号：1234";
        e.headerBytes = e.writesHeader ? "SN 1234\r\n" : "";
        e.lineBytes = lineOf(n);
        e.facts.lineNo = n;
        s.keep(e);
        const auto at = records::fileIdentity(record);
        if (!at) {
            return false;
        }
        s.appending({&e}, {at->size + e.headerBytes.size()}, *at);
        bytes += e.headerBytes + e.lineBytes;
        std::ofstream(record, std::ios::binary | std::ios::app) << e.headerBytes + e.lineBytes;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string scenario = argc > 1 ? argv[1] : "release";
    if (scenario != "release" && scenario != "never") {
        std::fprintf(stderr, "bench: release or never\n");
        return 2;
    }
    const char* hungFile = std::getenv("TILTCAL_TEST_HANG_FILE");
    if (hungFile == nullptr) {
        // Started again with the share's shim preloaded, the database made first.
        const fs::path dir = scratchFolder("start-hung");
        if (dir.empty()) {
            return 1;
        }
        records::MappedDriveRoots roots({{'C', dir / "C"}, {'F', dir / "F"}});
        const fs::path record = dir / "F" / fs::u8path(toUtf8(records::kFactoryRecordName));
        if (!earlierRun(roots, record)) {
            std::fprintf(stderr, "bench: the earlier run could not be made\n");
            return 1;
        }
        setenv("LD_PRELOAD", TILTCAL_SLOW_SHARE_PATH, 1);
        setenv("TILTCAL_TEST_HANG_FILE", record.c_str(), 1);
        setenv("TILTCAL_TEST_HANG_UNTIL", (dir / "answers").c_str(), 1);
        setenv("TILTCAL_BENCH_DIR", dir.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::fprintf(stderr, "bench: could not start again\n");
        return 1;
    }
    const fs::path dir = std::getenv("TILTCAL_BENCH_DIR");
    QApplication app(argc, argv);
    records::MappedDriveRoots roots({{'C', dir / "C"}, {'F', dir / "F"}});
    serial::FakeSerialPort port;
    serial::FakeClock clock;
    clock.setNow({2024, 3, 7, 14, 5, 0});
    LagProbe probe(kProbeNs);
    probe.start();
    std::thread answers;
    if (scenario == "release") {
        answers = std::thread([dir] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            std::ofstream(dir / "answers").put('\n');
        });
    }
    std::size_t written = 0, aside = 0;
    {
        console::CalibrationForm form(port, clock);
        console::RecordFilesBinding records(form, roots, clock);
        station_records::StationRecordsSettings settings;
        settings.stationName = "bench";
        station_records::StationRecordsBinding station(form, records, roots, settings);
        form.setMessagePresenter([](const Text&) {});
        form.show();
        QEventLoop wait;
        QTimer::singleShot(7000, &wait, &QEventLoop::quit);
        wait.exec();
        probe.stop();
        station.store().store().withConnection([&](store::Connection& c) {
            std::int64_t n = 0;
            c.queryInt("SELECT count(*) FROM record_line WHERE written_utc IS NOT NULL", n);
            written = static_cast<std::size_t>(n);
            c.queryInt("SELECT count(*) FROM record_line WHERE put_aside_file IS NOT NULL", n);
            aside = static_cast<std::size_t>(n);
            return true;
        });
    }
    Result result("start_hung");
    result.add("scenario", scenario)
        .add("lag_max_ms", probe.lagMs.empty() ? 0.0 : maxOf(probe.lagMs), 1)
        .add("probe_ticks", probe.lagMs.size())
        .add("earlier_lines", static_cast<std::size_t>(kEarlier))
        .add("found_written", written)
        .add("put_aside", aside);
    result.print();
    std::ofstream(dir / "answers").put('\n');  // the probe's thread may go
    if (answers.joinable()) {
        answers.join();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::_Exit(0);
}
