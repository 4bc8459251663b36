// SPDX-License-Identifier: MIT
// How long the window stalls while another station holds the factory record's lock. The real
// window (CalibrationForm) with the record files joined (RecordFilesBinding) takes a stream of
// readings from the simulated sensor over the real serial port, offscreen, while another
// process holds the factory record locked (flock, as another station's console does) and the
// operator clicks "记录文件" again and again. An event-loop lag probe, a precise timer of 5 ms,
// notes how late each of its ticks comes: a tick late by more than 50 ms is a stall the operator
// can see. Then the lock is let go and the record lines are waited for.
//
//   tiltcal-bench-record-lock [LOCK_SECONDS [RATE]]   default 8 s, 16 readings a second
//
// Prints one line of key=value pairs (scripts/bench makes the table). The 50 ms limit is only
// reported, never asserted. POSIX only (the holder is a forked process).
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "protocol/station_clock.h"
#include "records/drive_roots.h"
#include "serial/qt_serial_port.h"
#include "support/sim_process.h"

namespace fs = std::filesystem;
using namespace tiltcal;
using namespace tiltcal::bench;

namespace {

constexpr std::int64_t kProbeNs = 5'000'000;  // the lag probe's period, 5 ms
constexpr double kStallLimitMs = 50.0;
constexpr std::chrono::milliseconds kClickEvery{250};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const int lockSeconds = argc > 1 ? std::atoi(argv[1]) : 8;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 16;
    const int count = rate * (lockSeconds + 1);

    const fs::path dir = scratchFolder("lock");
    if (dir.empty()) {
        return 1;
    }
    records::MappedDriveRoots roots({{'C', dir / "C"}, {'F', dir / "F"}});
    const fs::path dataLog = dir / "C" / fs::u8path("倾角数据记录.txt");
    const fs::path record = dir / "F" / fs::u8path("倾角（0.1） 出厂记录(31XR).txt");

    testing::SimulatorProcess sim;
    if (!startSimulator(sim, {"--baud", "9600", "--rate", std::to_string(rate), "--count",
                              std::to_string(count), "--log-replies"})) {
        return 1;
    }
    qputenv("TILTCAL_COM1", QByteArray::fromStdString(sim.link()));

    serial::QtSerialPort port;
    SystemClock clock;
    int result = 0;
    {
        console::CalibrationForm form(port, clock);
        console::RecordFilesBinding binding(form, roots, clock);
        form.setEndProgram([] {});
        form.setMessagePresenter([](const Text&) {});
        form.show();
        const auto click = [&](const char* name) {
            form.controlAs<QAbstractButton>(name)->click();
        };
        click("Command1");
        for (int i = 0; i < 3000 && !port.portOpen(); ++i) {  // the open may follow the click
            QEventLoop wait;
            QTimer::singleShot(10, &wait, &QEventLoop::quit);
            wait.exec();
        }
        click("Hexx");
        {
            QEventLoop settle;
            QTimer::singleShot(200, &settle, &QEventLoop::quit);
            settle.exec();
        }

        LockHolder other;
        if (!other.start(record, lockSeconds + 5)) {  // the window lets go first
            std::fprintf(stderr, "bench: the other station could not lock the record\n");
            return 1;
        }

        // The lag probe: how late each tick of a 5 ms timer comes.
        LagProbe probe(kProbeNs);
        std::vector<double>& lagMs = probe.lagMs;
        lagMs.reserve(static_cast<std::size_t>(lockSeconds) * 400);
        int clicks = 0;
        QTimer clicker;
        QObject::connect(&clicker, &QTimer::timeout, [&] {
            click("Command2");
            ++clicks;
        });

        const std::int64_t start = monotonicNs();
        click("LX_shuchu");
        probe.start();
        clicker.start(kClickEvery);
        {
            QEventLoop held;
            QTimer::singleShot(lockSeconds * 1000, &held, &QEventLoop::quit);
            held.exec();
        }
        probe.stop();
        clicker.stop();
        const double heldSeconds = static_cast<double>(monotonicNs() - start) / 1e9;
        const std::size_t linesWhileHeld = crlfLines(readAll(record));
        other.release();

        // The stream's end and the waiting lines: up to 15 s.
        const std::int64_t end = monotonicNs() + 15'000'000'000LL;
        QEventLoop after;
        QTimer watch;
        std::size_t recordLines = 0;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            sim.drain();
            recordLines = crlfLines(readAll(record));
            const bool streamed =
                sim.linesStartingWith("tx ").size() >= static_cast<std::size_t>(count);
            const bool written = binding.files().recordLinesWaiting() == 0 &&
                                 !form.console().runState().records.factoryRecord.recordRequested;
            if ((streamed && written) || monotonicNs() > end) {
                after.quit();
            }
        });
        watch.start(50);
        after.exec();
        {
            QEventLoop tail;
            QTimer::singleShot(300, &tail, &QEventLoop::quit);
            tail.exec();
        }
        sim.drain();
        const std::size_t sent = sim.linesStartingWith("tx ").size();
        const std::size_t logged = crlfLines(readAll(dataLog));
        recordLines = crlfLines(readAll(record));

        // The record lines in order: numbers 1, 2, 3 ... after the header.
        bool inOrder = true;
        {
            const std::string bytes = readAll(record);
            std::size_t at = bytes.find("\r\n");  // past the header
            long expected = 1;
            while (at != std::string::npos && at + 2 < bytes.size()) {
                const long n = std::strtol(bytes.c_str() + at + 2, nullptr, 10);
                inOrder = inOrder && n == expected++;
                at = bytes.find("\r\n", at + 2);
            }
        }

        std::size_t stalls = 0;
        for (const double l : lagMs) {
            stalls += l > kStallLimitMs ? 1 : 0;
        }
        Result("record_lock")
            .add("lock_s", heldSeconds)
            .add("probe_ms", static_cast<long long>(kProbeNs / 1'000'000))
            .add("probe_ticks", lagMs.size())
            .add("lag_median_ms", quantile(lagMs, 0.5))
            .add("lag_p99_ms", quantile(lagMs, 0.99))
            .add("lag_max_ms", maxOf(lagMs))
            .add("stalls_over_50ms", stalls)
            .add("limit_ms", kStallLimitMs, 0)
            .add("clicks", clicks)
            .add("sent", sent)
            .add("logged", logged)
            .add("lost", sent > logged ? sent - logged : 0)
            .add("record_lines_while_held", linesWhileHeld)
            .add("record_lines", recordLines > 0 ? recordLines - 1 : 0)
            .add("record_in_order", inOrder ? 1 : 0)
            .print();
        form.console().hooks.windowClosed = {};
    }
    sim.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}
