// SPDX-License-Identifier: MIT
// The window during a run end whose factory record cannot be written: how long its event loop
// stalls at most, and how long the run end takes. The real window (CalibrationForm) with the
// record files joined (RecordFilesBinding), offscreen, over the in-memory port: three readings
// are recorded while F: is
//   missing — its root is not mapped;
//   locked  — another process holds the factory record's flock for longer than the run end waits;
//   hung    — the factory record is a FIFO nobody reads, so that open() blocks as on a share
//             that no longer answers;
//   c-hung  — F: answers, but after the three record steps the data log is replaced by a FIFO
//             nobody reads (C: not answering): twenty more readings stream in, 50 ms apart,
//             under the probe, before the click;
// then the End button is clicked ("end") or the window is closed ("close"). A precise 5 ms timer
// is the lag probe: each tick notes how much later than 5 ms after the previous one it came
// (c-hung also prints the longest lag while the readings streamed, `stream_lag_max_ms`).
//
//   tiltcal-bench-run-end missing|locked|hung|c-hung end|close
//
// Prints one line of key=value pairs (scripts/bench makes the table): the longest lag while the
// run end waited, the time from the click to the program's end, the lines put aside. A run end
// that never returns prints nothing: scripts/bench runs this under a time limit and says so.
// POSIX only (the FIFO, the forked lock holder). Nothing is asserted.
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "records/drive_roots.h"
#include "serial/fakes.h"

namespace fs = std::filesystem;
using namespace tiltcal;
using namespace tiltcal::bench;

namespace {

constexpr std::int64_t kProbeNs = 5'000'000;

// X -2.00, Y 2.00, check correct.
const std::vector<std::uint8_t> kMeasurement = {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x12, 0x34, 0x01,
                                                0x2C, 0xFF, 0x38, 0x00, 0xC8, 0x0A, 0x00};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const std::string scenario = argc > 1 ? argv[1] : "missing";
    const bool endButton = !(argc > 2 && std::strcmp(argv[2], "close") == 0);

    const fs::path dir = scratchFolder("run-end");
    if (dir.empty()) {
        return 1;
    }
    records::MappedDriveRoots roots({{'C', dir / "C"}, {'F', dir / "F"}});
    const fs::path record = dir / "F" / fs::u8path("倾角（0.1） 出厂记录(31XR).txt");
    LockHolder other;
    if (scenario == "missing") {
        roots.unmap('F');
    } else if (scenario == "locked") {
        if (!other.start(record, 60)) {
            std::fprintf(stderr, "bench: the other station could not lock the record\n");
            return 1;
        }
    } else if (scenario == "hung") {
        if (::mkfifo(record.c_str(), 0666) != 0) {
            std::fprintf(stderr, "bench: no FIFO\n");
            return 1;
        }
    } else if (scenario != "c-hung") {
        std::fprintf(stderr, "bench: missing, locked, hung or c-hung\n");
        return 2;
    }
    const bool cHung = scenario == "c-hung";
    const fs::path dataLog = dir / "C" / fs::u8path("倾角数据记录.txt");

    serial::FakeSerialPort port;
    serial::FakeClock clock;
    clock.setNow({2024, 3, 7, 14, 5, 0});
    console::CalibrationForm form(port, clock);
    console::RecordFilesBinding binding(form, roots, clock);
    bool ended = false;
    form.setEndProgram([&] { ended = true; });
    form.setMessagePresenter([](const Text&) {});
    form.show();
    const auto click = [&](const char* name) { form.controlAs<QAbstractButton>(name)->click(); };
    click("Command1");
    click("Hexx");
    const auto reading = [&] {
        port.pushInput(kMeasurement);
        clock.advance(form.console().quietWindow());
        form.wakeNow();
    };
    constexpr int kRecords = 3;
    for (int i = 0; i < kRecords; ++i) {
        click("Command2");
        reading();
        if (cHung && i == kRecords - 1) {
            std::error_code ec;
            fs::remove(dataLog, ec);
            if (::mkfifo(dataLog.c_str(), 0666) != 0) {
                std::fprintf(stderr, "bench: no FIFO\n");
                return 1;
            }
        }
    }
    {
        QEventLoop settle;  // the writer has tried and failed at least once
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
    }

    LagProbe probe(kProbeNs);
    const std::vector<double>& lagMs = probe.lagMs;
    std::int64_t clicked = 0;
    constexpr int kStreamed = 20;
    int streamed = 0;
    QTimer stream;
    std::size_t streamTicks = 0;
    if (cHung) {
        QObject::connect(&stream, &QTimer::timeout, [&] {
            reading();
            if (++streamed == kStreamed) {
                stream.stop();
                streamTicks = lagMs.size();
            }
        });
        stream.start(50);
    }
    const int clickAt = cHung ? 50 * kStreamed + 100 : 50;
    QTimer::singleShot(clickAt, [&] {
        clicked = monotonicNs();
        if (endButton) {
            click("jieshu");
        } else {
            form.close();
        }
    });
    probe.start();
    QEventLoop wait;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (clicked != 0 && (ended || !form.isVisible())) {
            wait.quit();
        }
    });
    watch.start(1);
    wait.exec();
    const std::int64_t over = monotonicNs();
    probe.stop();

    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir / "C")) {
        aside += e.path().filename().u8string().rfind("出厂记录未写入", 0) == 0 ? 1 : 0;
    }
    Result result("run_end");
    result.add("scenario", scenario)
        .add("path", endButton ? "end" : "close")
        .add("lag_max_ms", lagMs.empty() ? 0.0 : maxOf(lagMs), 1)
        .add("probe_ticks", lagMs.size())
        .add("run_end_ms", static_cast<double>(over - clicked) / 1e6, 0)
        .add("aside_files", aside);
    if (cHung) {
        const std::vector<double> during(
            lagMs.begin(), lagMs.begin() + static_cast<long>(std::min(streamTicks, lagMs.size())));
        result.add("stream_lag_max_ms", during.empty() ? 0.0 : maxOf(during), 1)
            .add("readings_streamed", static_cast<std::size_t>(streamed));
    }
    result.print();
    std::fflush(stdout);
    std::error_code ec;
    fs::remove(record, ec);  // a FIFO
    fs::remove(dataLog, ec);
    fs::remove_all(dir, ec);
    // A writer still stuck in the FIFO goes with the process.
    std::_Exit(0);
}
