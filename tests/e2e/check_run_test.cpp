// SPDX-License-Identifier: MIT
// The whole program through QA's 5-point plan, as main puts it together, over the real serial
// port against the simulated sensor, whose tilt table is moved to each reference angle in turn:
// the verdicts on the window, in the station database and on the certificate, and the record
// files the same bytes as without a plan.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../records/support.h"
#include "built_console.h"
#include "check/binding.h"
#include "console/program.h"
#include "records/drive_roots.h"
#include "serial/fakes.h"
#include "serial/qt_serial_port.h"
#include "station_records/binding.h"
#include "station_records/verdicts.h"
#include "store/check_store.h"
#include "support/sim_process.h"

namespace tiltcal {
namespace {

namespace fs = std::filesystem;
using records::testing::kDataLogFile;
using records::testing::kFactoryRecordFile;
using records::testing::readBytes;
using records::testing::TempDir;

constexpr auto kDeadline = std::chrono::seconds(30);

const char kPlan[] =
    "[check]\nname=出厂检验\nversion=1\npoints=0,0; 10,0; -10,0; 0,10; 0,-10\ntolerance=0.05\n";
const std::vector<std::pair<int, int>> kPoints = {
    {0, 0}, {1000, 0}, {-1000, 0}, {0, 1000}, {0, -1000}};

// A still sensor, 20 readings a second once asked, each reply written whole.
// clang-format off
const std::vector<std::string> kSensor = {
    "--address", "2", "--rate", "20", "--noise", "0", "--drift", "0", "--x", "0",
    "--y", "0", "--params", "2024/3/7,3,9,4321", "--log-replies", "--whole-replies",
};
// clang-format on

struct RunOutcome {
    std::optional<check::Verdict> verdict;  // none without a plan
    std::string dataLog, expectedDataLog, factoryRecord;
    std::optional<store::CheckRunRow> checkRun;
    std::vector<store::CheckLineRow> checkLines;
    std::string certificateText;
};

std::string pdfText(const fs::path& pdf) {
    QProcess p;
    p.start(
        QStringLiteral("pdftotext"),
        {QStringLiteral("-layout"), QString::fromStdString(pdf.u8string()), QStringLiteral("-")});
    if (!p.waitForStarted(10000)) {
        return {};
    }
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(-1);
        return {};
    }
    return p.readAllStandardOutput().toStdString();
}

/// One run: the plan in the settings (or none), the sensor read for its identity, the table
/// moved to each of `points` and a line recorded there; ended by the End button, or by closing
/// the window when `closeWindow`.
RunOutcome runThrough(const std::string& settingsText,
                      const std::vector<std::pair<int, int>>& points, bool closeWindow = false) {
    RunOutcome out;
    TempDir dir;
    const fs::path c = dir.path() / "C", f = dir.path() / "F";
    fs::create_directories(c);
    fs::create_directories(f);
    testing::SimulatorProcess sim;
    EXPECT_TRUE(sim.start(kSensor));
    setenv("TILTCAL_COM1", sim.link().c_str(), 1);
    setenv("TILTCAL_DRIVE_C", c.c_str(), 1);
    setenv("TILTCAL_DRIVE_F", f.c_str(), 1);
    const fs::path ini = dir.path() / "tiltcal.ini";
    std::ofstream(ini, std::ios::binary) << settingsText;
    QSettings settings(QString::fromStdString(ini.string()), QSettings::IniFormat);
    {
        serial::QtSerialPort port;
        serial::FakeClock clock{{2024, 3, 7, 14, 5, 0}};
        records::EnvironmentDriveRoots drives;
        console::ConsoleProgram program(port, clock, drives);
        station_records::StationRecordsSettings recordsSettings;
        recordsSettings.database = dir.path() / "records.sqlite3";
        recordsSettings.stationName = "三号工位";
        station_records::StationRecordsBinding stationRecords(program.form(), program.records(),
                                                              drives, recordsSettings);
        station_records::StationVerdicts verdicts(stationRecords.store());
        check::CheckBinding check(program.form(), program.records(), drives, settings, "三号工位");
        check.setRecorder(&verdicts);
        console::CalibrationForm& form = program.form();
        form.setEndProgram([] {});
        form.setMessagePresenter([](const Text&) {});
        // The readings at the angles the table is at now.
        std::pair<int, int> table{0, 0};
        int atTable = 0;
        console::Subscription counting =
            form.console().hooks.readingTaken.add([&](const console::Reading& r) {
                const bool there = r.frame.kind == 0 && r.frame.xAngle == table.first &&
                                   r.frame.yAngle == table.second;
                atTable = there ? atTable + 1 : 0;
            });
        program.start();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        const auto click = [&](const char* name) {
            QTest::mouseClick(form.controlWidget(name), Qt::LeftButton);
        };
        const auto runUntil = [&](const std::function<bool()>& done) {
            return QTest::qWaitFor(
                [&] {
                    sim.drain();
                    return done();
                },
                static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
        };
        const auto& fr = form.console().runState().records.factoryRecord;
        click("Command1");
        EXPECT_TRUE(runUntil([&] { return port.portOpen(); }));
        click("Hexx");
        EXPECT_TRUE(runUntil([&] { return !sim.linesStartingWith("mode hex").empty(); }));
        click("Command19");  // the identity, for the header and the certificate
        EXPECT_TRUE(runUntil([&] { return form.console().runState().serialNumber == 4321; }));
        click("LX_shuchu");  // continuous output
        for (const auto& [x, y] : points) {
            table = {x, y};
            atTable = 0;
            EXPECT_TRUE(
                sim.send("angles " + std::to_string(x / 100.0) + " " + std::to_string(y / 100.0)));
            EXPECT_TRUE(runUntil([&] { return atTable >= 12; })) << x << "," << y;
            const std::int64_t before = fr.recordCounter;
            click("Command2");
            EXPECT_TRUE(runUntil([&] { return fr.recordCounter == before + 1; }));
        }
        if (check.run()) {
            out.verdict = check.run()->verdict();
        }
        counting.reset();
        click("WJ_baocun");  // the data log kept, to be compared
        if (closeWindow) {
            form.close();
        } else {
            click("jieshu");
        }
        EXPECT_TRUE(runUntil([&] { return form.ended() || !form.isVisible(); }));
        EXPECT_TRUE(check.waitIdle(kDeadline));
        if (!check.certificateWritten().empty()) {
            out.certificateText = pdfText(check.certificateWritten());
        }
        sim.drain();
        std::string expected;
        long n = 1;
        for (const std::string& line : sim.linesStartingWith("tx ")) {
            const protocol::ReplyFrame r = protocol::decodeReply(e2e::replyOfTxLine(line));
            expected += records::testing::dataLine(n++, e2e::ascii(protocol::angleText(r.xAngle)),
                                                   e2e::ascii(protocol::angleText(r.yAngle)));
        }
        out.expectedDataLog = expected;
        // The window is closed and the run's rows are in; what the database holds is read below.
        EXPECT_TRUE(stationRecords.store().waitIdle(kDeadline));
        const std::string runId = stationRecords.store().runId();
        stationRecords.store().store().withConnection([&](store::Connection& db) {
            EXPECT_TRUE(store::checkOfRun(db, runId, out.checkRun, out.checkLines).ok());
            return 0;
        });
    }
    out.factoryRecord = readBytes(f / kFactoryRecordFile);
    for (const auto& entry : fs::directory_iterator(c)) {
        const std::string name = entry.path().filename().u8string();
        if (name.rfind("倾角数据记录", 0) == 0 || name == kDataLogFile) {
            out.dataLog += readBytes(entry.path());
        }
    }
    unsetenv("TILTCAL_COM1");
    unsetenv("TILTCAL_DRIVE_C");
    unsetenv("TILTCAL_DRIVE_F");
    return out;
}

TEST(CheckRun, FivePointsPassOnePointOffFailsThreePointsAreIncomplete) {
    // Every point in the plan: 合格, in the window, the database and on the certificate.
    const RunOutcome pass = runThrough(kPlan, kPoints);
    ASSERT_EQ(pass.verdict, check::Verdict::Pass);
    ASSERT_TRUE(pass.checkRun);
    EXPECT_EQ(pass.checkRun->verdict, "pass");
    EXPECT_EQ(pass.checkRun->pointsTaken, 5);
    EXPECT_NE(pass.checkRun->planText.find("\npoints=0,0; 10,0; -10,0; 0,10; 0,-10\n"),
              std::string::npos);
    ASSERT_EQ(pass.checkLines.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pass.checkLines[i].pointNo, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(pass.checkLines[i].pass, 1);
        EXPECT_DOUBLE_EQ(*pass.checkLines[i].refX, kPoints[i].first / 100.0);
    }
    EXPECT_NE(pass.certificateText.find("结论：合格"), std::string::npos) << pass.certificateText;
    for (const char* ref : {"10.00°", "-10.00°", "0.00°"}) {
        EXPECT_NE(pass.certificateText.find(ref), std::string::npos) << ref;
    }
    EXPECT_NE(pass.certificateText.find("序列号：4321"), std::string::npos);

    // The same sensor with one point off by 0.06°.
    std::vector<std::pair<int, int>> off = kPoints;
    off[1].first += 6;
    const RunOutcome fail = runThrough(kPlan, off);
    EXPECT_EQ(fail.verdict, check::Verdict::Fail);
    ASSERT_TRUE(fail.checkRun);
    EXPECT_EQ(fail.checkRun->verdict, "fail");
    ASSERT_EQ(fail.checkLines.size(), 5u);
    EXPECT_EQ(fail.checkLines[1].pass, 0);
    EXPECT_NEAR(*fail.checkLines[1].errorX, 0.06, 1e-9);
    EXPECT_NE(fail.certificateText.find("结论：不合格"), std::string::npos);

    // Ended (the window closed) after three points.
    const RunOutcome incomplete = runThrough(kPlan, {kPoints.begin(), kPoints.begin() + 3}, true);
    EXPECT_EQ(incomplete.verdict, check::Verdict::Incomplete);
    ASSERT_TRUE(incomplete.checkRun);
    EXPECT_EQ(incomplete.checkRun->verdict, "incomplete");
    EXPECT_EQ(incomplete.checkRun->pointsTaken, 3);
    EXPECT_NE(incomplete.certificateText.find("结论：未完成"), std::string::npos);

    // Without a plan: the same factory record, byte for byte; every data log what the sensor sent.
    const RunOutcome none = runThrough("", kPoints);
    EXPECT_FALSE(none.verdict);
    EXPECT_FALSE(none.checkRun);
    EXPECT_TRUE(none.certificateText.empty());
    EXPECT_FALSE(none.factoryRecord.empty());
    EXPECT_EQ(pass.factoryRecord, none.factoryRecord);
    // The sensor goes on sending after the port is closed: the data log is what it sent until
    // then, every reading recorded and each one before.
    for (const RunOutcome* r : {&pass, &fail, &incomplete, &none}) {
        EXPECT_GT(r->dataLog.size(), 0u);
        EXPECT_EQ(r->dataLog, r->expectedDataLog.substr(0, r->dataLog.size()));
    }
}

}  // namespace
}  // namespace tiltcal
