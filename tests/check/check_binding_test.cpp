// SPDX-License-Identifier: MIT
// The check joined to the console window over the in-memory port, with the real record files in
// temporary drive roots: each record line judged as it is taken, the window and the tool tip,
// the files the same bytes with a plan as without, and the run's certificate read back with
// pdftotext.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QTableWidget>
#include <QTest>
#include <iterator>
#include <memory>
#include <sstream>

#include "../records/support.h"
#include "../support/replies.h"
#include "check/binding.h"
#include "check/certificate_pdf.h"
#include "check/check_window.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "serial/fakes.h"

namespace tiltcal::check {
namespace {

namespace fs = std::filesystem;
using records::testing::kDataLogFile;
using records::testing::kFactoryRecordFile;
using records::testing::readBytes;
using records::testing::TempDir;

// A fixture runs the console form on a fake port and a fake clock, with the record binding and the
// check joined to it. The tests drive it as an operator would: start() builds everything and
// clicks the form ready, receive() delivers one reply, recordAt() adds one record line. Results
// come from the check's run, its window, the form's Label22 and the files under the two drive
// folders. Window texts and files follow through the event loop, so the helpers that read them
// wait with a time limit, while the run itself is read at once.
const char kPlan[] =
    "[check]\nname=出厂检验\nversion=1\n"
    "points=0,0; 10,0; -10,0; 0,10; 0,-10\ntolerance=0.05\n";
// The points of kPlan in whole hundredths of a degree, so 10 there is 1000 here. The tests record
// them by position and a run takes its points in sequence, so both lists must change together and
// keep the same order.
const std::vector<CheckPoint> kPoints = {{0, 0}, {1000, 0}, {-1000, 0}, {0, 1000}, {0, -1000}};

// The angles are hundredths of a degree and must fit 16 bits signed. The other arguments stay
// fixed, so two replies differ in their angles alone.
std::vector<std::uint8_t> at(int x, int y) {
    return tiltcal::testing::measurementReply(2, 0x1234, 300, static_cast<std::int16_t>(x),
                                              static_cast<std::int16_t>(y));
}

/// What a program says on its standard output; empty when it cannot be run. Killed and reaped
/// however it ends.
std::string outputOf(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // False also when the program is not installed; the empty result then fails the caller's own
    // check on the text.
    if (!p.waitForStarted(10000)) {
        return {};
    }
    if (!p.waitForFinished(30000)) {
        // kill() does not wait for the end, so the wait without a limit follows it; p must not be
        // destroyed while the process still runs.
        p.kill();
        p.waitForFinished(-1);
        return {};
    }
    // The exit code is not looked at: a program that fails gives whatever it had printed by then.
    return p.readAllStandardOutput().toStdString();
}

// Holds one station: drive folders, port, clock, form and the two bindings. A test calls start()
// first, because the form and the bindings are null until then.
class CheckOnConsole : public ::testing::Test {
  protected:
    // One test calls this again for a second run. Folders that exist already are no error, and the
    // clock goes back to the same moment, so both runs begin at equal times.
    void SetUp() override {
        fs::create_directories(cDrive());
        fs::create_directories(fDrive());
        roots.map('C', cDrive());
        roots.map('F', fDrive());
        clock.setNow({2024, 3, 7, 14, 5, 0});
    }
    // The reverse of the building order in start(): the check was given the form and the record
    // binding, and that binding the form. Calling it twice does no harm, since resetting an empty
    // pointer does nothing.
    void TearDown() override {
        check.reset();
        records.reset();
        form.reset();
    }
    /// The console with its record files and the check over `settings` (the [check] group).
    void start(const std::string& settings) {
        const fs::path ini = dir.path() / "tiltcal.ini";
        // The stream is a temporary that closes at the end of this statement, so the whole text is
        // on disk before QSettings opens the file.
        std::ofstream(ini, std::ios::binary) << settings;
        settingsFile =
            std::make_unique<QSettings>(QString::fromStdString(ini.string()), QSettings::IniFormat);
        form = std::make_unique<console::CalibrationForm>(port, clock);
        records = std::make_unique<console::RecordFilesBinding>(*form, roots, clock);
        check = std::make_unique<CheckBinding>(*form, *records, roots, *settingsFile, "三号工位");
        // Ending the program is counted instead of done, so the test process lives on and can look
        // at what was written.
        form->setEndProgram([this] { ++programEnds; });
        form->setMessagePresenter([](const Text&) {});
        form->show();
        // A failed assertion returns from start() alone; the test body that called it still goes
        // on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        click("Command1");
        click("Hexx");
    }
    fs::path cDrive() const { return dir.path() / "C"; }
    fs::path fDrive() const { return dir.path() / "F"; }
    void click(const char* name) { QTest::mouseClick(form->controlWidget(name), Qt::LeftButton); }
    // The fake clock moves by the form's own quiet window before the form is woken, so the pushed
    // bytes stand as a finished reply without any real waiting. Advancing after the wake would
    // leave the form looking at the old time.
    void receive(const std::vector<std::uint8_t>& bytes) {
        port.pushInput(bytes);
        clock.advance(form->console().quietWindow());
        form->wakeNow();
    }
    /// The table set to `x`, `y`: a few readings, then 记录文件 and the reading it records.
    void recordAt(int x, int y) {
        // Settling is judged on the last ten readings, so ten at the new angle push out those of
        // the point before.
        for (int i = 0; i < 10; ++i) {
            receive(at(x, y));
        }
        // The click comes first: the reply after it is the one recorded, which makes one record
        // line for a call.
        click("Command2");
        receive(at(x, y));
    }
    std::string toolTip22() const {
        return form->controlAs<QLabel>("Label22")->toolTip().toStdString();
    }
    /// The message label's tool tip once it holds `part` (it catches up within a frame or so).
    std::string toolTipWith(const std::string& part) const {
        (void)QTest::qWaitFor([&] { return toolTip22().find(part) != std::string::npos; }, 5000);
        // Read again after the wait, found or not, so a failed test prints the text that was
        // really there.
        return toolTip22();
    }
    std::string label22() const { return form->controlAs<QLabel>("Label22")->text().toStdString(); }
    // Needs the check's window to be open already and a label of that name in it; both pointers
    // are used unchecked.
    std::string windowText(const char* name) {
        return check->window()->findChild<QLabel*>(name)->text().toStdString();
    }
    /// The window shows `expected` in its label `name` (it catches up within a frame or so).
    std::string windowShows(const char* name, const std::string& expected) {
        (void)QTest::qWaitFor([&] { return windowText(name) == expected; }, 5000);
        return windowText(name);
    }
    /// The files of the run: the data log in C: and the factory record in F:.
    std::pair<std::string, std::string> filesWhenWritten(std::size_t recordLines) {
        // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that
        // gives a value. The files are read after the queue of record lines has emptied; earlier
        // they could be short.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return records->files().recordLinesWaiting() == 0; }, 20000));
        (void)recordLines;
        return {readBytes(cDrive() / kDataLogFile), readBytes(fDrive() / kFactoryRecordFile)};
    }

    // Declared first and so destroyed last: the folder outlives the settings object and the
    // bindings that use files in it.
    TempDir dir;
    records::MappedDriveRoots roots;
    serial::FakeSerialPort port;
    serial::FakeClock clock;
    std::unique_ptr<QSettings> settingsFile;
    std::unique_ptr<console::CalibrationForm> form;
    std::unique_ptr<console::RecordFilesBinding> records;
    std::unique_ptr<CheckBinding> check;
    int programEnds = 0;
};

TEST_F(CheckOnConsole, EachRecordLineIsJudgedAsItIsTakenAndTheWindowFollows) {
    start(kPlan);
    ASSERT_TRUE(check->run());
    // The window is looked up only after this; windowShows() would otherwise have nothing to
    // search.
    check->openAction().trigger();  // F4, the context menu
    ASSERT_NE(check->window(), nullptr);
    EXPECT_TRUE(form->actions().contains(&check->openAction()));
    EXPECT_EQ(windowShows("nextPoint", "下一点 X 0.00° Y 0.00°"), "下一点 X 0.00° Y 0.00°");
    EXPECT_EQ(windowShows("verdict", "未完成"), "未完成");

    // No click on Command2 precedes this reply, so it adds no record line; the one further down
    // does.
    receive(tiltcal::testing::parameterReply(2, 2024, 3, 7, 3, 9, 4321));
    recordAt(0, 0);
    EXPECT_EQ(windowShows("nextPoint", "下一点 X 10.00° Y 0.00°"), "下一点 X 10.00° Y 0.00°");
    click("Command2");
    receive(tiltcal::testing::parameterReply(2, 2024, 3, 7, 3, 9, 4321));  // recorded by mistake
    EXPECT_EQ(windowShows("nextPoint", "下一点 X 10.00° Y 0.00°"), "下一点 X 10.00° Y 0.00°")
        << "a parameter reply is no point";
    // Errors of 5, 5 and -5 hundredths in this and the next two points lie exactly on the
    // tolerance of 0.05°, which still passes.
    recordAt(1005, 0);
    recordAt(-1000, 5);
    recordAt(0, 995);
    EXPECT_EQ(windowShows("verdict", "未完成"), "未完成");
    EXPECT_NE(toolTipWith("检验 出厂检验 版本 1：未完成（已记录 4/5 点）")
                  .find("检验 出厂检验 版本 1：未完成（已记录 4/5 点）"),
              std::string::npos)
        << toolTip22();
    recordAt(0, -1000);
    EXPECT_EQ(windowShows("verdict", "合格"), "合格");
    EXPECT_EQ(windowShows("nextPoint", "全部点已记录"), "全部点已记录");
    EXPECT_NE(toolTipWith("合格（已记录 5/5 点）").find("合格（已记录 5/5 点）"), std::string::npos)
        << toolTip22();
    recordAt(2000, 2000);  // past the plan

    const auto& lines = check->run()->lines();
    // Five points, the parameter reply at index 1 and the reading past the plan at index 6. The
    // point at 1005 is therefore index 2, not 1.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1].kind, LineKind::ParameterReply);
    EXPECT_EQ(lines[6].kind, LineKind::NotInPlan);
    EXPECT_TRUE(lines[2].settling.settled);
    auto* table = check->window()->findChild<QTableWidget*>("points");
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 7; }, 5000));
    // Fatal, since item() gives null for a row that is not there and the lines below use it
    // directly.
    ASSERT_EQ(table->rowCount(), 7);
    EXPECT_EQ(table->item(2, 5)->text().toStdString(), "✓ 合格");
    EXPECT_EQ(table->item(6, 5)->text().toStdString(), "不在检验计划中");
    // Rows follow the record lines, so row 2 is 1005 against 1000, an error of 5 hundredths.
    EXPECT_EQ(table->item(2, 4)->text().toStdString(), "X 0.05°  Y 0.00°");
}

TEST_F(CheckOnConsole, OnePointOffFailsAndTheCertificateHoldsEveryPoint) {
    start(kPlan);
    receive(tiltcal::testing::parameterReply(2, 2024, 3, 7, 3, 9, 4321));
    recordAt(0, 0);
    // 1006 - 1000 = 6 hundredths against a tolerance of 5.
    recordAt(1006, 0);  // one hundredth over
    // Asked of the run itself with three points still open; the failure does not wait for the plan
    // to be finished.
    EXPECT_EQ(check->run()->verdict(), Verdict::Fail) << "at once";
    recordAt(-1000, 0);
    recordAt(0, 1000);
    recordAt(0, -1000);
    EXPECT_EQ(check->run()->verdict(), Verdict::Fail);
    EXPECT_NE(toolTipWith("不合格").find("不合格"), std::string::npos);

    click("jieshu");  // End
    ASSERT_TRUE(QTest::qWaitFor([&] { return programEnds > 0; }, 20000));
    // The certificate's path is asked for after the check reports idle, not merely after the
    // program's end was signalled.
    ASSERT_TRUE(check->waitIdle(std::chrono::seconds(30)));
    const fs::path pdf = check->certificateWritten();
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(pdf.parent_path(), cDrive() / fs::u8path(kCertificateFolder));
#ifdef _WIN32
    // Returns from the test here, so on Windows the checks on the path above still count and the
    // rest is reported as skipped.
    GTEST_SKIP() << "the certificate's text is read back with pdftotext, a Linux program";
#endif
    // The last argument sends the text to standard output, where outputOf() collects it; -layout
    // keeps texts that share a row of the page on one line.
    const std::string text = outputOf(
        QStringLiteral("pdftotext"),
        {QStringLiteral("-layout"), QString::fromStdString(pdf.u8string()), QStringLiteral("-")});
    ASSERT_FALSE(text.empty()) << "pdftotext (poppler-utils, scripts/setup)";
    // The sensor's figures come from the parameter reply above: 2024, 3, 7 is the production date,
    // 3 the software number, 9 the user code and 4321 the serial number. 10.06° and 0.06° are the
    // reading that failed and its error.
    for (const char* says :
         {"倾角传感器检验证书", "工位：三号工位", "序列号：4321", "生产日期：2024/3/7", "软件号：3",
          "用户代码：9", "检验计划：出厂检验", "允差：±0.05°", "判定规则：", "10.06°", "0.06°",
          "不合格", "结论：不合格", "出厂记录（原样）：", "序列号：4321"}) {
        EXPECT_NE(text.find(says), std::string::npos) << says << "\n" << text;
    }
    for (const CheckPoint& p : kPoints) {
        const std::string ref = hundredthsText(p.x) + "°";
        EXPECT_NE(text.find(ref), std::string::npos) << ref;
    }
    const std::string fonts =
        outputOf(QStringLiteral("pdffonts"), {QString::fromStdString(pdf.u8string())});
    // name, type..., then the columns emb sub uni and the object's number and generation.
    std::istringstream rows(fonts);
    std::string row;
    int embedded = 0;
    while (std::getline(rows, row)) {
        std::istringstream cells(row);
        std::vector<std::string> c{std::istream_iterator<std::string>(cells), {}};
        // Skips the heading and the dashed rule. The font type can itself hold blanks, so columns
        // are counted from the right: five from the end is the emb column, and six cells at least
        // keep that index in range.
        if (c.size() >= 6 && c[0] != "name" && c[0].find("---") != 0) {
            EXPECT_EQ(c[c.size() - 5], "yes") << "embedded: " << row;
            ++embedded;
        }
    }
    // Without this, an empty listing, as when pdffonts cannot be run, would pass with no font
    // examined.
    EXPECT_GE(embedded, 1) << fonts;
}

TEST_F(CheckOnConsole, TheFilesAreTheSameBytesWithAPlanAsWithout) {
    std::pair<std::string, std::string> files[2];
    for (int withPlan = 0; withPlan < 2; ++withPlan) {
        // Each pass is a station of its own, so the fixture is set up and torn down by hand inside
        // the loop, besides the framework's own calls.
        SetUp();
        start(withPlan ? kPlan : "");
        EXPECT_EQ(check->run() != nullptr, withPlan == 1);
        receive(tiltcal::testing::parameterReply(2, 2024, 3, 7, 3, 9, 4321));
        for (const CheckPoint& p : kPoints) {
            recordAt(p.x, p.y);
        }
        // Must come before the teardown and the removal of the folders below.
        files[withPlan] = filesWhenWritten(kPoints.size());
        TearDown();
        // The second pass must start from empty drives, or it would find the first pass's files
        // there.
        fs::remove_all(cDrive());
        fs::remove_all(fDrive());
    }
    // Two empty records would also compare equal.
    EXPECT_FALSE(files[0].second.empty());
    EXPECT_EQ(files[1].first, files[0].first) << "the data log";
    EXPECT_EQ(files[1].second, files[0].second) << "the factory record";
}

TEST_F(CheckOnConsole, APlanThatCannotBeReadIsSaidAndTheStationWorksWithout) {
    // The negative tolerance makes the whole plan refused, so there is no run at all, yet the
    // record below is still written.
    start("[check]\nname=出厂检验\npoints=0,0; 10,0\ntolerance=-0.05\n");
    EXPECT_EQ(check->run(), nullptr);
    receive(at(0, 0));
    EXPECT_EQ(label22(), "检验计划有误");
    EXPECT_NE(toolTip22().find("检验计划 [check] tolerance：允差不能为负"), std::string::npos)
        << toolTip22();
    recordAt(0, 0);
    EXPECT_FALSE(filesWhenWritten(1).second.empty());
    // The window opens without a run too, and its plan label then carries the message naming the
    // key.
    check->open();
    EXPECT_NE(windowText("plan").find("tolerance"), std::string::npos);
}

TEST_F(CheckOnConsole, ARunEndedBeforeTheLastPointIsIncomplete) {
    start(kPlan);
    for (int i = 0; i < 3; ++i) {
        recordAt(kPoints[static_cast<std::size_t>(i)].x, kPoints[static_cast<std::size_t>(i)].y);
    }
    EXPECT_EQ(check->run()->verdict(), Verdict::Incomplete);
    // Closing the form is the other way to end a run, besides the jieshu button; with three of
    // five points taken it still leads to a certificate.
    form->close();
    ASSERT_TRUE(check->waitIdle(std::chrono::seconds(30)));
    ASSERT_FALSE(check->certificateWritten().empty());
    EXPECT_NE(check->certificate().lines.size(), 0u);
}

}  // namespace
}  // namespace tiltcal::check
