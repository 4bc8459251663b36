// The record files joined to the window: real files in temporary drive roots, the in-memory
// port and clock, the window offscreen.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "../records/support.h"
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
using records::testing::readBytes;
using records::testing::TempDir;

// X -2.00, Y 2.00, check correct.
const std::vector<std::uint8_t> kMeasurement = {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x12, 0x34, 0x01,
                                                0x2C, 0xFF, 0x38, 0x00, 0xC8, 0x0A, 0x00};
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

class RecordFilesInWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(cDrive());
        fs::create_directories(fDrive());
        roots.map('C', cDrive());
        roots.map('F', fDrive());
        // A data log left over from a run that never reached its end.
        std::ofstream(cDrive() / kDataLogFile, std::ios::binary) << "old line\r\n";
        clock.setNow({2024, 3, 7, 14, 5, 0});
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
    void receive(const std::vector<std::uint8_t>& bytes) {
        port.pushInput(bytes);
        clock.advance(form->console().pollPeriod());
        form->wakeNow();
    }
    std::string label22() const { return form->controlAs<QLabel>("Label22")->text().toStdString(); }

    TempDir dir;
    records::MappedDriveRoots roots;
    serial::FakeSerialPort port;
    serial::FakeClock clock;
    std::unique_ptr<CalibrationForm> form;
    std::unique_ptr<RecordFilesBinding> binding;
    int programEnds = 0;
    std::vector<Text> boxes;
};

TEST_F(RecordFilesInWindow, StartUpEmptiesTheDataLogAndEveryReadingAppendsALine) {
    receive(kMeasurement);
    receive(kMeasurement);
    receive(kMeasurement);
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1) + dataLine(2) + dataLine(3));
    EXPECT_EQ(label22(), "");
}

TEST_F(RecordFilesInWindow, EndButtonRunKeepsLogAndClosesTheRecordBlockWithABlankLine) {
    receive(kSerial1234);  // a parameter read answered: serial 1234 known from now on
    click("Command2");
    receive(kMeasurement);
    receive(kMeasurement);  // request served already: no second record line
    click("WJ_baocun");
    click("jieshu");

    EXPECT_EQ(programEnds, 1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + "1234\r\n" + recordLine(1) + "\r\n");
    EXPECT_FALSE(fs::exists(cDrive() / kDataLogFile));
    const fs::path saved = cDrive() / fs::u8path("倾角数据记录 2024-3-7 14.05.txt");
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(fs::file_size(saved), 3 * dataLine(1).size());
    // The window's own close no longer runs the close path.
    form->close();
    EXPECT_EQ(fs::file_size(fDrive() / kFactoryRecordFile),
              (kSerialLabel + "1234\r\n" + recordLine(1) + "\r\n").size());
}

TEST_F(RecordFilesInWindow, ClosingTheWindowDeletesTheLogAndWritesNoBlankLine) {
    click("Command2");
    receive(kMeasurement);
    form->close();
    EXPECT_EQ(programEnds, 0);
    EXPECT_FALSE(fs::exists(cDrive() / kDataLogFile));
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + kNone + "\r\n" + recordLine(1));
}

TEST_F(RecordFilesInWindow, MissingFDriveIsShownTheRequestWaitsAndTheReadingIsStillLogged) {
    roots.unmap('F');
    click("Command2");
    receive(kMeasurement);
    EXPECT_EQ(label22(), "F盘不存在");
    EXPECT_NE(form->controlAs<QLabel>("Label22")->toolTip().toStdString().find("F盘"),
              std::string::npos);
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1));
    EXPECT_TRUE(form->console().runState().records.factoryRecord.recordRequested);

    roots.map('F', fDrive());
    receive(kMeasurement);
    EXPECT_EQ(label22(), "");
    EXPECT_EQ(readBytes(fDrive() / kFactoryRecordFile),
              kSerialLabel + kNone + "\r\n" + recordLine(1));
    EXPECT_EQ(readBytes(cDrive() / kDataLogFile), dataLine(1) + dataLine(2));
}

TEST_F(RecordFilesInWindow, DataLogThatCannotBeSavedIsToldInAMessageBoxBeforeTheEnd) {
    receive(kMeasurement);
    click("WJ_baocun");
    roots.unmap('C');
    click("jieshu");
    EXPECT_EQ(programEnds, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(toUtf8(boxes[0]).find("数据记录"), std::string::npos);
}

}  // namespace
}  // namespace tiltcal::console
