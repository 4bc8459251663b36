// SPDX-License-Identifier: MIT
// The console with the trend beside it, against the simulated sensor, for the trend's targets:
// readings lost, the console's CPU, and resident memory over a long run. Runs the real window,
// the real serial port over the simulator's pseudo-terminal, the real data log on scratch
// drives and, unless SPAN is "none", the trend window open from the start, offscreen.
//
//   tiltcal-bench-trend-run BAUD RATE SECONDS SPAN [FRAME_MS]
//
// The simulator streams RATE readings a second for SECONDS at BAUD, each reply written whole
// (--whole-replies). SPAN: none (no trend at all), 10s, 1min, 10min or run (the whole run).
// FRAME_MS: the shortest time between two frames of the plot (default: the window's own).
// Prints one line of key=value pairs (sent is -1 when the simulator did not finish its stream);
// TILTCAL_BENCH_SCREENSHOT=PATH also saves a picture of the trend window at the end.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QEventLoop>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "protocol/station_clock.h"
#include "records/drive_roots.h"
#include "serial/qt_serial_port.h"
#include "serial/reading_receiver.h"
#include "support/sim_process.h"
#include "trend/binding.h"
#include "trend/plot.h"
#include "trend/trend_clock.h"
#include "trend/trend_window.h"

namespace fs = std::filesystem;
using namespace tiltcal;
using namespace tiltcal::bench;

namespace {

std::int64_t cpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto ns = [](const timeval& tv) {
        return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000'000 + tv.tv_usec * 1000LL;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

/// Resident memory now, kB.
long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/// Counts the paint events of a widget.
class PaintCounter : public QObject {
  public:
    long paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

int usage() {
    std::fprintf(
        stderr,
        "usage: tiltcal-bench-trend-run BAUD RATE SECONDS none|10s|1min|10min|run [FRAME_MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 5 && argc != 6) {
        return usage();
    }
    const int baud = std::atoi(argv[1]);
    const int rate = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    const std::string spanName = argv[4];
    const bool withTrend = spanName != "none";
    trend::Span span = trend::Span::WholeRun;
    if (spanName == "10s") {
        span = trend::Span::Seconds10;
    } else if (spanName == "1min") {
        span = trend::Span::Minute1;
    } else if (spanName == "10min") {
        span = trend::Span::Minutes10;
    } else if (spanName != "run" && spanName != "none") {
        return usage();
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);

    const fs::path scratch = scratchFolder("trend");
    if (scratch.empty()) {
        return 1;
    }
    records::MappedDriveRoots roots;
    roots.map('C', scratch / "C");
    roots.map('F', scratch / "F");

    const long count = static_cast<long>(rate) * seconds;
    testing::SimulatorProcess sim;
    if (!startSimulator(sim, {"--baud", std::to_string(baud), "--rate", std::to_string(rate),
                              "--count", std::to_string(count), "--whole-replies"})) {
        return 1;
    }
    qputenv("TILTCAL_COM1", QByteArray::fromStdString(sim.link()));

    serial::QtSerialPort port;
    SystemClock clock;
    console::CalibrationForm form(port, clock);
    form.setEndProgram([] {});
    form.setMessagePresenter([](const Text&) {});
    console::RecordFilesBinding records(form, roots, clock);
    QSettings settingsFile(QString::fromStdString((scratch / "tiltcal.conf").string()),
                           QSettings::IniFormat);
    trend::RunClock trendClock;
    std::unique_ptr<trend::TrendBinding> trendBinding;
    PaintCounter paints;
    if (withTrend) {
        trendBinding = std::make_unique<trend::TrendBinding>(form, trendClock, settingsFile);
    }
    form.show();
    if (trendBinding) {
        trendBinding->open();
        trend::TrendWindow& w = *trendBinding->window();
        trend::TrendSettings s = w.settings();
        s.span = span;
        // Bands around the simulator's base angles, narrower than its drift.
        s.x = {1.25, 0.15};
        s.y = {-0.80, 0.15};
        s.settleThreshold = 0.02;
        w.applySettings(s);
        w.plot().installEventFilter(&paints);
        if (argc == 6) {
            w.setFramePeriod(std::chrono::milliseconds(std::atoi(argv[5])));
        }
    }

    const auto click = [&](const char* name) { form.controlAs<QAbstractButton>(name)->click(); };
    click("Command1");
    (void)QTest::qWaitFor([&] { return port.portOpen(); }, 30000);  // the open may follow
    auto* combo = form.controlAs<QComboBox>("Combo1");
    const int target = combo->findText(QString::number(baud));
    combo->setFocus();
    while (target >= 0 && combo->currentIndex() != target) {
        QTest::keyClick(combo, combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
    }
    if (!port.portOpen() || port.settings().baud != baud) {
        std::fprintf(stderr, "bench: port not open or rate not picked\n");
        return 1;
    }
    click("Hexx");
    {
        QEventLoop wait;
        QTimer::singleShot(200, &wait, &QEventLoop::quit);
        wait.exec();
    }

    console::Console& console = form.console();
    const auto logged = [&] {
        return static_cast<long>(console.runState().records.dataLog.logCounter - 1);
    };
    const long loggedBefore = logged();
    const long paintsBefore = paints.paints;
    const std::int64_t cpuBefore = cpuNs();
    const std::int64_t start = monotonicNs();
    long rssAt1Min = 0;
    long rssMax = 0;
    click("LX_shuchu");

    // Ends when every reading is in the data log; with readings lost, 10 s after the stream's
    // time is over. The simulator's output is read twice a second so that its pipe never fills.
    QEventLoop loop;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        sim.drain();
        const std::int64_t now = monotonicNs();
        const long rss = residentKb();
        rssMax = std::max(rssMax, rss);
        if (rssAt1Min == 0 && now - start >= 60'000'000'000LL) {
            rssAt1Min = rss;
        }
        if (logged() - loggedBefore >= count ||
            now - start > (static_cast<std::int64_t>(seconds) + 10) * 1'000'000'000LL) {
            loop.quit();
        }
    });
    watch.start(500);
    loop.exec();
    watch.stop();
    const std::int64_t end = monotonicNs();
    const std::int64_t cpuAfter = cpuNs();
    const long rssAtEnd = residentKb();
    sim.stop();
    // The simulator sends exactly --count readings and then says "stream stop"; the replies are
    // not logged one by one, so that this process keeps no line per reading and its memory is
    // the console's.
    const long sent = sim.linesStartingWith("stream stop").empty() ? -1 : count;
    const long inLog = logged() - loggedBefore;

    if (trendBinding && qEnvironmentVariableIsSet("TILTCAL_BENCH_SCREENSHOT")) {
        trendBinding->window()->refresh();
        trendBinding->window()->grab().save(qEnvironmentVariable("TILTCAL_BENCH_SCREENSHOT"));
    }

    const double wallS = static_cast<double>(end - start) / 1e9;
    Result("trend")
        .add("baud", baud)
        .add("rate", rate)
        .add("seconds", seconds)
        .add("span", spanName)
        .add("sent", sent)
        .add("logged", inLog)
        .add("lost", sent - inLog)
        .add("in_trend",
             trendBinding ? static_cast<long long>(trendBinding->history().run().count()) : -1LL)
        .add("cpu_percent",
             100.0 * static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(end - start),
             3)
        .add("wall_s", wallS, 1)
        .add("frames_per_s", static_cast<double>(paints.paints - paintsBefore) / wallS, 1)
        .add("rss_1min_kb", rssAt1Min)
        .add("rss_end_kb", rssAtEnd)
        .add("rss_max_kb", rssMax)
        .print();
    trendBinding.reset();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
