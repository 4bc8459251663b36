// SPDX-License-Identifier: MIT
// The bus scan in the whole program, against the simulated sensor on a pseudo-terminal, with
// real files in temporary drives: a scan leaves the run's files as they were, the scan's window
// opened and closed while the console streams loses no reading, and the command-line scan of the
// built program prints what it found and says so by its exit status.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../records/support.h"
#include "built_console.h"
#include "console/program.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"
#include "scan/binding.h"
#include "scan/scan_window.h"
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
using records::testing::kFactoryRecordFile;
using records::testing::readBytes;
using records::testing::TempDir;

// Drives the scan in two ways: through the form, trend and scan objects inside the test process,
// and by starting the built program as a child process. The fixture joins console and scan on one
// port object, clicks controls by name and lets Qt's event loop run until a condition holds. The
// results are then checked against the simulator's own log, the files on the drives and the run
// state. The command-line tests see only exit status, output and files. The deadline holds for
// each wait, not for a whole test.
constexpr auto kDeadline = std::chrono::seconds(20);

/// The console as main puts it together, with the trend and the scan joined, over the real port
/// on the simulator's link, with drives in a temporary folder.
class ScanInTheRun : public ::testing::Test {
  protected:
    // The simulator is started first because its link is what goes into TILTCAL_COM1, and the
    // variables are set before the program is built. Trend and scan come last, as both are built
    // on the program's form.
    void start(const std::vector<std::string>& sensor) {
        fs::create_directories(dir.path() / "C");
        fs::create_directories(dir.path() / "F");
        ASSERT_TRUE(sim.start(sensor));
        setenv("TILTCAL_COM1", sim.link().c_str(), 1);
        setenv("TILTCAL_DRIVE_C", (dir.path() / "C").c_str(), 1);
        setenv("TILTCAL_DRIVE_F", (dir.path() / "F").c_str(), 1);
        program = std::make_unique<console::ConsoleProgram>(port, clock, drives);
        settings = settings::programSettings();
        trend = std::make_unique<trend::TrendBinding>(program->form(), trendClock, *settings);
        // The scan gets the same port object as the program, so both talk over one line. It has
        // its own clock because the program's is a fake one.
        scan = std::make_unique<scan::ScanBinding>(program->form(), port, lineClock);
        // Empty handlers keep the end of the program and its messages from acting on the test
        // process.
        form().setEndProgram([] {});
        form().setMessagePresenter([](const Text&) {});
        form().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form()));
    }
    // Scan and trend were built on the program's form, so they go before the program. GoogleTest
    // also runs this after a failed assertion, so the variables don't carry over into the next
    // test.
    void TearDown() override {
        scan.reset();
        trend.reset();
        program.reset();
        unsetenv("TILTCAL_COM1");
        unsetenv("TILTCAL_DRIVE_C");
        unsetenv("TILTCAL_DRIVE_F");
    }

    console::CalibrationForm& form() { return program->form(); }
    void click(const char* name) { QTest::mouseClick(form().controlWidget(name), Qt::LeftButton); }
    // The counter holds the number the next reading will get: it stands at 1 with nothing logged,
    // and at 2 after one reading.
    long logged() {
        return static_cast<long>(form().console().runState().records.dataLog.logCounter - 1);
    }
    // qWaitFor processes Qt events between its checks, and that is what lets the console and the
    // scan move on while a test waits. The simulator is drained before each check, so a condition
    // on its lines works with fresh output. Returns false if the condition still fails after 20000
    // ms.
    bool runUntil(const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                sim.drain();
                return done();
            },
            static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
    }
    /// Every file on both drives, with its bytes.
    std::map<std::string, std::string> files() const {
        // Keyed by full path, so comparing two of these maps shows a file added or removed as well
        // as one whose bytes changed.
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file()) {
                all[entry.path().string()] = readBytes(entry.path());
            }
        }
        return all;
    }
    std::string label(const char* name) {
        return form().controlAs<QLabel>(name)->text().toStdString();
    }

    TempDir dir;
    testing::SimulatorProcess sim;
    serial::QtSerialPort port;
    serial::FakeClock clock{{2024, 3, 7, 14, 5, 0}};
    SystemClock lineClock;  // times the scan on the line
    records::EnvironmentDriveRoots drives;
    std::unique_ptr<console::ConsoleProgram> program;
    // The trend is given a reference to this object, so it must live longer than the trend.
    std::unique_ptr<QSettings> settings;
    trend::RunClock trendClock;
    std::unique_ptr<trend::TrendBinding> trend;
    std::unique_ptr<scan::ScanBinding> scan;
};

TEST_F(ScanInTheRun, AScanLeavesTheRunsFilesAsTheyWere) {
    start({"--address", "2", "--log-replies", "--whole-replies"});
    click("Command1");
    click("Hexx");
    // The click only sends the command; the simulator's line shows that the sensor has switched,
    // and only then is a reading asked for.
    ASSERT_TRUE(runUntil([&] { return !sim.linesStartingWith("mode hex").empty(); }));
    click("Danci");
    ASSERT_TRUE(runUntil([&] { return logged() == 1; }));
    click("Command2");  // the next reading goes into the factory record
    // The request is left pending on purpose: a scan reply wrongly taken for a reading would use
    // it up and create the factory record file.
    ASSERT_TRUE(form().console().runState().records.factoryRecord.recordRequested);
    const std::map<std::string, std::string> before = files();
    ASSERT_FALSE(fs::exists(dir.path() / "F" / kFactoryRecordFile));  // still to come
    const std::vector<std::string> shown = {label("Label1"),  label("Label8"),  label("Label17"),
                                            label("Label18"), label("Label19"), label("Label20")};
    const long trended = trend->history().run().count();

    // The sensor answers the scan at 9600; at 4800 it hears nothing.
    scan::ScanPlan plan;
    // Two rates by four addresses make eight places to ask, and the sensor answers at just one of
    // them, address 2 at 9600.
    plan.rates = {9600, 4800};
    plan.firstAddress = 0;
    plan.lastAddress = 3;
    scan->start(plan);
    ASSERT_TRUE(scan->scan().active());
    ASSERT_TRUE(runUntil([&] { return !scan->scan().active(); }));
    ASSERT_EQ(scan->scan().found().size(), 1u);
    EXPECT_EQ(scan->scan().found()[0].address, 2);
    EXPECT_EQ(scan->scan().found()[0].baud, 9600);
    // The request to address 2 appears once for each rate, which shows that the 4800 pass was
    // really sent although it found nothing.
    ASSERT_EQ(sim.linesStartingWith("rx AA AA 04 02 CD").size(), 2u);  // at both rates

    EXPECT_EQ(files(), before);
    EXPECT_EQ(logged(), 1);
    EXPECT_TRUE(form().console().runState().records.factoryRecord.recordRequested);
    // A sensor found by a scan reports a serial number too; it must stay in the scan's result and
    // not become the run's.
    EXPECT_EQ(form().console().runState().serialNumber, 0);
    const std::vector<std::string> shownAfter = {label("Label1"),  label("Label8"),
                                                 label("Label17"), label("Label18"),
                                                 label("Label19"), label("Label20")};
    EXPECT_EQ(shownAfter, shown);
    EXPECT_EQ(trend->history().run().count(), trended);

    // The run goes on where it was: the next reading reaches both files.
    click("Danci");
    ASSERT_TRUE(runUntil([&] { return logged() == 2; }));
    ASSERT_TRUE(runUntil([&] { return fs::exists(dir.path() / "F" / kFactoryRecordFile); }));
    // One reading serves the request and clears it.
    EXPECT_FALSE(form().console().runState().records.factoryRecord.recordRequested);
}

TEST_F(ScanInTheRun, TheWindowOpenedAndClosedWhileTheConsoleStreamsLosesNoReading) {
    constexpr int kReadings = 40;
    start({"--address", "2", "--rate", "20", "--count", std::to_string(kReadings), "--log-replies",
           "--whole-replies"});
    click("Command1");
    click("Hexx");
    ASSERT_TRUE(runUntil([&] { return !sim.linesStartingWith("mode hex").empty(); }));
    click("LX_shuchu");
    for (int round = 0; round < 3; ++round) {
        // The rounds start at 5, 15 and 25 logged readings, all below 40, so the sensor still has
        // readings to send each time the window opens.
        ASSERT_TRUE(runUntil([&] { return logged() >= 5 + 10 * round; }));
        scan->openAction().trigger();
        ASSERT_NE(scan->window(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scan->window()));
        // At 20 readings a second, about two fall due while the window is open.
        QTest::qWait(100);
        scan->window()->close();
    }
    // A single lost reading would keep the count below 40, and the wait would run out.
    ASSERT_TRUE(runUntil([&] { return logged() == kReadings; }))
        << "readings in the data log: " << logged() << " of " << kReadings;
    // Opening and closing the window must not start a scan by itself.
    EXPECT_EQ(scan->scan().state(), scan::ScanState::Idle);

    std::string expected;
    long n = 1;
    // The expected log is rebuilt from the replies the simulator says it sent, numbered from 1.
    // Comparing bytes therefore also catches a reading that is doubled, altered or out of order.
    for (const std::string& line : sim.linesStartingWith("tx ")) {
        const protocol::ReplyFrame r = protocol::decodeReply(replyOfTxLine(line));
        expected += dataLine(n++, ascii(protocol::angleText(r.xAngle)),
                             ascii(protocol::angleText(r.yAngle)));
    }
    // n ends one past the last line written, so 40 replies leave it at 41.
    EXPECT_EQ(n - 1, kReadings);
    EXPECT_EQ(readBytes(dir.path() / "C" / kDataLogFile), expected);
    EXPECT_EQ(trend->history().run().count(), kReadings);
}

// Closing the console's window ends the program, also while the scan's window and the trend's
// are open: neither keeps it running (with the station's lock) behind a window nobody sees.
TEST_F(ScanInTheRun, ClosingTheConsoleEndsTheProgramWhateverWindowsAreOpen) {
    start({"--address", "2"});
    scan->open();
    trend->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(scan->window()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(trend->window()));
    QTimer::singleShot(0, &form(), [this] { form().close(); });
    QTimer stillRunning;
    stillRunning.setSingleShot(true);
    QObject::connect(&stillRunning, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stillRunning.start(kDeadline);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the program went on after its window closed";
    EXPECT_FALSE(form().isVisible());
}

/// The built console run to its end with `arguments`: its exit status, stdout and stderr.
struct Finished {
    // Stays -1 unless the command ended with an exit status of its own.
    int status = -1;
    std::string out, err;
};

// Blocks until the program ends; the simulator is a separate process and goes on answering
// meanwhile. Arguments and paths are put in single quotes for the shell, so none may contain one.
// Each run overwrites out.txt and err.txt, which is why their contents are copied into the result.
Finished runBuilt(const std::vector<std::string>& arguments, const std::string& link,
                  const fs::path& folder) {
    const fs::path out = folder / "out.txt";
    const fs::path err = folder / "err.txt";
    // Without the display variables the run shows that a command-line scan needs no screen.
    // XDG_CONFIG_HOME keeps its settings inside the temporary folder.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME='" +
                          (folder / "config").string() + "' TILTCAL_COM1='" + link + "' '" +
                          TILTCAL_CONSOLE_PATH + "'";
    for (const std::string& a : arguments) {
        command += " '" + a + "'";
    }
    command += " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    Finished f;
    // std::system returns a wait status, not the exit code: on Linux an exit with 1 comes back as
    // 256, and WEXITSTATUS turns it into 1 again.
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.out = readBytes(out);
    f.err = readBytes(err);
    return f;
}

TEST(CommandLineScan, PrintsEachSensorAndSaysByItsExitStatus) {
    TempDir dir;
    fs::create_directories(dir.path() / "config");
    testing::SimulatorProcess sim;
    ASSERT_TRUE(sim.start({"--address", "37", "--baud", "2400"}));

    // The sensor is at 37 and 2400, so it lies inside the address range but answers only at the
    // second rate.
    const Finished found =
        runBuilt({"--scan-port", "1", "--rates", "9600,2400", "--addresses", "35-38"}, sim.link(),
                 dir.path());
    EXPECT_EQ(found.status, 0) << found.err;
    // The whole of stdout is compared: it holds the sensor's line and nothing else, while the
    // summary goes to stderr.
    EXPECT_EQ(
        found.out,
        "地址 37  波特率 2400  日期 2006/2/3  软件号 1  用户代码 1  序列号 1  数据校验正确\n");
    EXPECT_NE(found.err.find("找到 1 个传感器"), std::string::npos) << found.err;

    // The rate is right this time and only the address range misses the sensor, so status 1 means
    // a scan that ran and found nothing.
    const Finished none = runBuilt({"--scan-port", "1", "--rates", "2400", "--addresses", "0-3"},
                                   sim.link(), dir.path());
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("未找到传感器"), std::string::npos) << none.err;

    struct Usage {
        std::vector<std::string> arguments;
        int status;
    };
    // Each case must end with status 2 and an empty stdout: a rate that is not accepted, a range
    // running backwards, a port that is no number, rates without a port, and the option without
    // its value.
    for (const Usage& u :
         {Usage{{"--scan-port", "1", "--rates", "57600"}, 2},
          Usage{{"--scan-port", "1", "--addresses", "9-3"}, 2}, Usage{{"--scan-port", "x"}, 2},
          Usage{{"--rates", "2400"}, 2}, Usage{{"--scan-port"}, 2}}) {
        const Finished f = runBuilt(u.arguments, sim.link(), dir.path());
        std::string typed;
        for (const std::string& a : u.arguments) {
            typed += a + " ";
        }
        EXPECT_EQ(f.status, u.status) << typed << f.err;
        EXPECT_EQ(f.out, "") << typed;
    }
    // A port that is not there: no scan, a status of its own.
    const Finished missing = runBuilt({"--scan-port", "1"}, dir.path() / "nothing", dir.path());
    EXPECT_EQ(missing.status, 3) << missing.err;
    EXPECT_NE(missing.err.find("串口不存在"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tiltcal
