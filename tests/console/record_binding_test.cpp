// SPDX-License-Identifier: MIT
// The record files joined to the window: real files in temporary drive roots, the in-memory
// port and clock, the window offscreen.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPixmapCache>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../records/station_process.h"
#include "../records/support.h"
#include "../support/replies.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "serial/fakes.h"

namespace tiltcal::console {
namespace {

namespace fs = std::filesystem;
using records::testing::kDataLogFile;
using records::testing::kFactoryRecordFile;
using records::testing::kNone;
using records::testing::kSerialLabel;
using records::testing::OtherLock;
using records::testing::readBytes;
using records::testing::TempDir;

// X -2.00, Y 2.00, check correct.
const std::vector<std::uint8_t> kMeasurement =
    tiltcal::testing::measurementReply(2, 0x1234, 300, -200, 200);
// Parameter reply with serial number 1234 (0x04D2).
const std::vector<std::uint8_t> kSerial1234 = {0xAA, 0xAA, 0x0C, 0x02, 0xCD, 0x07, 0xD6, 0x02,
                                               0x03, 0x01, 0x01, 0x04, 0xD2, 0xCE, 0x00};

// The reading of kMeasurement as the files hold it.
std::string dataLine(int n) {
    return records::testing::dataLine(n, "-2.00", "2.00");
}
std::string recordLine(int n) {
    return records::testing::recordLine(n, "-2.00", "2.00");
}

// Fixture for whole runs of the window against real files. SetUp only prepares the drive folders
// and the clock; each test calls start() itself, so it can place files on the drives or change the
// logging rules before the window and its record files come up.
class RecordFilesInWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(cDrive());
        fs::create_directories(fDrive());
        roots.map('C', cDrive());
        roots.map('F', fDrive());
        // The fixed start time shows up in the names of the files a run leaves behind, such as
        // "2024-3-7 14.05".
        clock.setNow({2024, 3, 7, 14, 5, 0});
    }
    /// The window is built with the record files joined and shown; the port opened, hex output.
    void start() {
        // The binding is built on the form, so the form has to exist first. The end-program and
        // message handlers are replaced before any click, so a test counts endings and collects
        // messages.
        form = std::make_unique<CalibrationForm>(port, clock);
        binding = std::make_unique<RecordFilesBinding>(*form, roots, clock);
        form->setEndProgram([this] { ++programEnds; });
        form->setMessagePresenter([this](const Text& m) { boxes.push_back(m); });
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        click("Command1");
        click("Hexx");
    }

    fs::path cDrive() const { return dir.path() / "C"; }
    fs::path fDrive() const { return dir.path() / "F"; }
    void click(const char* name) { QTest::mouseClick(form->controlWidget(name), Qt::LeftButton); }
    // The fake clock moves only when told, so the quiet time after the bytes is passed by hand,
    // and wakeNow() has the form act on the new time without a real wait.
    void receive(const std::vector<std::uint8_t>& bytes) {
        port.pushInput(bytes);
        clock.advance(form->console().quietWindow());
        form->wakeNow();
    }
    std::string label22() const { return form->controlAs<QLabel>("Label22")->text().toStdString(); }
    std::string toolTip22() const {
        return form->controlAs<QLabel>("Label22")->toolTip().toStdString();
    }
    /// Lets the window run its events until `done`; false after a generous deadline.
    bool runUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

    // Members are destroyed in reverse order: the binding goes before the form it was built on,
    // the form before the port and clock it was given, and the temporary folder last, after
    // everything that works in it.
    TempDir dir;
    records::MappedDriveRoots roots;
    serial::FakeSerialPort port;
    serial::FakeClock clock;
    std::unique_ptr<CalibrationForm> form;
    std::unique_ptr<RecordFilesBinding> binding;
    int programEnds = 0;
    std::vector<Text> boxes;
};

TEST_F(RecordFilesInWindow, StartUpKeepsALeftOverLogWithOneMessageBoxAndEveryReadingAppends) {
    // A data log left over from a run that never reached its end.
    std::ofstream(cDrive() / kDataLogFile, std::ios::binary) << "old line\r\n";
    start();
    ASSERT_TRUE(runUntil([&] { return !boxes.empty(); }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(toUtf8(boxes[0]).find("倾角数据记录 未结束 "), std::string::npos);
    // The new log is already there and empty before the first reading; the old line is not in it.
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), "");
    receive(kMeasurement);
    receive(kMeasurement);
    receive(kMeasurement);
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1) + dataLine(2) + dataLine(3));
    EXPECT_EQ(label22(), "");
    // Runs the event loop once more, so that a second message still queued would be counted by the
    // next check.
    QTest::qWait(1);
    EXPECT_EQ(boxes.size(), 1u) << "the operator is told once";
}

// What a station engineer sees with QT_LOGGING_RULES='tiltcal.records.debug=true': a line in that
// category for each file step, with its path and outcome; nothing while the rule is off.
std::vector<std::string> g_recordsLog;
// Qt takes a plain function as message handler, which cannot capture anything, so the lines go to
// a global. Other categories are dropped because the test compares the whole list.
void keepRecordsLine(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (context.category != nullptr && std::string(context.category) == "tiltcal.records") {
        g_recordsLog.push_back(message.toStdString());
    }
}

TEST_F(RecordFilesInWindow, TheRecordsCategorySwitchedOnShowsEachFileStep) {
    // The global outlives a test, so lines from an earlier run in the same process are cleared
    // first.
    g_recordsLog.clear();
    const QtMessageHandler before = qInstallMessageHandler(keepRecordsLine);
    // The rule is set before start(), as creating the empty log is the first step expected in the
    // list.
    QLoggingCategory::setFilterRules(QStringLiteral("tiltcal.records.debug=true"));
    start();
    receive(kMeasurement);
    QLoggingCategory::setFilterRules(QStringLiteral("tiltcal.records.debug=false"));
    receive(kMeasurement);
    qInstallMessageHandler(before);
    QLoggingCategory::setFilterRules({});

    const std::string log = (cDrive() / kDataLogFile).u8string();
    const std::vector<std::string> expected = {
        "create empty " + log + ": ok",
        "append " + log + ": ok, " + std::to_string(dataLine(1).size()) + " bytes",
    };
    EXPECT_EQ(g_recordsLog, expected);
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1) + dataLine(2));
}

TEST_F(RecordFilesInWindow, EndButtonRunKeepsLogAndClosesTheRecordBlockWithABlankLine) {
    start();
    receive(kSerial1234);  // a parameter read answered: serial 1234 known from now on
    // Command2 asks for one factory record line; the next reading takes the request and clears it,
    // so the second measurement goes to the data log alone.
    click("Command2");
    receive(kMeasurement);
    receive(kMeasurement);  // request served already: no second record line
    click("WJ_baocun");
    click("jieshu");

    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + "1234\r\n" + recordLine(1) + "\r\n");
    EXPECT_FALSE(fs::exists(cDrive() / kDataLogFile));
    const fs::path saved = cDrive() / fs::u8path("倾角数据记录 2024-3-7 14.05.txt");
    ASSERT_TRUE(fs::exists(saved));
    // The parameter reply is logged as well, so there are three lines. Its X is 0x0101 = 257,
    // shown as 2.57, and its Y 0x04D2 = 1234, shown as 12.34: nine characters together, as many as
    // -2.00 and 2.00, so the sizes agree though the texts differ.
    EXPECT_EQ(fs::file_size(saved), 3 * dataLine(1).size());
    // The window's own close no longer runs the close path.
    form->close();
    EXPECT_EQ(fs::file_size(fDrive() / kFactoryRecordFile),
              (kSerialLabel + "1234\r\n" + recordLine(1) + "\r\n").size());
}

// What the joins from outside hear, in the order it happened: the port opened with its
// settings (again when a rate picked while it is open changes them), each record line with its
// entry before its reading's observers, the run end's start and its end.
TEST_F(RecordFilesInWindow, TheJoinsHearWhatHappenedInOrder) {
    form = std::make_unique<CalibrationForm>(port, clock);
    binding = std::make_unique<RecordFilesBinding>(*form, roots, clock);
    form->setEndProgram([this] { ++programEnds; });
    std::vector<std::string> heard;
    ConsoleHooks& hooks = form->console().hooks;
    const Subscription opened = hooks.portOpened.add([&](const PortSetup& p) {
        heard.push_back("port " + std::to_string(p.number) + " " + toUtf8(p.settings.text()));
    });
    const Subscription line = binding->lineRecorded.add([&](const RecordedLine& l) {
        heard.push_back(
            "line " + std::to_string(l.entry.facts.lineNo) +
            (l.entry.writesHeader ? " with header " + toUtf8(l.entry.headerText) : std::string()) +
            " raw " + std::to_string(l.reading.frame.rawX));
    });
    const Subscription taken =
        hooks.readingTaken.add([&](const Reading&) { heard.push_back("reading"); });
    const Subscription begins = binding->runEndBegins.add(
        [&](bool endButton) { heard.push_back(endButton ? "end begins" : "close begins"); });
    const Subscription ended = binding->runEnded.add([&](const RunState& state, bool endButton) {
        heard.push_back(std::string(endButton ? "ended" : "closed") + " after " +
                        std::to_string(state.records.dataLog.logCounter - 1) + " log lines");
    });
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    click("Command1");
    click("Hexx");
    form->console().ratePicked(U"19200");
    form->console().ratePicked(U"19200");  // nothing changed: nothing told
    click("Command2");
    receive(kMeasurement);
    receive(kMeasurement);
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));

    const std::vector<std::string> expected = {
        "port 1 9600,N,8,1",
        "port 1 19200,N,8,1",
        "line 1 with header 序列号：无 raw " + std::to_string(0x1234),
        "reading",
        "reading",
        "end begins",
        "ended after 2 log lines",
    };
    EXPECT_EQ(heard, expected);
}

TEST_F(RecordFilesInWindow, ClosingTheWindowDeletesTheLogAndWritesNoBlankLine) {
    start();
    click("Command2");
    receive(kMeasurement);
    form->close();
    // The close finishes through the event loop, so the files are looked at only once the window
    // is hidden.
    ASSERT_TRUE(runUntil([&] { return !form->isVisible(); }));
    EXPECT_EQ(programEnds, 0);
    EXPECT_FALSE(fs::exists(cDrive() / kDataLogFile));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + kNone + "\r\n" + recordLine(1));
}

TEST_F(RecordFilesInWindow, MissingFDriveIsShownWhileTheLineWaitsAndTheReadingIsStillLogged) {
    start();
    roots.unmap('F');
    click("Command2");
    receive(kMeasurement);
    // The request is cleared when the reading's line is queued, not when it reaches the drive;
    // otherwise the next reading would ask for a second line.
    EXPECT_FALSE(form->console().runState().records.factoryRecord.recordRequested)
        << "this reading's line waits to be written";
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1));
    ASSERT_TRUE(runUntil([&] { return label22() == "F盘不存在"; }));
    EXPECT_NE(toolTip22().find("F盘"), std::string::npos);
    EXPECT_NE(toolTip22().find("1行记录在等待"), std::string::npos);

    roots.map('F', fDrive());
    // The message clears once the waiting line has landed, which makes it the signal that the file
    // can be read.
    ASSERT_TRUE(runUntil([&] { return label22().empty(); }));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + kNone + "\r\n" + recordLine(1));
    receive(kMeasurement);
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1) + dataLine(2));
}

TEST_F(RecordFilesInWindow, WhileAnotherStationHoldsTheRecordReadingsGoOnAndLinesLandInOrder) {
    start();
    std::ofstream(fDrive() / kFactoryRecordFile, std::ios::binary) << "";
    auto other = std::make_unique<OtherLock>(fDrive() / kFactoryRecordFile, false);
    for (int i = 0; i < 3; ++i) {
        click("Command2");
        receive(kMeasurement);
    }
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1) + dataLine(2) + dataLine(3));
    ASSERT_TRUE(runUntil([&] { return label22() == "记录文件被占用"; }));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile), "");

    other->release();
    ASSERT_TRUE(runUntil([&] { return label22().empty(); }));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + kNone + "\r\n" + recordLine(1) + recordLine(2) + recordLine(3));
}

#ifndef _WIN32
// The factory record a FIFO nobody reads: the write hangs in open(), as on a share that stopped
// answering. The label says so with the file and the lines waiting; the run end still ends.
TEST_F(RecordFilesInWindow, AWriteThatDoesNotComeBackIsToldAndTheRunEndStillEnds) {
    ASSERT_EQ(::mkfifo((fDrive() / kFactoryRecordFile).c_str(), 0666), 0);
    start();
    binding->files().setRunEndWait(std::chrono::milliseconds(200));
    for (int i = 0; i < 2; ++i) {
        click("Command2");
        receive(kMeasurement);
    }
    ASSERT_TRUE(runUntil([&] { return label22() == "F盘写入受阻"; })) << label22();
    EXPECT_NE(toolTip22().find((fDrive() / kFactoryRecordFile).u8string()), std::string::npos)
        << toolTip22();
    EXPECT_NE(toolTip22().find("2行记录在等待"), std::string::npos) << toolTip22();
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
    ASSERT_EQ(boxes.size(), 1u) << "the put-aside lines are told";
    // The share answers: the hung writer's line arrives, and it ends with the test.
    const int fd = ::open((fDrive() / kFactoryRecordFile).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string arrived;
    EXPECT_TRUE(runUntil([&] {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            arrived.append(buffer, static_cast<std::size_t>(n));
        }
        return n == 0 && !arrived.empty();  // written, and the writer's end closed
    }));
    ::close(fd);
}
#endif

#ifndef _WIN32
// The data log replaced by a FIFO nobody reads while readings stream: C: does not answer. The
// window's thread goes on (its events run, the readings are shown, a record click is acted on),
// the label says so with the data log's path and the readings waiting, and once C: answers the
// lines arrive in order.
TEST_F(RecordFilesInWindow, ACDriveThatDoesNotAnswerHoldsNotTheWindowAndItsLinesLandInOrder) {
    start();
    receive(kMeasurement);
    ASSERT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1));
    fs::remove(cDrive() / kDataLogFile);
    ASSERT_EQ(::mkfifo((cDrive() / kDataLogFile).c_str(), 0666), 0);
    for (int i = 0; i < 3; ++i) {
        receive(kMeasurement);
    }
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(1);
    ASSERT_TRUE(runUntil([&] { return label22() == "C盘写入受阻" && ticks >= 3; })) << label22();
    EXPECT_NE(toolTip22().find((cDrive() / kDataLogFile).u8string()), std::string::npos)
        << toolTip22();
    EXPECT_NE(toolTip22().find("3个读数在等待"), std::string::npos) << toolTip22();
    // A click while C: still hangs is acted on: the reading after it is recorded, its line
    // lands in F:, and that reading waits for C: with the others.
    click("Command2");
    receive(kMeasurement);
    EXPECT_TRUE(runUntil([&] {
        return readBytes(fDrive() / kFactoryRecordFile) ==
               kSerialLabel + kNone + "\r\n" + recordLine(1);
    })) << readBytes(fDrive() / kFactoryRecordFile);
    EXPECT_TRUE(runUntil([&] { return toolTip22().find("4个读数在等待") != std::string::npos; }))
        << toolTip22();

    // C: answers: the four lines arrive in order, numbered on from the first, and the cue goes.
    const int fd = ::open((cDrive() / kDataLogFile).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string arrived;
    const std::string expected = dataLine(2) + dataLine(3) + dataLine(4) + dataLine(5);
    EXPECT_TRUE(runUntil([&] {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            arrived.append(buffer, static_cast<std::size_t>(n));
        }
        return arrived.size() >= expected.size() && label22().empty();
    })) << label22();
    ::close(fd);
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(form->console().runState().records.dataLog.logCounter, 6);
}

// The run end with C: hung: bounded as with F: hung; the message box says what the data log
// lacks, the data log is saved with what it has, and the line C: held arrives once, late.
TEST_F(RecordFilesInWindow, TheRunEndWithAHungCDriveEndsAndSaysWhatTheDataLogLacks) {
    start();
    binding->files().setRunEndWait(std::chrono::milliseconds(200));
    receive(kMeasurement);
    fs::remove(cDrive() / kDataLogFile);
    ASSERT_EQ(::mkfifo((cDrive() / kDataLogFile).c_str(), 0666), 0);
    receive(kMeasurement);
    receive(kMeasurement);
    click("WJ_baocun");
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; })) << "the run end hung with C:";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(toUtf8(boxes[0]).find("2个读数没能写进数据记录"), std::string::npos)
        << toUtf8(boxes[0]);
    const fs::path saved = cDrive() / fs::u8path("倾角数据记录 2024-3-7 14.05.txt");
    ASSERT_TRUE(fs::exists(saved));
    // C: answers: the line it held arrives, once; the one behind it was dropped at the end.
    const int fd = ::open(saved.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string arrived;
    EXPECT_TRUE(runUntil([&] {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            arrived.append(buffer, static_cast<std::size_t>(n));
        }
        return n == 0 && !arrived.empty();  // written, and the writer's end closed
    }));
    ::close(fd);
    EXPECT_EQ(arrived, dataLine(2));
}
#endif

TEST_F(RecordFilesInWindow, LinesStillLockedAtTheEndGoToAFileInCNamedInAMessageBox) {
    start();
    // The binding exists only after start(). The lock is held for the whole test, so the run can
    // end only by this wait running out; a short one keeps the test quick.
    binding->files().setRunEndWait(std::chrono::milliseconds(200));
    std::ofstream(fDrive() / kFactoryRecordFile, std::ios::binary) << "";
    OtherLock other(fDrive() / kFactoryRecordFile, false);
    click("Command2");
    receive(kMeasurement);
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
    ASSERT_EQ(boxes.size(), 1u);
    const fs::path aside = cDrive() / fs::u8path("出厂记录未写入 2024-3-7 14.05.00.txt");
    EXPECT_NE(toUtf8(boxes[0]).find(aside.u8string()), std::string::npos);
    EXPECT_EQ(readBytes(aside), kSerialLabel + kNone + "\r\n" + recordLine(1));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile), "");
}

TEST_F(RecordFilesInWindow, DataLogThatCannotBeSavedIsToldInAMessageBoxBeforeTheEnd) {
    start();
    receive(kMeasurement);
    click("WJ_baocun");
    // The drive goes away after saving was asked for, so the save at the end fails. The run must
    // still end, with the one message.
    roots.unmap('C');
    click("jieshu");
    ASSERT_TRUE(runUntil([&] { return programEnds == 1; }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(toUtf8(boxes[0]).find("数据记录"), std::string::npos);
}

TEST_F(RecordFilesInWindow, WhileTheRunEndWaitsTheWindowSaysSoIgnoresClicksAndPutsOffItsClose) {
    start();
    // Longer than the 20 seconds runUntil allows, so the window cannot pass the test by giving up:
    // it has to close because the lines landed.
    binding->files().setRunEndWait(std::chrono::seconds(60));
    roots.unmap('F');
    // Two requests with F missing leave two lines waiting, the count the title must show.
    for (int i = 0; i < 2; ++i) {
        click("Command2");
        receive(kMeasurement);
    }
    form->close();  // the operator closes the window: it waits for the two lines
    ASSERT_TRUE(runUntil([&] { return form->windowTitle().contains("正在写入出厂记录，还有2行"); }))
        << form->windowTitle().toStdString();
    EXPECT_TRUE(form->isVisible());
    // Each of these would leave a trace if it got through: keepDataLog set, recordRequested set,
    // or programEnds raised by the end button.
    click("WJ_baocun");
    click("Command2");
    click("jieshu");
    form->close();
    EXPECT_FALSE(form->console().runState().records.dataLog.keepDataLog) << "a click went through";
    EXPECT_FALSE(form->console().runState().records.factoryRecord.recordRequested);
    EXPECT_TRUE(form->isVisible());

    roots.map('F', fDrive());  // the share is back: the lines land and the window closes
    ASSERT_TRUE(runUntil([&] { return !form->isVisible(); }));
    EXPECT_EQ(programEnds, 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + kNone + "\r\n" + recordLine(1) + recordLine(2));
    EXPECT_FALSE(fs::exists(cDrive() / kDataLogFile)) << "not saved: deleted";
}

// Once the run end has begun (the End button or the window's close), what the line still brings
// is no reading of the run: while the run end waits for a record line, a reading reaches neither
// the display, nor the data log, nor an observer.
class RunEndBegun : public RecordFilesInWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(RunEndBegun, NoReadingIsTakenWhileTheRunEndWaits) {
    const bool endButton = GetParam();
    start();
    int observed = 0;
    const Subscription counted =
        form->console().hooks.readingTaken.add([&](const Reading&) { ++observed; });
    binding->files().setRunEndWait(std::chrono::seconds(60));
    roots.unmap('F');
    click("Command2");
    receive(kMeasurement);
    click("WJ_baocun");  // the data log is kept at the end
    const QString shown = form->controlAs<QLabel>("Label1")->text();
    if (endButton) {
        click("jieshu");
    } else {
        form->close();
    }
    ASSERT_TRUE(form->runEndWaiting());
    receive(kMeasurement);
    receive(kSerial1234);
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(form->controlAs<QLabel>("Label1")->text(), shown);

    roots.map('F', fDrive());  // the line lands and the run ends
    ASSERT_TRUE(runUntil([&] { return endButton ? programEnds == 1 : !form->isVisible(); }));
    EXPECT_EQ(readBytes(cDrive() / fs::u8path("倾角数据记录 2024-3-7 14.05.txt")), dataLine(1));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + kNone + "\r\n" + recordLine(1) + (endButton ? "\r\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(RecordFilesInWindow, RunEndBegun, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "EndButton" : "WindowClosed";
                         });

// What the window's thread does while the console is idle, over one second of its event loop:
// the timer events delivered there (other than the one that ends the second) and its wake-ups.
struct IdleSecond {
    int timerEvents = 0;
    int wakeUps = 0;
    std::string timers;
};

class TimerEventCounter : public QObject {
  public:
    explicit TimerEventCounter(const QObject* own) : own_(own) {}
    int count = 0;
    std::string receivers;  // whose timers they were

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer && watched != own_) {
            ++count;
            receivers += std::string(watched->metaObject()->className()) + " " +
                         watched->objectName().toStdString() + "; ";
        }
        return false;
    }

  private:
    const QObject* own_;
};

IdleSecond idleSecond() {
    QEventLoop loop;
    QTimer second;
    second.setSingleShot(true);
    QObject::connect(&second, &QTimer::timeout, &loop, &QEventLoop::quit);
    TimerEventCounter timers(&second);
    qApp->installEventFilter(&timers);
    IdleSecond idle;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
#ifdef _WIN32
    // Windows' dispatcher says awake each time processEvents begins as well as when its wait
    // for a message ends; only the latter is a wake-up (an awake after an aboutToBlock).
    bool blocked = false;
    const QMetaObject::Connection block = QObject::connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { blocked = true; });
    const QMetaObject::Connection awake =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] {
            idle.wakeUps += blocked ? 1 : 0;
            blocked = false;
        });
#else
    const QMetaObject::Connection awake =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++idle.wakeUps; });
#endif
    second.start(1000);
    loop.exec();
    QObject::disconnect(awake);
#ifdef _WIN32
    QObject::disconnect(block);
#endif
    qApp->removeEventFilter(&timers);
    idle.timerEvents = timers.count;
    idle.timers = timers.receivers;
    --idle.wakeUps;  // the one that ends the second
    return idle;
}

// The console idle after the start-up's message box (the real box, dismissed with Return) as
// idle as without one, and the keyboard still picks a rate in the rate list after it.
class AfterAMessageBox : public RecordFilesInWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(AfterAMessageBox, TheIdleConsoleSleepsAndTheKeyboardPicksARate) {
    const bool box = GetParam();
    if (box) {
        std::ofstream(cDrive() / kDataLogFile, std::ios::binary) << "old line\r\n";
    }
    form = std::make_unique<CalibrationForm>(port, clock);
    binding = std::make_unique<RecordFilesBinding>(*form, roots, clock);
    form->setEndProgram([this] { ++programEnds; });
    int dismissed = 0;
    QTimer dismiss;  // the operator's Return on the box, once it is up
    QObject::connect(&dismiss, &QTimer::timeout, [&] {
        if (QWidget* shown = QApplication::activeModalWidget()) {
            QTest::keyClick(shown, Qt::Key_Return);
            ++dismissed;
        }
    });
    dismiss.start(10);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    if (box) {
        ASSERT_TRUE(runUntil([&] { return dismissed == 1; }));
    }
    dismiss.stop();
    ASSERT_EQ(QApplication::activeModalWidget(), nullptr);
    click("Command1");
    click("Hexx");
    // What the clicks asked for is painted (on the fake clock a held paint waits for its timer).
    ASSERT_TRUE(runUntil([&] { return !form->paintTimer().isActive(); }));
    ASSERT_FALSE(form->wakeTimer().isActive());
    // Qt's pixmap cache trims itself some seconds after the last paint, with a timer of its own.
    QPixmapCache::clear();

    const IdleSecond idle = idleSecond();
    EXPECT_EQ(idle.timerEvents, 0) << idle.timers;
    EXPECT_EQ(idle.wakeUps, 0) << idle.timers;

    auto* address = form->controlAs<QLineEdit>("Text2");
    address->setFocus();
    QTest::keyClicks(address, "5");
    auto* rates = form->controlAs<QComboBox>("Combo1");
    rates->setFocus();
    QTest::keyClick(rates, Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(runUntil([&] { return rates->view()->isVisible(); }));
    QTest::keyClick(rates->view(), Qt::Key_Down);
    QTest::keyClick(rates->view(), Qt::Key_Return);
    EXPECT_TRUE(runUntil([&] { return port.settings().baud == 19200; }))
        << toUtf8(port.settings().text());
    EXPECT_FALSE(rates->view()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(RecordFilesInWindow, AfterAMessageBox, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "KeptLogBox" : "NoBox";
                         });

}  // namespace
}  // namespace tiltcal::console
