// SPDX-License-Identifier: MIT
// The whole program with the trend open from the start (--trend), against the simulated sensor
// on a pseudo-terminal, with real files in temporary drives: every reading still reaches the
// data log, byte for byte, while the trend counts the same readings (the identity reply apart)
// and keeps its settings in the program's settings file.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../records/support.h"
#include "built_console.h"
#include "cli/command_line.h"
#include "console/program.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"
#include "serial/fakes.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"
#include "support/sim_process.h"
#include "trend/binding.h"
#include "trend/trend_clock.h"
#include "trend/trend_window.h"

#include <signal.h>
#include <sys/wait.h>

namespace tiltcal {
namespace {

namespace fs = std::filesystem;
using e2e::ascii;
using e2e::replyOfTxLine;
using records::testing::dataLine;
using records::testing::kDataLogFile;
using records::testing::readBytes;
using records::testing::TempDir;
using records::testing::writeBytes;

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr int kReadings = 40;

// A drifting, noisy sensor, 20 readings a second, every seventh with a wrong check byte, each
// reply written whole.
// clang-format off
const std::vector<std::string> kSensor = {
    "--address", "2", "--rate", "20", "--count", std::to_string(kReadings),
    "--bad-check-every", "7", "--log-replies", "--whole-replies",
};
// clang-format on

TEST(TrendRun, WithTheTrendOpenEveryReadingReachesTheDataLog) {
    TempDir dir;
    fs::create_directories(dir.path() / "C");
    fs::create_directories(dir.path() / "F");
    testing::SimulatorProcess sim;
    ASSERT_TRUE(sim.start(kSensor));
    setenv("TILTCAL_COM1", sim.link().c_str(), 1);
    setenv("TILTCAL_DRIVE_C", (dir.path() / "C").c_str(), 1);
    setenv("TILTCAL_DRIVE_F", (dir.path() / "F").c_str(), 1);

    // As main puts the program together.
    const cli::CommandLine commandLine = cli::parse(QStringList{"--trend"});
    ASSERT_EQ(commandLine.outcome, cli::CommandLine::Outcome::Run);
    serial::QtSerialPort port;
    serial::FakeClock clock{{2024, 3, 7, 14, 5, 0}};
    records::EnvironmentDriveRoots drives;
    auto program = std::make_unique<console::ConsoleProgram>(port, clock, drives);
    const std::unique_ptr<QSettings> settings = settings::programSettings();
    trend::RunClock trendClock;
    auto trend = std::make_unique<trend::TrendBinding>(program->form(), trendClock, *settings);
    console::CalibrationForm& form = program->form();
    form.setEndProgram([] {});
    form.setMessagePresenter([](const Text&) {});
    form.show();
    if (commandLine.isSet(QStringLiteral("--trend"))) {
        trend->open();
    }
    ASSERT_NE(trend->window(), nullptr);
    trend::TrendWindow& window = *trend->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    // A setting changed in the trend is in the program's settings file at once.
    window.findChild<QComboBox*>("span")->setCurrentIndex(3);
    EXPECT_EQ(QSettings(settings::programSettingsPath(), QSettings::NativeFormat)
                  .value("trend/span")
                  .toInt(),
              static_cast<int>(trend::Span::WholeRun));

    const auto click = [&](const char* name) {
        QTest::mouseClick(form.controlWidget(name), Qt::LeftButton);
    };
    const auto logged = [&] {
        return static_cast<long>(form.console().runState().records.dataLog.logCounter - 1);
    };
    const auto runUntil = [&](const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                sim.drain();
                return done();
            },
            static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
    };
    click("Command1");
    ASSERT_TRUE(runUntil([&] { return port.portOpen(); }));
    click("Hexx");
    ASSERT_TRUE(runUntil([&] { return !sim.linesStartingWith("mode hex").empty(); }));
    click("Command19");  // the identity: logged, not in the trend
    ASSERT_TRUE(runUntil([&] { return logged() == 1; }));
    click("LX_shuchu");
    ASSERT_TRUE(runUntil([&] { return logged() == 1 + kReadings; }))
        << "readings in the data log: " << logged() - 1 << " of " << kReadings;
    ASSERT_TRUE(runUntil([&] { return window.view().run.count() == kReadings; }));

    // The data log: every reply the sensor sent, none lost, nothing else.
    sim.drain();
    std::vector<protocol::ReplyFrame> replies;
    for (const std::string& line : sim.linesStartingWith("tx ")) {
        replies.push_back(protocol::decodeReply(replyOfTxLine(line)));
    }
    ASSERT_EQ(replies.size(), 1u + kReadings);
    std::string expected;
    long n = 1;
    long failed = 0;
    for (const protocol::ReplyFrame& r : replies) {
        expected += dataLine(n++, ascii(protocol::angleText(r.xAngle)),
                             ascii(protocol::angleText(r.yAngle)));
        failed += r.kind != protocol::kParameterReplyKind && !r.checkOk ? 1 : 0;
    }
    EXPECT_EQ(readBytes(dir.path() / "C" / kDataLogFile), expected);

    // The trend: the same readings, the identity reply not among them.
    const trend::TrendStats& run = trend->history().run();
    EXPECT_EQ(run.count(), kReadings);
    EXPECT_EQ(run.failedChecks(), failed);
    EXPECT_GT(failed, 0);
    EXPECT_DOUBLE_EQ(run.x().last(), replies.back().xAngle / 100.0);

    // Closing the trend changes nothing in the run; the console still ends as it does.
    window.close();
    click("jieshu");
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.ended(); }, 20000));
    trend.reset();
    program.reset();
    unsetenv("TILTCAL_COM1");
    unsetenv("TILTCAL_DRIVE_C");
    unsetenv("TILTCAL_DRIVE_F");
}

}  // namespace
}  // namespace tiltcal
