// SPDX-License-Identifier: MIT
// The check against QA's plan on the window's thread, and its certificate.
//
//   tiltcal-bench-check record [RECORDS]   the record step with and without a plan
//   tiltcal-bench-check certificate [N]    the run end's certificate, first and later ones
//
// record: three consoles (the real window offscreen, the in-memory port and clock, the record
// files in a scratch folder with the factory record's writer thread): without a plan, with a
// plan of RECORDS points (every record line judged against a point) and its window closed, and
// with the check window open. Each takes RECORDS record steps, in turns, so that the machine's
// drift falls on all three alike; a step is the handling of the recorded reading on the window's
// thread, from its bytes' arrival to the end of the handler (display, data log, factory-record
// stage, observers). certificate: the PDF of a 5-point run with its record lines rendered and
// written on a thread of its own, as the run end does: the process's first (its fonts loaded
// then), and N more. Prints one line of key=value pairs a mode (scripts/bench makes the table).
#include <QApplication>
#include <QFileInfo>
#include <QSettings>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "check/binding.h"
#include "check/certificate_pdf.h"
#include "check/check_window.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "records/drive_roots.h"
#include "serial/fakes.h"
#include "support/replies.h"

namespace fs = std::filesystem;
using namespace tiltcal;
using namespace tiltcal::bench;

namespace {

// Where the station database would take each judgement: here nowhere, after the same hand-over
// to the check's worker thread.
struct NoRecorder final : check::VerdictRecorder {
    void lineJudged(const check::CheckPlan&, const check::LineJudgement&) override {}
    void runJudged(const check::CheckPlan&, check::Verdict, std::size_t) override {}
};

struct Station {
    serial::FakeSerialPort port;
    serial::FakeClock clock;
    records::MappedDriveRoots roots;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<console::CalibrationForm> form;
    std::unique_ptr<console::RecordFilesBinding> records;
    std::unique_ptr<check::CheckBinding> check;
    NoRecorder recorder;
    std::vector<double> stepUs;
    bool exposed = false;

    Station(const fs::path& dir, const std::string& plan, bool window) {
        fs::create_directories(dir / "C");
        fs::create_directories(dir / "F");
        roots.map('C', dir / "C");
        roots.map('F', dir / "F");
        std::ofstream(dir / "tiltcal.ini") << plan;
        settings = std::make_unique<QSettings>(
            QString::fromStdString((dir / "tiltcal.ini").string()), QSettings::IniFormat);
        clock.setNow({2024, 3, 7, 14, 5, 0});
        form = std::make_unique<console::CalibrationForm>(port, clock);
        records = std::make_unique<console::RecordFilesBinding>(*form, roots, clock);
        check = std::make_unique<check::CheckBinding>(*form, *records, roots, *settings, "bench");
        check->setRecorder(&recorder);
        form->setEndProgram([] {});
        form->setMessagePresenter([](const Text&) {});
        form->show();
        exposed = QTest::qWaitForWindowExposed(form.get());
        QTest::mouseClick(form->controlWidget("Command1"), Qt::LeftButton);
        QTest::mouseClick(form->controlWidget("Hexx"), Qt::LeftButton);
        if (window) {
            check->open();
        }
    }
    void receive(const std::vector<std::uint8_t>& bytes) {
        port.pushInput(bytes);
        clock.advance(form->console().quietWindow());
        form->wakeNow();
    }
    /// A few readings, then 记录文件 and the recorded one, timed.
    void recordStep(std::int16_t x) {
        const auto reply = tiltcal::testing::measurementReply(2, 0x1234, 300, x, 0);
        for (int i = 0; i < 3; ++i) {
            receive(reply);
        }
        QTest::mouseClick(form->controlWidget("Command2"), Qt::LeftButton);
        const std::int64_t t0 = monotonicNs();
        receive(reply);
        stepUs.push_back(static_cast<double>(monotonicNs() - t0) / 1e3);
    }
};

int recordMode(int records) {
    const fs::path dir = scratchFolder("check");
    std::string points;
    for (int i = 0; i < records; ++i) {
        points += (i ? "; " : "") + std::to_string(i % 20) + ",0";
    }
    const std::string plan =
        "[check]\nname=bench\nversion=1\npoints=" + points + "\ntolerance=0.05\n";
    Station none(dir / "none", "", false);
    Station judged(dir / "plan", plan, false);
    Station shown(dir / "window", plan, true);
    Station* stations[] = {&none, &judged, &shown};
    for (int i = 0; i < records; ++i) {
        for (int s = 0; s < 3; ++s) {
            stations[(i + s) % 3]->recordStep(static_cast<std::int16_t>(i % 20 * 100));
        }
        QCoreApplication::processEvents();
    }
    const char* names[] = {"none", "plan", "plan_window_open"};
    for (int s = 0; s < 3; ++s) {
        const auto& v = stations[s]->stepUs;
        std::printf("mode=record_step plan=%s records=%d median_us=%.1f p99_us=%.1f max_us=%.1f\n",
                    names[s], records, median(v), quantile(v, 0.99), maxOf(v));
    }
    const bool allJudged = judged.check->run()->pointsTaken() == static_cast<std::size_t>(records);
    std::fflush(stdout);
    for (Station* s : stations) {
        s->check.reset();
        s->records.reset();
        s->form.reset();
    }
    fs::remove_all(dir);
    return allJudged ? 0 : 1;
}

check::Certificate sampleCertificate() {
    check::Certificate c;
    c.station = "三号工位";
    c.serialNumber = "4321";
    c.productionDate = "2024/3/7";
    c.softwareNumber = "3";
    c.userCode = "9";
    c.dateTime = "2024-3-7 14:05:00";
    c.runId = "aaaaaaaa-0000-4000-8000-000000000001";
    c.planName = "出厂检验";
    c.planVersion = "1";
    c.toleranceX = c.toleranceY = 5;
    c.planPoints = 5;
    const check::CheckPoint points[] = {{0, 0}, {1000, 0}, {-1000, 0}, {0, 1000}, {0, -1000}};
    c.recordLines.push_back("序列号：4321");
    for (int i = 0; i < 5; ++i) {
        check::LineJudgement j;
        j.lineNo = i + 1;
        j.pointNo = i + 1;
        j.reference = points[i];
        j.reading = {points[i].x + 1, points[i].y};
        j.errorX = 1;
        j.toleranceX = j.toleranceY = 5;
        j.pass = true;
        c.lines.push_back(j);
        c.recordLines.push_back(std::to_string(i + 1) + "     X轴：  " +
                                check::hundredthsText(j.reading.x) + "    Y轴：  " +
                                check::hundredthsText(j.reading.y) + "    2024-3-7  14:05");
    }
    c.verdict = check::Verdict::Pass;
    return c;
}

int certificateMode(int n) {
    const fs::path dir = scratchFolder("certificate");
    const check::Certificate c = sampleCertificate();
    double firstMs = 0;
    std::vector<double> later;
    qint64 bytes = 0;
    bool ok = true;
    // On a thread of its own, as the run end writes it.
    std::thread worker([&] {
        for (int i = 0; i <= n; ++i) {
            const QString path =
                QString::fromStdString((dir / "C" / ("c" + std::to_string(i) + ".pdf")).string());
            const std::int64_t t0 = monotonicNs();
            QString why;
            ok = check::writeCertificatePdf(c, path, &why) && ok;
            const double ms = msSince(t0);
            if (i == 0) {
                firstMs = ms;
                bytes = QFileInfo(path).size();
            } else {
                later.push_back(ms);
            }
        }
    });
    worker.join();
    std::printf(
        "mode=certificate first_ms=%.1f median_ms=%.1f p99_ms=%.1f max_ms=%.1f runs=%d "
        "bytes=%lld\n",
        firstMs, median(later), quantile(later, 0.99), maxOf(later), n,
        static_cast<long long>(bytes));
    fs::remove_all(dir);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "record";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "certificate") {
        return certificateMode(n > 0 ? n : 30);
    }
    return recordMode(n > 0 ? n : 1000);
}
