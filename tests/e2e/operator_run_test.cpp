// SPDX-License-Identifier: MIT
// The whole program as an operator meets it. The console is built as app/main.cpp builds it
// (ConsoleProgram) over the real serial port and the environment's drive roots: COM1 is the
// simulated sensor on a pseudo-terminal (TILTCAL_COM1), drives C: and F: are temporary folders
// (TILTCAL_DRIVE_C, TILTCAL_DRIVE_F). Only the clock is fixed, so that the texts are known. The
// window runs offscreen on its own timers; the test clicks its buttons and then reads what the
// sensor received and what the files hold, byte for byte.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../records/station_process.h"
#include "../records/support.h"
#include "built_console.h"
#include "console/program.h"
#include "line_server/pg.h"
#include "line_server/server_schema.h"
#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "records/code_page.h"
#include "records/drive_roots.h"
#include "records/file_ops.h"
#include "serial/fakes.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"
#include "station_records/binding.h"
#include "store/sha256.h"
#include "support/pg_server.h"
#include "support/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace tiltcal {
namespace {

namespace fs = std::filesystem;
using e2e::ascii;
using e2e::replyOfTxLine;
using protocol::SensorCommand;
using records::testing::ChildProcess;
using records::testing::dataLine;
using records::testing::kDataLogFile;
using records::testing::kFactoryRecordFile;
using records::testing::kNone;
using records::testing::kSerialLabel;
using records::testing::OtherLock;
using records::testing::readBytes;
using records::testing::recordLine;
using records::testing::TempDir;
using records::testing::variable;
using records::testing::writeBytes;

constexpr auto kDeadline = std::chrono::seconds(15);

// The sensor: bus address 2, still at X 12.34 and Y -5.67, serial number 4321. Continuous
// output sends 6 readings, 4 a second, paced like a 9600 baud line, each reply on stdout and
// written in one piece, so that a busy machine can delay a reply but not split it: this run
// checks the program's records, not how the reading receiver copes with a halting line.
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

class OperatorRun : public ::testing::Test {
  protected:
    virtual std::vector<std::string> sensor() const { return kSensor; }
    void SetUp() override {
        fs::create_directories(cDrive());
        fs::create_directories(fDrive());
        ASSERT_TRUE(sim.start(sensor())) << "the simulated sensor did not start";
        setenv("TILTCAL_COM1", sim.link().c_str(), 1);
        setenv("TILTCAL_DRIVE_C", cDrive().c_str(), 1);
        setenv("TILTCAL_DRIVE_F", fDrive().c_str(), 1);
    }
    void TearDown() override {
        stationRecords.reset();
        program.reset();
        unsetenv("TILTCAL_COM1");
        unsetenv("TILTCAL_DRIVE_C");
        unsetenv("TILTCAL_DRIVE_F");
    }

    /// The program starts: its window is shown, which runs the start-up sequence.
    void startProgram() {
        program = std::make_unique<console::ConsoleProgram>(port, clock, drives);
        if (database) {
            stationRecords = std::make_unique<station_records::StationRecordsBinding>(
                form(), program->records(), drives, *database);
        }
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

    /// Open port 1, choose hex output: the receiver takes hex readings from now on.
    void openPortAndChooseHex() {
        ASSERT_EQ(caption("Command1"), "打开串口");
        click("Command1");
        ASSERT_EQ(caption("Command1"), "关闭串口");
        // The open may follow the click, once the port's device has been looked up.
        ASSERT_TRUE(runUntil([&] { return port.portOpen(); })) << label("Label22");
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
    /// The station records database as main joins it; none unless a test sets it.
    std::optional<station_records::StationRecordsSettings> database;
    std::unique_ptr<station_records::StationRecordsBinding> stationRecords;
    int programEnds = 0;
    std::vector<Text> messageBoxes;

    /// The run's id, and the station database opened read-only into `db` once the store's own
    /// thread has written the run's last rows (waited for, however busy the machine) and the
    /// binding has let the database go.
    void releaseDatabase(std::string* run, store::RecordStore* db) {
        store::StationStore& s = stationRecords->store();
        *run = s.runId();
        ASSERT_TRUE(s.waitIdle(std::chrono::seconds(30)));
        stationRecords.reset();
        ASSERT_EQ(
            db->open(cDrive() / "tiltcal" / "records.sqlite3", store::RecordStore::Mode::ReadOnly)
                .state,
            store::StoreState::ReadOnly);
    }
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
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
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
    EXPECT_EQ(filesIn(cDrive()), (std::set<fs::path>{saved, "tiltcal.lock"}));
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
    ASSERT_TRUE(records::setFileModifiedTime(cDrive() / kDataLogFile, {2024, 3, 6, 18, 30, 5}));
    const fs::path kept = fs::u8path("倾角数据记录 未结束 2024-3-6 18.30.05.txt");

    startProgram();
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), "");
    EXPECT_EQ(readBytes(cDrive() / kept), "left over\r\n");
    openPortAndChooseHex();
    continuousOutputWithRecords(1);

    form().close();
    ASSERT_TRUE(runUntil([&] { return !form().isVisible(); }));
    EXPECT_EQ(programEnds, 0);
    // One message box, at start-up: the left-over log was kept, under this name, in C:.
    ASSERT_EQ(messageBoxes.size(), 1u);
    EXPECT_NE(toUtf8(messageBoxes[0]).find(kept.u8string()), std::string::npos);
    EXPECT_NE(toUtf8(messageBoxes[0]).find(cDrive().u8string()), std::string::npos);

    sim.drain();
    EXPECT_EQ(framesReceived(), (std::vector<std::string>{
                                    plainFrame(SensorCommand::HexOutput),
                                    plainFrame(SensorCommand::ContinuousOutput),
                                }));
    EXPECT_EQ(repliesSent().size(), static_cast<std::size_t>(kStreamReadings));
    // Not saved: the data log is gone and no dated file was made; the kept log and the
    // station's lock file stay.
    EXPECT_EQ(filesIn(cDrive()), (std::set<fs::path>{kept, "tiltcal.lock"}));
    // No serial number was read in this run; no blank line after the block.
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              earlier + kSerialLabel + kNone + "\r\n" + recordLine(1, "12.34", "-5.67"));
}

// ----- Another program on the console's port --------------------------------------------

// A second reader of the device (on a desktop, a modem manager probing a new USB adapter), here
// a thread of the test on the sensor's pseudo-terminal. It opens the device before the console
// does (the console's own open is exclusive) and takes bytes while it is told to.
class SecondReader {
  public:
    explicit SecondReader(const std::string& device)
        : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)), thread_([this] { run(); }) {}
    ~SecondReader() { leave(); }

    bool opened() const { return fd_ >= 0; }
    void startReading() { reading_ = true; }
    /// Stops reading and closes the device: the other program is gone.
    void leave() {
        reading_ = false;
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    std::vector<std::uint8_t> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    /// Takes what waits on the device now, on the caller's thread; true when there was some.
    bool takeWaiting() { return readOnce(); }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (!reading_ || ::poll(&p, 1, 5) <= 0 || (p.revents & POLLIN) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            readOnce();
        }
    }
    // Read and noted under one lock: the thread and takeWaiting() note bytes in the order
    // they were read.
    bool readOnce() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint8_t buffer[256];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            taken_.insert(taken_.end(), buffer, buffer + n);
        }
        return n > 0;
    }

    int fd_;
    std::atomic<bool> reading_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::uint8_t> taken_;
    std::thread thread_;
};

// The race the other program wins at times, held at the point where it is won: the console's
// event loop has been told that bytes wait on the device, and before the console reads them the
// other reader takes them (the event reaches this filter before the port's own notifier). On a
// busy machine the race may otherwise go the same way for as long as a test runs.
class TakeBeforeTheConsole : public QObject {
  public:
    TakeBeforeTheConsole(SecondReader& other, const std::string& device) : other_(other) {
        struct stat st {};
        device_ = ::stat(device.c_str(), &st) == 0 ? st.st_rdev : 0;
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TakeBeforeTheConsole() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::SockAct) {
            return false;
        }
        const auto* notifier = qobject_cast<QSocketNotifier*>(watched);
        struct stat st {};
        if (notifier != nullptr && notifier->type() == QSocketNotifier::Read &&
            ::fstat(static_cast<int>(notifier->socket()), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == device_) {
            other_.takeWaiting();
        }
        return false;
    }

  private:
    SecondReader& other_;
    dev_t device_ = 0;
};

class OperatorRunWithAnotherReader : public OperatorRun {
  protected:
    // The same sensor, streaming 20 readings a second until the test stops it: on a busy
    // machine the console may win the race for many readings before the other reader takes one.
    std::vector<std::string> sensor() const override {
        std::vector<std::string> args = kSensor;
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--rate") {
                args[i + 1] = "20";
            } else if (args[i] == "--count") {
                args[i + 1] = "0";
            }
        }
        return args;
    }
    /// Runs the event loop as the program does, waiting in it for the next event (so that the
    /// console and the other reader wake together when bytes come), until `done`.
    bool runInLoopUntil(const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer check;
        QElapsedTimer elapsed;
        elapsed.start();
        QObject::connect(&check, &QTimer::timeout, [&] {
            sim.drain();
            if (done() || elapsed.hasExpired(std::chrono::milliseconds(kDeadline).count())) {
                loop.quit();
            }
        });
        check.start(20);
        loop.exec();
        return done();
    }
};

TEST_F(OperatorRunWithAnotherReader, TheConsoleLivesSaysSoAndLogsEveryReplyItWasHanded) {
    SecondReader other(sim.link());
    ASSERT_TRUE(other.opened());
    startProgram();
    openPortAndChooseHex();

    other.startReading();
    {
        TakeBeforeTheConsole race(other, sim.link());
        click("LX_shuchu");
        ASSERT_TRUE(runInLoopUntil([&] { return label("Label22") == "另有程序读串口"; }))
            << "the console never said that another program reads its port";
    }
    other.leave();
    click("Danci");  // single output ends the stream, its reply the last one
    ASSERT_TRUE(runUntil([&] { return simLines("stream stop") == 1; }));
    EXPECT_EQ(caption("Command1"), "关闭串口");

    // Each reply went whole to one of the two readers: what the other took are whole replies,
    // in order, and the data log holds every other reply.
    sim.drain();
    const std::vector<std::uint8_t> taken = other.taken();
    std::vector<protocol::ReplyFrame> handed;
    std::size_t at = 0;
    for (const std::string& line : sim.linesStartingWith("tx ")) {
        const protocol::ReplyBytes reply = replyOfTxLine(line);
        if (taken.size() - at >= reply.size() &&
            std::equal(reply.begin(), reply.end(), taken.begin() + static_cast<long>(at))) {
            at += reply.size();
        } else {
            handed.push_back(protocol::decodeReply(reply));
        }
    }
    ASSERT_EQ(at, taken.size()) << "the other reader took part of a reply";
    EXPECT_GT(taken.size(), 0u);
    ASSERT_TRUE(runUntil([&] { return loggedReadings() == static_cast<long>(handed.size()); }))
        << "readings in the data log: " << loggedReadings() << " of " << handed.size();
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLogOf(handed));
}

// The program itself, as main wires it: started offscreen with the drives in the environment,
// it keeps a data log left in C: by a run that never reached its end and starts an empty one.
TEST(BuiltProgram, StartsWithAnEmptyDataLogInDriveC) {
    TempDir dir;
    fs::create_directories(dir.path() / "C");
    fs::create_directories(dir.path() / "F");
    writeBytes(dir.path() / "C" / kDataLogFile, "left over\r\n");
    ASSERT_TRUE(
        records::setFileModifiedTime(dir.path() / "C" / kDataLogFile, {2024, 3, 6, 18, 30, 5}));
    const fs::path kept =
        dir.path() / "C" / fs::u8path("倾角数据记录 未结束 2024-3-6 18.30.05.txt");

    pid_t pid = e2e::startBuiltConsole({}, {"TILTCAL_DRIVE_C=" + (dir.path() / "C").string(),
                                            "TILTCAL_DRIVE_F=" + (dir.path() / "F").string()});
    ASSERT_NE(pid, -1);

    int status = 0;
    const bool emptied =
        e2e::waitUntilEmpty(dir.path() / "C" / kDataLogFile, pid, status, kDeadline);
    EXPECT_NE(pid, -1) << "the console ended by itself, status " << status;
    EXPECT_TRUE(emptied) << "no empty data log at start-up";
    EXPECT_EQ(readBytes(kept), "left over\r\n") << "the left-over data log was not kept";
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    // Nothing but the data log: the factory record is written only on request.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "F"), fs::directory_iterator()), 0);
}

// ----- A station that never loses a file ---------------------------------------------------

constexpr char kMarkerVariable[] = "TILTCAL_TEST_MARKER_DIR";
constexpr char kLockVariable[] = "TILTCAL_TEST_LOCK_FILE";

bool waitForFile(const fs::path& file) {
    return QTest::qWaitFor([&] { return fs::exists(file); },
                           static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
}

// A console in a process of its own, on the drives and port 1 of the environment: the operator
// opens the port, chooses hex output, clicks "保存文件" and continuous output; once every reading
// of the stream is in the data log it says so (the file "streamed" in the marker folder) and
// runs on until it is killed. Runs only when a test starts it.
TEST(StationProcess, DISABLED_ConsoleStreamsUntilKilled) {
    const fs::path markers = fs::u8path(variable(kMarkerVariable));
    ASSERT_FALSE(markers.empty());
    serial::QtSerialPort port;
    serial::FakeClock clock{{2024, 3, 7, 14, 5, 0}};
    records::EnvironmentDriveRoots drives;
    console::ConsoleProgram program(port, clock, drives);
    program.form().setEndProgram([] {});
    program.form().setMessagePresenter([](const Text&) {});
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&program.form()));
    QTest::mouseClick(program.form().controlWidget("Command1"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return port.portOpen(); }, 60000));
    for (const char* button : {"Hexx", "WJ_baocun", "LX_shuchu"}) {
        QTest::mouseClick(program.form().controlWidget(button), Qt::LeftButton);
    }
    const auto& log = program.form().console().runState().records.dataLog;
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.logCounter == 1 + kStreamReadings; }, 60000));
    writeBytes(markers / "streamed", "");
    QTest::qWait(120000);
}

// Another station holding the factory record's lock from a process of its own, until the file
// "release" appears in the marker folder. Runs only when a test starts it.
TEST(StationProcess, DISABLED_AnotherStationHoldsTheRecordLock) {
    const fs::path markers = fs::u8path(variable(kMarkerVariable));
    const fs::path file = fs::u8path(variable(kLockVariable));
    ASSERT_FALSE(markers.empty());
    OtherLock lock(file, /*shared=*/false);
    writeBytes(markers / "held", "");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(markers / "release") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A station file of ten thousand entries (adapters seen over the years): the open click is
// answered, the port opens and the port box's tool tip is made. The file is read once per
// numbering, not once per entry, which at this size took minutes.
TEST_F(OperatorRun, TheOpenClickAnswersWithTenThousandStationFileEntries) {
    const QString path = settings::programSettingsPath();
    QByteArray before;
    if (QFile f(path); f.open(QIODevice::ReadOnly)) {
        before = f.readAll();
    }
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray text = "[ports]\n";
        for (int n = 3; n < 10003; ++n) {
            text += QByteArray::number(n) + "=/dev/serial/by-id/usb-gone-" + QByteArray::number(n) +
                    "-if00-port0\n";
        }
        f.write(text);
    }
    startProgram();
    click("Command1");
    const bool opened = runUntil([&] { return port.portOpen(); });
    if (QFile f(path); f.open(QIODevice::WriteOnly)) {
        f.write(before);
    }
    ASSERT_TRUE(opened) << label("Label22");
    EXPECT_EQ(label("Label22"), "");
    EXPECT_NE(form().controlWidget("Text6")->toolTip().indexOf(QStringLiteral("串口1 = ")), -1);
}

TEST_F(OperatorRun, AConsoleKilledMidRunLeavesItsLogAndTheRestartKeepsEveryLine) {
    const fs::path markers = dir.path() / "markers";
    fs::create_directories(markers);
    {
        ChildProcess first("StationProcess.DISABLED_ConsoleStreamsUntilKilled",
                           {{kMarkerVariable, markers.u8string()}});
        // A generous deadline: the first console starts a whole program of its own.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sim.drain();
                return fs::exists(markers / "streamed");
            },
            60000))
            << "the first console did not stream";
        first.kill();  // as kill -9 or a power cut would end it: no run end
        first.wait();
    }
    sim.drain();
    const std::string lines = dataLogOf(repliesSent());
    ASSERT_EQ(readBytes(cDrive() / kDataLogFile), lines);
    const auto modified = records::fileModifiedTime(cDrive() / kDataLogFile);
    ASSERT_TRUE(modified.has_value());
    const fs::path kept = records::pathOf(records::unfinishedLogNameOf(*modified));

    startProgram();  // the restart
    EXPECT_EQ(readBytes(cDrive() / kept), lines) << "the kept log holds every line";
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), "");
    ASSERT_TRUE(runUntil([&] { return messageBoxes.size() == 1; }));
    EXPECT_NE(toUtf8(messageBoxes[0]).find(kept.u8string()), std::string::npos);
    EXPECT_EQ(readBytes(cDrive() / "tiltcal.lock"),
              std::to_string(records::currentProcessId()) + "\r\n");
}

TEST_F(OperatorRun, WhileAnotherStationHoldsTheRecordLockNoReadingIsLostAndLinesLandInOrder) {
    const std::string earlier = kSerialLabel + "4321\r\n" + recordLine(1, "12.30", "-5.60");
    writeBytes(fDrive() / kFactoryRecordFile, earlier);
    const fs::path markers = dir.path() / "markers";
    fs::create_directories(markers);
    ChildProcess other("StationProcess.DISABLED_AnotherStationHoldsTheRecordLock",
                       {{kMarkerVariable, markers.u8string()},
                        {kLockVariable, (fDrive() / kFactoryRecordFile).u8string()}});
    ASSERT_TRUE(waitForFile(markers / "held"));

    startProgram();
    openPortAndChooseHex();
    continuousOutputWithRecords(3);  // every reading of the stream in the data log
    sim.drain();
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLogOf(repliesSent()));
    ASSERT_TRUE(runUntil([&] { return label("Label22") == "记录文件被占用"; }));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile), earlier) << "written through the lock";

    writeBytes(markers / "release", "");
    EXPECT_EQ(other.wait(), 0);
    const std::string expected = earlier + kSerialLabel + kNone + "\r\n" +
                                 recordLine(1, "12.34", "-5.67") + recordLine(2, "12.34", "-5.67") +
                                 recordLine(3, "12.34", "-5.67");
    ASSERT_TRUE(runUntil([&] { return readBytes(fDrive() / kFactoryRecordFile) == expected; }))
        << "the waiting lines did not land in order";
    ASSERT_TRUE(runUntil([&] { return label("Label22").empty(); }));
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile), expected + "\r\n");
}

// ----- A station that never hangs and is never shared -----------------------------------------

// F: on a share that hangs: the factory record is a FIFO nobody reads, so that the record
// writer's open() never returns. The End button ends the program all the same, within the run
// end's wait; every record line is put aside in C: once, the one the share holds marked as
// possibly late; when the share answers at last, that line arrives once and nothing else does.
TEST_F(OperatorRun, EndWithAHungShareEndsWithinItsWaitAndPutsTheLinesAsideOnce) {
    ASSERT_EQ(::mkfifo((fDrive() / kFactoryRecordFile).c_str(), 0666), 0);
    startProgram();
    program->records().files().setRunEndWait(std::chrono::seconds(1));
    openPortAndChooseHex();
    continuousOutputWithRecords(2);
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; })) << "the run end hung with the share";

    std::vector<fs::path> aside;
    for (const fs::path& name : filesIn(cDrive())) {
        if (name.u8string().rfind("出厂记录未写入", 0) == 0) {
            aside.push_back(cDrive() / name);
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    const std::string kept = readBytes(aside[0]);
    const std::string line1 = recordLine(1, "12.34", "-5.67");
    const std::string line2 = recordLine(2, "12.34", "-5.67");
    for (const std::string& line : {line1, line2}) {
        const auto at = kept.find(line);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(kept.find(line, at + 1), std::string::npos) << "a line put aside twice";
    }
    EXPECT_EQ(kept.rfind(kSerialLabel + kNone + "\r\n", 0), 0u);
    const std::string lateNote = records::toCodePage936(U"可能稍后仍会出现在出厂记录里");
    ASSERT_NE(kept.find(lateNote), std::string::npos);
    ASSERT_EQ(messageBoxes.size(), 1u);
    EXPECT_NE(toUtf8(messageBoxes[0]).find(aside[0].u8string()), std::string::npos);

    const int fd = ::open((fDrive() / kFactoryRecordFile).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string arrived;
    ASSERT_TRUE(runUntil([&] {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            arrived.append(buffer, static_cast<std::size_t>(n));
        }
        return n == 0 && !arrived.empty();
    }));
    ::close(fd);
    // What the share took is exactly what the file marks as possibly late.
    EXPECT_EQ(arrived, kSerialLabel + kNone + "\r\n" + line1);
    EXPECT_LT(kept.find(lateNote), kept.find(line1));
}

// A tidy-up deletes the station's lock file under a running console: a second console started
// then is still refused, and the first says so at once and takes a new lock file.
TEST_F(OperatorRun, ALockFileDeletedUnderARunningConsoleLetsNoSecondConsoleIn) {
    startProgram();
    openPortAndChooseHex();
    const fs::path lock = cDrive() / "tiltcal.lock";
    ASSERT_TRUE(fs::remove(lock));
    const pid_t second = e2e::startBuiltConsole(
        {},
        {"TILTCAL_DRIVE_C=" + cDrive().string(), "TILTCAL_DRIVE_F=" + fDrive().string(),
         "TILTCAL_EXIT_WHEN_SHOWN=1"},
        dir.path() / "second.err");
    ASSERT_GT(second, 0);
    int status = 0;
    ASSERT_TRUE(runUntil([&] { return waitpid(second, &status, WNOHANG) == second; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "the second console ran beside the first: " << readBytes(dir.path() / "second.err");

    ASSERT_TRUE(runUntil([&] { return label("Label22") == "工位锁被删除"; }));
    const std::string tip = form().controlAs<QLabel>("Label22")->toolTip().toStdString();
    EXPECT_NE(tip.find("工位锁文件"), std::string::npos) << tip;
    EXPECT_EQ(readBytes(lock), std::to_string(records::currentProcessId()) + "\r\n");

    // The first console goes on: its readings are logged, and they leave the notice shown.
    continuousOutputWithRecords(0);
    EXPECT_EQ(label("Label22"), "工位锁被删除");
    const pid_t third = e2e::startBuiltConsole(
        {},
        {"TILTCAL_DRIVE_C=" + cDrive().string(), "TILTCAL_DRIVE_F=" + fDrive().string(),
         "TILTCAL_EXIT_WHEN_SHOWN=1"},
        dir.path() / "third.err");
    ASSERT_GT(third, 0);
    ASSERT_TRUE(runUntil([&] { return waitpid(third, &status, WNOHANG) == third; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(readBytes(dir.path() / "third.err")
                  .find("进程号 " + std::to_string(records::currentProcessId())),
              std::string::npos);
}

// ----- Two stations on one factory record ---------------------------------------------------

constexpr char kOtherCVariable[] = "TILTCAL_TEST_OTHER_C";
constexpr char kOtherFVariable[] = "TILTCAL_TEST_OTHER_F";
constexpr int kTurns = 3;

std::string turnName(int n) {
    return "turn-" + std::to_string(n);
}

// One record: "记录文件", then "单次输出"; done once the line is in the factory record.
bool recordOnce(console::ConsoleProgram& program, const std::function<void()>& meanwhile) {
    QTest::mouseClick(program.form().controlWidget("Command2"), Qt::LeftButton);
    QTest::mouseClick(program.form().controlWidget("Danci"), Qt::LeftButton);
    const auto& record = program.form().console().runState().records.factoryRecord;
    return QTest::qWaitFor(
        [&] {
            meanwhile();
            return !record.recordRequested && program.records().files().recordLinesWaiting() == 0;
        },
        60000);
}

// The other station, in a process of its own: its own C:, the shared F:, its own sensor
// (serial number 2222, X 1.11, Y 2.22). It reads the identity, says "ready", then records one
// line on each of its turns (the odd ones), marking the next turn after each. Runs only when a
// test starts it.
TEST(StationProcess, DISABLED_ConsoleRecordsOnTurns) {
    const fs::path markers = fs::u8path(variable(kMarkerVariable));
    ASSERT_FALSE(markers.empty());
    testing::SimulatorProcess sim;
    ASSERT_TRUE(
        sim.start({"--address", "2", "--x", "1.11", "--y", "2.22", "--drift", "0", "--noise", "0",
                   "--params", "2023/11/20,7,9,2222", "--log-replies", "--whole-replies"}));
    setenv("TILTCAL_COM1", sim.link().c_str(), 1);
    setenv("TILTCAL_DRIVE_C", variable(kOtherCVariable).c_str(), 1);
    setenv("TILTCAL_DRIVE_F", variable(kOtherFVariable).c_str(), 1);
    serial::QtSerialPort port;
    serial::FakeClock clock{{2024, 3, 7, 14, 5, 0}};
    records::EnvironmentDriveRoots drives;
    console::ConsoleProgram program(port, clock, drives);
    program.form().setEndProgram([] {});
    program.form().setMessagePresenter([](const Text&) {});
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&program.form()));
    for (const char* button : {"Command1", "Hexx", "Command19"}) {
        QTest::mouseClick(program.form().controlWidget(button), Qt::LeftButton);
    }
    auto* serial = program.form().controlAs<QLabel>("Label20");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sim.drain();
            return serial->text() == "2222";
        },
        60000));
    writeBytes(markers / "ready", "");
    for (int i = 0; i < kTurns; ++i) {
        const int turn = 2 * i + 1;
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(markers / turnName(turn)); }, 60000))
            << "turn " << turn << " never came";
        ASSERT_TRUE(recordOnce(program, [&] { sim.drain(); })) << "turn " << turn;
        writeBytes(markers / turnName(turn + 1), "");
    }
    QTest::mouseClick(program.form().controlWidget("jieshu"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return program.form().ended(); }, 60000));
}

// Two stations taking turns, one record line each, on one factory record: every line stands
// under its own sensor's header, which each station writes again where the other's line came in
// between.
TEST_F(OperatorRun, TwoStationsTakingTurnsOnOneFactoryRecordKeepEachLineUnderItsOwnHeader) {
    const fs::path markers = dir.path() / "markers";
    fs::create_directories(markers);
    fs::create_directories(dir.path() / "C2");
    ChildProcess other("StationProcess.DISABLED_ConsoleRecordsOnTurns",
                       {{kMarkerVariable, markers.u8string()},
                        {kOtherCVariable, (dir.path() / "C2").u8string()},
                        {kOtherFVariable, fDrive().u8string()}},
                       dir.path() / "other.log");
    startProgram();
    openPortAndChooseHex();
    click("Command19");
    ASSERT_TRUE(runUntil([&] { return label("Label20") == "4321"; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(markers / "ready"); }, 60000))
        << readBytes(dir.path() / "other.log");
    for (int i = 0; i < kTurns; ++i) {
        const int turn = 2 * i;
        ASSERT_TRUE(recordOnce(*program, [&] { sim.drain(); })) << "turn " << turn;
        writeBytes(markers / turnName(turn + 1), "");
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return fs::exists(markers / turnName(turn + 2)); }, 60000))
            << "the other station's turn " << turn + 1 << ": "
            << readBytes(dir.path() / "other.log");
    }
    EXPECT_EQ(other.wait(), 0) << readBytes(dir.path() / "other.log");
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));

    std::string expected;
    for (int i = 1; i <= kTurns; ++i) {
        expected += kSerialLabel + "4321\r\n" + recordLine(i, "12.34", "-5.67");
        expected += kSerialLabel + "2222\r\n" + recordLine(i, "1.11", "2.22");
    }
    // Each run's End button closes its block with an empty line: the other's first.
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile), expected + "\r\n\r\n");
}

// The built console started with the drives given, offscreen; its standard error goes to
// `errors`. The child's pid.
pid_t startBuiltConsole(const fs::path& c, const fs::path& f, const fs::path& errors,
                        bool exitWhenShown, std::vector<std::string> variables = {}) {
    variables.push_back("TILTCAL_DRIVE_C=" + c.string());
    variables.push_back("TILTCAL_DRIVE_F=" + f.string());
    if (exitWhenShown) {
        variables.push_back("TILTCAL_EXIT_WHEN_SHOWN=1");
    }
    return e2e::startBuiltConsole({}, variables, errors);
}

// Every file under `dir` with its bytes.
std::map<fs::path, std::string> contentsOf(const fs::path& dir) {
    std::map<fs::path, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            out[e.path()] = readBytes(e.path());
        }
    }
    return out;
}

// Exit status of `pid` once it has ended by itself within the deadline; -1 otherwise.
int exitStatusOf(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        QTest::qWait(20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(BuiltProgram, ASecondConsoleOnTheSameDriveCNamesTheFirstAndChangesNoFile) {
    TempDir dir;
    const fs::path c = dir.path() / "C";
    const fs::path f = dir.path() / "F";
    fs::create_directories(c);
    fs::create_directories(f);
    writeBytes(f / kFactoryRecordFile, "earlier runs\r\n");

    // The first console without its database: it opens that once its window has painted, at a
    // moment this test cannot see, and the files are compared byte for byte.
    fs::create_directories(dir.path() / "config" / "tiltcal");
    writeBytes(dir.path() / "config" / "tiltcal" / "tiltcal.conf", "[records]\ndatabase=off\n");
    const pid_t first = startBuiltConsole(c, f, dir.path() / "first.err", false,
                                          {"XDG_CONFIG_HOME=" + (dir.path() / "config").string()});
    ASSERT_GT(first, 0);
    const std::string firstId = std::to_string(first) + "\r\n";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::error_code ec;
            return readBytes(c / "tiltcal.lock") == firstId &&
                   fs::file_size(c / kDataLogFile, ec) == 0 && !ec;
        },
        static_cast<int>(std::chrono::milliseconds(kDeadline).count())))
        << "the first console did not start";
    writeBytes(c / kDataLogFile, "the first console's line\r\n");
    const auto before = contentsOf(dir.path());
    const auto modifiedBefore = fs::last_write_time(c / kDataLogFile);

    const pid_t second = startBuiltConsole(c, f, dir.path() / "second.err", true);
    ASSERT_GT(second, 0);
    EXPECT_EQ(exitStatusOf(second), 1) << "the second console did not end by itself";
    const std::string said = readBytes(dir.path() / "second.err");
    EXPECT_NE(said.find("进程号 " + std::to_string(first)), std::string::npos) << said;
    auto after = contentsOf(dir.path());
    after.erase(dir.path() / "second.err");
    auto expected = before;
    expected.erase(dir.path() / "second.err");
    EXPECT_EQ(after, expected) << "the second console changed a file";
    EXPECT_EQ(fs::last_write_time(c / kDataLogFile), modifiedBefore);

    // A console on a C: of its own (a second station on this PC) starts beside it.
    fs::create_directories(dir.path() / "C2");
    const pid_t beside = startBuiltConsole(dir.path() / "C2", f, dir.path() / "beside.err", true);
    EXPECT_EQ(exitStatusOf(beside), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "C2" / kDataLogFile));

    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first console is still running";
    kill(first, SIGTERM);
    int status = 0;
    waitpid(first, &status, 0);
}

// The run's rows as text, every column, for a failure's message.
std::string rowsOf(store::RecordStore& db, const std::string& run) {
    std::string out;
    for (const char* table : {"run", "record_line", "identity_event"}) {
        db.withConnection([&](store::Connection& conn) {
            store::Statement st;
            if (!st.prepare(conn, std::string("SELECT * FROM ") + table + " WHERE run_id = ?1")
                     .ok()) {
                return;
            }
            st.bind(1, run);
            while (st.step() == SQLITE_ROW) {
                out += table;
                for (int i = 0; i < sqlite3_column_count(st.handle()); ++i) {
                    const char* name = sqlite3_column_name(st.handle(), i);
                    const unsigned char* v = sqlite3_column_text(st.handle(), i);
                    out += std::string(" ") + name + "=" +
                           (sqlite3_column_type(st.handle(), i) == SQLITE_NULL ? std::string("NULL")
                            : sqlite3_column_type(st.handle(), i) == SQLITE_BLOB
                                ? "<" + std::to_string(sqlite3_column_bytes(st.handle(), i)) +
                                      " bytes>"
                                : std::string(reinterpret_cast<const char*>(v)));
                }
                out += "\n";
            }
        });
    }
    return out;
}

// A logout, a shutdown or a closed terminal: the signal closes the window, whose run end runs
// (here: the data log, not kept, is deleted) and the program ends by itself.
TEST(BuiltProgram, ALogoutsSignalRunsTheRunEndBeforeTheProgramEnds) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const fs::path c = dir.path() / "C";
        const fs::path f = dir.path() / "F";
        fs::create_directories(c);
        fs::create_directories(f);
        const pid_t console = startBuiltConsole(c, f, dir.path() / "console.err", false);
        ASSERT_GT(console, 0);
        const bool started = QTest::qWaitFor(
            [&] {
                std::error_code ec;
                return fs::file_size(c / kDataLogFile, ec) == 0 && !ec &&
                       fs::exists(c / "tiltcal.lock");
            },
            static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
        if (!started) {
            kill(console, SIGKILL);
            waitpid(console, nullptr, 0);
            FAIL() << "the console did not start: " << readBytes(dir.path() / "console.err");
        }
        kill(console, signal);  // the handler is set before the start-up makes the data log
        EXPECT_EQ(exitStatusOf(console), 0) << readBytes(dir.path() / "console.err");
        EXPECT_FALSE(fs::exists(c / kDataLogFile)) << "the run end did not run";
    }
}

// The files are the same bytes whether the station records database is off, on, or cannot be
// written: it is kept beside them and changes nothing of theirs.
enum class Database { Off, On, Unwritable };

class OperatorRunDatabase : public OperatorRun, public ::testing::WithParamInterface<Database> {};

TEST_P(OperatorRunDatabase, TheFilesAreTheSameBytesAndTheDatabaseHoldsTheRun) {
    if (GetParam() != Database::Off) {
        database.emplace();
        database->stationName = "工位1";
    }
    const fs::path refusing = records::testing::refusingDirectory();
    if (GetParam() == Database::Unwritable) {
        if (refusing.empty()) {
            GTEST_SKIP() << records::testing::kNoRefusingDirectory;
        }
        database->database = refusing / "tiltcal" / "records.sqlite3";
    }
    startProgram();
    openPortAndChooseHex();
    click("Command19");
    ASSERT_TRUE(runUntil([&] { return loggedReadings() == 1; }));
    continuousOutputWithRecords(2);
    if (GetParam() == Database::Unwritable) {
        EXPECT_EQ(label("Label22"), "记录库不可用");
        EXPECT_NE(toUtf8(form().console().messageToolTip()).find(database->database.u8string()),
                  std::string::npos);
    }
    click("WJ_baocun");
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
    EXPECT_TRUE(messageBoxes.empty());

    const std::vector<protocol::ReplyFrame> replies = repliesSent();
    const fs::path saved = fs::u8path("倾角数据记录 2024-3-7 14.05.txt");
    std::set<fs::path> inC{saved, "tiltcal.lock"};
    if (GetParam() == Database::On) {
        inC.insert("tiltcal");
    }
    EXPECT_EQ(filesIn(cDrive()), inC);
    EXPECT_EQ(readBytes(cDrive() / saved), dataLogOf(replies));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + "4321\r\n" + recordLine(1, "12.34", "-5.67") +
                  recordLine(2, "12.34", "-5.67") + "\r\n");

    if (GetParam() != Database::On) {
        return;
    }
    std::string run;
    store::RecordStore db;
    releaseDatabase(&run, &db);
    if (HasFatalFailure()) {
        return;
    }
    struct Count {
        std::string sql;
        std::int64_t expected;
    };
    const std::string ofRun = " WHERE run_id = '" + run + "'";
    // The run's figures are of readings; the parameter reply is counted apart.
    const auto measurements = static_cast<std::size_t>(std::count_if(
        replies.begin(), replies.end(),
        [](const protocol::ReplyFrame& r) { return r.kind != protocol::kParameterReplyKind; }));
    ASSERT_LT(measurements, replies.size()) << "the run had a parameter reply";
    for (const Count& c : {
             Count{"SELECT count(*) FROM record_line" + ofRun +
                       " AND written_utc IS NOT NULL "
                       "AND raw_x IS NOT NULL AND check_ok = 1 AND serial_number = 4321",
                   2},
             Count{"SELECT count(*) FROM record_line" + ofRun, 2},  // the run's lines, no more
             Count{"SELECT count(*) FROM identity_event" + ofRun + " AND kind = 'reply'", 1},
             Count{"SELECT count(*) FROM run" + ofRun +
                       " AND ending = 'end_button' AND "
                       "serial_number = 4321 AND production_date = '2023-11-20' AND readings = " +
                       std::to_string(measurements) +
                       " AND parameter_replies = " + std::to_string(replies.size() - measurements) +
                       " AND data_log_lines = " + std::to_string(replies.size()) +
                       " AND data_log_sha256 = '" + store::sha256Hex(readBytes(cDrive() / saved)) +
                       "' AND port = 1 AND "
                       "baud = 9600",
                   1},
         }) {
        std::int64_t v = -1;
        db.withConnection([&](store::Connection& conn) { return conn.queryInt(c.sql, v); });
        EXPECT_EQ(v, c.expected) << c.sql << "\nthe rows compared:\n" << rowsOf(db, run);
    }
}

// An earlier console was killed with a record line on its way and had met sensor 4321 under
// another production date: this start puts the line aside with its header (one message box)
// and the parameter reply's serial number is told in the message label's tool tip.
TEST_F(OperatorRun, AStartPutsAsideWhatAnEarlierRunLeftAndTellsASensorMetBefore) {
    database.emplace();
    database->stationName = "工位1";
    {
        store::StationStore earlier(drives, {{}, "工位1"});
        earlier.open();
        ASSERT_TRUE(earlier.status().writable()) << earlier.status().reason;
        records::RecordEntry e;
        e.fileName = records::kFactoryRecordName;
        e.writesHeader = true;
        e.headerText = U"序列号：4321";
        e.headerBytes = kSerialLabel + "4321\r\n";
        e.lineBytes = recordLine(1, "1.00", "2.00");
        e.facts = {1, U"2024-3-7", U"14:05", U"1.00    ", U"2.00    ", 4321, {}};
        earlier.keep(e);
        ASSERT_TRUE(earlier.store().setRunIdentity(earlier.runId(), 4321, "2020-1-1"));
    }
    startProgram();
    ASSERT_TRUE(runUntil([&] { return messageBoxes.size() == 1; }));
    EXPECT_NE(toUtf8(messageBoxes[0]).find("上次运行留下"), std::string::npos)
        << toUtf8(messageBoxes[0]);
    std::vector<std::string> asides;
    for (const fs::path& name : filesIn(cDrive())) {
        if (name.u8string().rfind("出厂记录未写入", 0) == 0) {
            asides.push_back(readBytes(cDrive() / name));
        }
    }
    EXPECT_EQ(asides, (std::vector<std::string>{kSerialLabel + "4321\r\n" +
                                                recordLine(1, "1.00", "2.00")}));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile), "") << "never appended to F: late";

    openPortAndChooseHex();
    click("Command19");
    ASSERT_TRUE(runUntil([&] { return loggedReadings() == 1; }));
    const std::string tip = toUtf8(form().console().messageToolTip());
    EXPECT_NE(tip.find("序列号 4321 在记录库中已有生产日期为 2020-1-1 的传感器"), std::string::npos)
        << tip;
    EXPECT_NE(tip.find("工位 工位1"), std::string::npos) << tip;
    EXPECT_EQ(label("Label22"), "") << "nothing is blocked or alarmed";
}

// A station with a line server that is down: the run goes on, the tool tip says what waits and
// since when, the label says 记录未上传 once the warning's time is past (0 minutes here); when
// the server is back, the run goes up and both clear.
TEST_F(OperatorRun, RunsWaitingForTheLineServerAreToldAndGoUpWhenItIsBack) {
    std::string why;
    auto server = test::PgServer::start(dir.path() / "server", &why);
    if (!server) {
        GTEST_SKIP() << why;
    }
    server->stop();
    database.emplace();
    database->stationName = "工位1";
    database->server = server->conninfo();
    database->uploadWarningMinutes = 0;
    startProgram();
    openPortAndChooseHex();
    click("Command19");
    ASSERT_TRUE(runUntil([&] { return loggedReadings() == 1; }));
    ASSERT_TRUE(runUntil([&] { return label("Label22") == "记录未上传"; }))
        << label("Label22") << " / " << toUtf8(form().console().messageToolTip());
    const std::string tip = toUtf8(form().console().messageToolTip());
    EXPECT_NE(tip.find("1 个记录等待上传，自 "), std::string::npos) << tip;

    ASSERT_TRUE(server->restart(&why)) << why;
    {
        line_server::PgConnection conn;
        ASSERT_TRUE(conn.open(server->conninfo())) << conn.error();
        ASSERT_TRUE(line_server::migrateServer(conn).ok);
    }
    // The uploader's back-off is 1 s, doubling to 60 s: it has tried a few times by now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           (label("Label22") == "记录未上传" ||
            toUtf8(form().console().messageToolTip()).find("等待上传") != std::string::npos)) {
        QTest::qWait(100);
    }
    EXPECT_EQ(label("Label22"), "");
    EXPECT_EQ(toUtf8(form().console().messageToolTip()).find("等待上传"), std::string::npos);
    line_server::PgConnection conn;
    ASSERT_TRUE(conn.open(server->conninfo()));
    const auto runs = conn.exec("SELECT count(*) FROM tiltcal.run");
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->integer(0, 0), 1);
}

// 结束 with the server up: once the program has ended (the binding let go, as main's scope
// ends), the server has the run's end, not a run left open. The rescan is far away: only the
// run end's last pass can have sent it.
TEST_F(OperatorRun, TheRunsEndIsOnTheLineServerWhenTheProgramHasEnded) {
    std::string why;
    auto server = test::PgServer::start(dir.path() / "server", &why);
    if (!server) {
        GTEST_SKIP() << why;
    }
    {
        line_server::PgConnection conn;
        ASSERT_TRUE(conn.open(server->conninfo())) << conn.error();
        ASSERT_TRUE(line_server::migrateServer(conn).ok);
    }
    database.emplace();
    database->stationName = "工位1";
    database->server = server->conninfo();
    // The station's second is plenty for one run on an idle line; a busy test machine may need
    // more, and the pass ends as soon as it has sent.
    database->lastUpload = std::chrono::seconds(60);
    startProgram();
    openPortAndChooseHex();
    click("Command19");
    ASSERT_TRUE(runUntil([&] { return loggedReadings() == 1; }));
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
    stationRecords.reset();
    program.reset();

    line_server::PgConnection conn;
    ASSERT_TRUE(conn.open(server->conninfo())) << conn.error();
    const auto run = conn.exec("SELECT ending, data_log_lines FROM tiltcal.run");
    ASSERT_TRUE(run) << conn.error();
    ASSERT_EQ(run->rows(), 1);
    EXPECT_EQ(run->text(0, 0), "end_button");
    EXPECT_FALSE(run->isNull(0, 1));
    const auto station = conn.exec("SELECT runs_waiting FROM tiltcal.station");
    ASSERT_TRUE(station && station->rows() == 1);
    EXPECT_EQ(station->integer(0, 0), 0);
    // The console's heartbeat: its last, sent at the run's end, is the station's one row.
    const auto beat = conn.exec(
        "SELECT h.final, h.readings >= 1, h.run_id = r.run_id, h.port_open, h.name FROM "
        "tiltcal.station_state h, tiltcal.run r");
    ASSERT_TRUE(beat) << conn.error();
    ASSERT_EQ(beat->rows(), 1);
    EXPECT_EQ(beat->text(0, 0) + beat->text(0, 1) + beat->text(0, 2) + beat->text(0, 3), "tttt");
    EXPECT_EQ(beat->text(0, 4), "工位1");
}

// A sensor whose readings differ one from the next (noise from a fixed seed, the same on every
// run), so that a line holding another reading's values shows.
class OperatorRunNoisy : public OperatorRun {
  protected:
    std::vector<std::string> sensor() const override {
        std::vector<std::string> s = kSensor;
        const auto noise = std::find(s.begin(), s.end(), "--noise");
        *(noise + 1) = "0.5";
        return s;
    }
};

// Each record line in the database holds its own reading's raw values (the reading recorded,
// not the one after it), and a run ended by closing the window without 存储 names no data log
// (the log was deleted).
TEST_F(OperatorRunNoisy, EachLineHoldsItsOwnReadingsRawValuesAndAWindowCloseNamesNoDataLog) {
    database.emplace();
    database->stationName = "工位1";
    startProgram();
    openPortAndChooseHex();
    continuousOutputWithRecords(2);
    form().close();
    ASSERT_TRUE(runUntil([&] { return !form().isVisible(); }));
    const std::vector<protocol::ReplyFrame> replies = repliesSent();
    for (std::size_t i = 1; i < replies.size(); ++i) {
        ASSERT_NE(replies[i].rawX, replies[i - 1].rawX) << "readings that differ one from the next";
    }
    std::string run;
    store::RecordStore db;
    releaseDatabase(&run, &db);
    if (HasFatalFailure()) {
        return;
    }
    struct Line {
        std::string x;
        std::int64_t rawX, rawY;
    };
    std::vector<Line> lines;
    std::int64_t windowCloseWithoutLog = -1;
    db.withConnection([&](store::Connection& conn) {
        store::Statement st;
        if (st.prepare(conn,
                       "SELECT x_text, raw_x, raw_y FROM record_line WHERE run_id = ?1 "
                       "ORDER BY line_no")
                .ok()) {
            st.bind(1, run);
            while (st.step() == SQLITE_ROW) {
                lines.push_back({st.text(0), st.integer(1), st.integer(2)});
            }
        }
        return conn.queryInt("SELECT count(*) FROM run WHERE run_id = '" + run +
                                 "' AND ending = 'window_close' AND data_log_name IS NULL",
                             windowCloseWithoutLog);
    });
    ASSERT_EQ(lines.size(), 2u) << rowsOf(db, run);
    for (const Line& l : lines) {
        SCOPED_TRACE(l.x);
        const auto own = std::find_if(replies.begin(), replies.end(), [&](const auto& r) {
            return l.x.rfind(ascii(protocol::angleText(r.xAngle)), 0) == 0 &&
                   l.x.find_first_not_of(' ', ascii(protocol::angleText(r.xAngle)).size()) ==
                       std::string::npos;
        });
        ASSERT_NE(own, replies.end()) << rowsOf(db, run);
        EXPECT_EQ(l.rawX, own->rawX) << rowsOf(db, run);
        EXPECT_EQ(l.rawY, own->rawY) << rowsOf(db, run);
    }
    EXPECT_EQ(windowCloseWithoutLog, 1) << rowsOf(db, run);
}

INSTANTIATE_TEST_SUITE_P(, OperatorRunDatabase,
                         ::testing::Values(Database::Off, Database::On, Database::Unwritable),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Database::Off:
                                     return std::string("Off");
                                 case Database::On:
                                     return std::string("On");
                                 default:
                                     return std::string("Unwritable");
                             }
                         });

}  // namespace
}  // namespace tiltcal
