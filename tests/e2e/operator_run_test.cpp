// The whole program as an operator meets it. The console is built as app/main.cpp builds it
// (ConsoleProgram) over the real serial port and the environment's drive roots: COM1 is the
// simulated sensor on a pseudo-terminal (TILTCAL_COM1), drives C: and F: are temporary folders
// (TILTCAL_DRIVE_C, TILTCAL_DRIVE_F). Only the clock is fixed, so that the texts are known. The
// window runs offscreen on its own timers; the test clicks its buttons and then reads what the
// sensor received and what the files hold, byte for byte.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../records/support.h"
#include "console/program.h"
#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"
#include "serial/fakes.h"
#include "serial/qt_serial_port.h"
#include "support/sim_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace tiltcal {
namespace {

namespace fs = std::filesystem;
using protocol::SensorCommand;
using records::testing::dataLine;
using records::testing::kDataLogFile;
using records::testing::kFactoryRecordFile;
using records::testing::kNone;
using records::testing::kSerialLabel;
using records::testing::readBytes;
using records::testing::recordLine;
using records::testing::TempDir;
using records::testing::writeBytes;

constexpr auto kDeadline = std::chrono::seconds(15);

// The sensor: bus address 2, still at X 12.34 and Y -5.67, serial number 4321. Continuous
// output sends 6 readings, 4 a second, paced like a 9600 baud line, each reply on stdout and
// written in one piece, so that a busy machine can delay a reply but not split it: this run
// checks the program's records, not how the poller copes with a halting line.
// clang-format off
const std::vector<std::string> kSensor = {
    "--address", "2",
    "--x", "12.34", "--y", "-5.67", "--drift", "0", "--noise", "0",
    "--params", "2023/11/20,7,9,4321",
    "--rate", "4", "--count", "6",
    "--log-replies", "--whole-replies",
};
// clang-format on
constexpr int kStreamReadings = 6;

std::string hexLine(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += (i == 0 ? "" : " ");
        out += two;
    }
    return out;
}

std::string frameLine(const protocol::CommandFrame& frame) {
    return hexLine(frame.data(), frame.size());
}

std::string plainFrame(SensorCommand command) {
    return frameLine(protocol::buildCommandFrame(2, command));
}

// The 15 bytes of a "tx <ns> <hex>" line of the simulator.
protocol::ReplyBytes replyOfTxLine(const std::string& line) {
    std::istringstream in(line);
    std::string tx, ns;
    in >> tx >> ns;
    protocol::ReplyBytes bytes{};
    for (auto& b : bytes) {
        unsigned v = 0;
        in >> std::hex >> v;
        b = static_cast<std::uint8_t>(v);
    }
    return bytes;
}

std::string ascii(const Text& text) {
    return std::string(text.begin(), text.end());
}

class OperatorRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(cDrive());
        fs::create_directories(fDrive());
        ASSERT_TRUE(sim.start(kSensor)) << "the simulated sensor did not start";
        setenv("TILTCAL_COM1", sim.link().c_str(), 1);
        setenv("TILTCAL_DRIVE_C", cDrive().c_str(), 1);
        setenv("TILTCAL_DRIVE_F", fDrive().c_str(), 1);
    }
    void TearDown() override {
        program.reset();
        unsetenv("TILTCAL_COM1");
        unsetenv("TILTCAL_DRIVE_C");
        unsetenv("TILTCAL_DRIVE_F");
    }

    /// The program starts: its window is shown, which runs the start-up sequence.
    void startProgram() {
        program = std::make_unique<console::ConsoleProgram>(port, clock, drives);
        form().setEndProgram([this] { ++programEnds; });
        form().setMessagePresenter([this](const Text& m) { messageBoxes.push_back(m); });
        form().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form()));
    }

    console::CalibrationForm& form() { return program->form(); }
    const records::RecordsState& files() { return form().console().runState().records; }
    void click(const char* name) {
        QWidget* button = form().controlWidget(name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void type(const char* box, const char* text) {
        form().controlAs<QLineEdit>(box)->setText(QString::fromUtf8(text));
    }
    std::string label(const char* name) {
        return form().controlAs<QLabel>(name)->text().toStdString();
    }
    std::string caption(const char* name) {
        return form().controlAs<QPushButton>(name)->text().toStdString();
    }

    /// Lets the program run (its timers, the port) until `done`, reading the simulator's
    /// output meanwhile; false after the deadline.
    bool runUntil(const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                sim.drain();
                return done();
            },
            static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
    }
    long loggedReadings() { return static_cast<long>(files().dataLog.logCounter - 1); }
    std::size_t simLines(const std::string& prefix) { return sim.linesStartingWith(prefix).size(); }

    /// The frames the sensor received, in order.
    std::vector<std::string> framesReceived() {
        std::vector<std::string> out;
        for (const std::string& line : sim.linesStartingWith("rx ")) {
            out.push_back(line.substr(3));
        }
        return out;
    }
    /// The replies the sensor sent, in order.
    std::vector<protocol::ReplyFrame> repliesSent() {
        std::vector<protocol::ReplyFrame> out;
        for (const std::string& line : sim.linesStartingWith("tx ")) {
            out.push_back(protocol::decodeReply(replyOfTxLine(line)));
        }
        return out;
    }
    /// The data log the replies make: one line each, numbered from 1.
    std::string dataLogOf(const std::vector<protocol::ReplyFrame>& replies) {
        std::string out;
        long n = 1;
        for (const protocol::ReplyFrame& r : replies) {
            out += dataLine(n++, ascii(protocol::angleText(r.xAngle)),
                            ascii(protocol::angleText(r.yAngle)));
        }
        return out;
    }
    std::set<fs::path> filesIn(const fs::path& dir) {
        std::set<fs::path> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.insert(entry.path().filename());
        }
        return names;
    }

    /// Open port 1, choose hex output: the receive poller runs from now on.
    void openPortAndChooseHex() {
        ASSERT_EQ(caption("Command1"), "打开串口");
        click("Command1");
        ASSERT_EQ(caption("Command1"), "关闭串口");
        ASSERT_EQ(label("Label22"), "");
        click("Hexx");
        ASSERT_TRUE(runUntil([&] { return simLines("mode hex") == 1; }));
    }
    /// Continuous output, a record request while it runs; waits until the sensor has sent all
    /// its readings and every one is in the data log.
    void continuousOutputWithRecords(int records) {
        const long before = loggedReadings();
        click("LX_shuchu");
        ASSERT_TRUE(runUntil([&] { return loggedReadings() > before; }))
            << "no reading of the continuous output arrived";
        for (int i = 0; i < records; ++i) {
            click("Command2");
            ASSERT_TRUE(files().factoryRecord.recordRequested);
            ASSERT_TRUE(runUntil([&] { return !files().factoryRecord.recordRequested; }))
                << "record request " << i + 1 << " was not served";
        }
        ASSERT_TRUE(runUntil([&] { return simLines("stream stop") == 1; }));
        ASSERT_TRUE(runUntil([&] { return loggedReadings() == before + kStreamReadings; }))
            << "readings in the data log: " << loggedReadings() - before << " of "
            << kStreamReadings;
    }

    testing::SimulatorProcess sim;
    TempDir dir;
    fs::path cDrive() const { return dir.path() / "C"; }
    fs::path fDrive() const { return dir.path() / "F"; }

    serial::QtSerialPort port;
    serial::FakeClock clock{{2024, 3, 7, 14, 5, 0}};
    records::EnvironmentDriveRoots drives;
    std::unique_ptr<console::ConsoleProgram> program;
    int programEnds = 0;
    std::vector<Text> messageBoxes;
};

TEST_F(OperatorRun, EndButtonRunKeepsEveryReadingAndClosesTheRecordBlock) {
    startProgram();
    openPortAndChooseHex();

    // Read the sensor's identity: the parameter reply is shown and logged like any reading.
    click("Command19");
    ASSERT_TRUE(runUntil([&] { return loggedReadings() == 1; }));
    EXPECT_EQ(label("Label17"), "2023/11/20");
    EXPECT_EQ(label("Label20"), "4321");

    continuousOutputWithRecords(2);

    // Write new identity parameters, read them back.
    type("Text1", "2024/03/07");  // yyyy/mm/dd, as the box expects
    type("Text3", "12");
    type("Text4", "34");
    type("Text5", "5678");
    click("Command18");
    ASSERT_TRUE(runUntil([&] { return simLines("parameters stored") == 1; }));
    const long before = loggedReadings();
    click("Command19");
    ASSERT_TRUE(runUntil([&] { return loggedReadings() == before + 1; }));
    EXPECT_EQ(label("Label17"), "2024/3/7");
    EXPECT_EQ(label("Label18"), "12");
    EXPECT_EQ(label("Label19"), "34");
    EXPECT_EQ(label("Label20"), "5678");
    EXPECT_EQ(label("Label8"), "数据校验正确");

    click("WJ_baocun");
    click("jieshu");
    EXPECT_EQ(programEnds, 1);
    EXPECT_TRUE(messageBoxes.empty());
    EXPECT_EQ(label("Label22"), "");

    // What the sensor received: exactly the operator's frames, in order.
    sim.drain();
    protocol::ParameterBlock written{2024, 3, 7, 12, 34, 5678};
    EXPECT_EQ(framesReceived(), (std::vector<std::string>{
                                    plainFrame(SensorCommand::HexOutput),
                                    plainFrame(SensorCommand::ReadParameters),
                                    plainFrame(SensorCommand::ContinuousOutput),
                                    frameLine(protocol::buildParameterFrame(2, written)),
                                    plainFrame(SensorCommand::ReadParameters),
                                }));
    EXPECT_EQ(simLines("rx-"), 0u) << "the sensor saw bytes that were no frame";

    // What the sensor sent: the identity, the still readings, the new identity.
    const std::vector<protocol::ReplyFrame> replies = repliesSent();
    ASSERT_EQ(replies.size(), 1u + kStreamReadings + 1u);
    EXPECT_EQ(replies.front().kind, protocol::kParameterReplyKind);
    EXPECT_EQ(replies.back().kind, protocol::kParameterReplyKind);
    for (std::size_t i = 1; i <= kStreamReadings; ++i) {
        EXPECT_EQ(replies[i].kind, 0) << "reply " << i;
        EXPECT_EQ(replies[i].xAngle, 1234) << "reply " << i;
        EXPECT_EQ(replies[i].yAngle, -567) << "reply " << i;
    }

    // The data log, saved under its dated name in C:: every reply, none lost, nothing else.
    const fs::path saved = fs::u8path("倾角数据记录 2024-3-7 14.05.txt");
    EXPECT_EQ(filesIn(cDrive()), std::set<fs::path>{saved});
    const std::string log = readBytes(cDrive() / saved);
    EXPECT_EQ(log, dataLogOf(replies));
    // The parameter reply's bytes 9-12 (software 7, user 9; serial 4321) stand as its angles.
    EXPECT_EQ(log.substr(0, dataLine(1, "18.01", "43.21").size()), dataLine(1, "18.01", "43.21"));
    EXPECT_NE(log.find(dataLine(2, "12.34", "-5.67")), std::string::npos);

    // The factory record in F:: the serial number read back, the two record lines, the blank
    // line of the End button.
    EXPECT_EQ(filesIn(fDrive()), std::set<fs::path>{kFactoryRecordFile});
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + "4321\r\n" + recordLine(1, "12.34", "-5.67") +
                  recordLine(2, "12.34", "-5.67") + "\r\n");
}

TEST_F(OperatorRun, WindowCloseRunAppendsItsBlockWithoutBlankLineAndDeletesTheLog) {
    // The factory record holds an earlier run's block; this run only appends to it.
    const std::string earlier =
        kSerialLabel + "4321\r\n" + recordLine(1, "12.30", "-5.60") + "\r\n";
    writeBytes(fDrive() / kFactoryRecordFile, earlier);
    // A data log left behind by a run that never reached its end.
    writeBytes(cDrive() / kDataLogFile, "left over\r\n");

    startProgram();
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), "");
    openPortAndChooseHex();
    continuousOutputWithRecords(1);

    form().close();
    EXPECT_EQ(programEnds, 0);
    EXPECT_TRUE(messageBoxes.empty());

    sim.drain();
    EXPECT_EQ(framesReceived(), (std::vector<std::string>{
                                    plainFrame(SensorCommand::HexOutput),
                                    plainFrame(SensorCommand::ContinuousOutput),
                                }));
    EXPECT_EQ(repliesSent().size(), static_cast<std::size_t>(kStreamReadings));
    // Not saved: the data log is gone and no dated file was made.
    EXPECT_TRUE(filesIn(cDrive()).empty());
    // No serial number was read in this run; no blank line after the block.
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              earlier + kSerialLabel + kNone + "\r\n" + recordLine(1, "12.34", "-5.67"));
}

// The program itself, as main wires it: started offscreen with the drives in the environment,
// it empties a data log left in C: by a run that never reached its end.
TEST(BuiltProgram, StartsWithAnEmptyDataLogInDriveC) {
    TempDir dir;
    fs::create_directories(dir.path() / "C");
    fs::create_directories(dir.path() / "F");
    writeBytes(dir.path() / "C" / kDataLogFile, "left over\r\n");

    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                    "TILTCAL_DRIVE_C=" + (dir.path() / "C").string(),
                                    "TILTCAL_DRIVE_F=" + (dir.path() / "F").string()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("TILTCAL_", 0) != 0) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = TILTCAL_CONSOLE_PATH;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);

    const auto end = std::chrono::steady_clock::now() + kDeadline;
    bool emptied = false;
    int status = 0;
    while (!emptied && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        emptied = fs::file_size(dir.path() / "C" / kDataLogFile, ec) == 0 && !ec;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        QTest::qWait(20);
    }
    EXPECT_NE(pid, -1) << "the console ended by itself, status " << status;
    EXPECT_TRUE(emptied) << "the data log was not emptied at start-up";
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    // Nothing but the data log: the factory record is written only on request.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "F"), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace tiltcal
