// The reading display through the hex pipeline and the ASCII poller, and the stage order.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "../support/replies.h"
#include "console/reading_display.h"
#include "form_fixture.h"

namespace tiltcal::console::testing {
namespace {

// X -2.00, Y 2.00 from address 2; its identity: 2006/2/3, software 1, user code 1, serial 1.
const Bytes kMeasurement = tiltcal::testing::measurementReply(2, 0x1234, 300, -200, 200);
const Bytes kParameterReply = tiltcal::testing::parameterReply(2, 2006, 2, 3, 1, 1, 1);

Bytes changed(Bytes bytes, std::size_t index, std::uint8_t value) {
    bytes[index] = value;
    return bytes;
}

struct Shown {
    std::string label1, label7, label2, label3, label4, label5, label8;
    // Identity labels and serialNumber; empty label17 means "left as they were".
    std::string label17, label18, label19, label20;
    int serialNumber;
};

struct ReadingCase {
    const char* name;
    Bytes bytes;
    std::string checkByteText;  // Label8 between stage 1 and stage 4
    Shown shown;
};

void PrintTo(const ReadingCase& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const ReadingCase kReadings[] = {
    {"measurement", kMeasurement, "10",
     {"AA AA C 2 0 12 34 1 2C FF 38 0 C8 A 0 ", "2", "4660", "300", "-2.00", "2.00", "数据校验正确",
      "", "", "", "", 0}},
    {"measurement_byte6_changed", changed(kMeasurement, 6, 0x35), "10",
     {"AA AA C 2 0 12 35 1 2C FF 38 0 C8 A 0 ", "2", "4661", "300", "-2.00", "2.00", "数据校验错误",
      "", "", "", "", 0}},
    {"measurement_from_address_5", [] { Bytes b = changed(kMeasurement, 3, 0x05); b[13] = 0x0D; return b; }(), "13",
     {"AA AA C 5 0 12 34 1 2C FF 38 0 C8 D 0 ", "5", "4660", "300", "-2.00", "2.00", "数据校验正确",
      "", "", "", "", 0}},
    {"parameter_reply", kParameterReply, "18",
     {"AA AA C 2 CD 7 D6 2 3 1 1 0 1 12 0 ", "2", "2006", "515", "2.57", "0.01", "数据校验正确",
      "2006/2/3", "1", "1", "1", 1}},
    {"parameter_reply_byte12_changed", changed(kParameterReply, 12, 0x02), "18",
     {"AA AA C 2 CD 7 D6 2 3 1 1 0 2 12 0 ", "2", "2006", "515", "2.57", "0.02", "数据校验错误",
      "2006/2/3", "1", "1", "2", 2}},
    {"parameter_reply_high_serial_and_year", [] { Bytes b = kParameterReply; b[5] = 0x80; b[11] = 0xFF; b[12] = 0xFF; return b; }(), "18",
     {"AA AA C 2 CD 80 D6 2 3 1 1 FF FF 12 0 ", "2", "32982", "515", "2.57", "-0.01", "数据校验错误",
      "32982/2/3", "1", "1", "65535", 65535}},
};
// clang-format on

class HexReading : public FormTest, public ::testing::WithParamInterface<ReadingCase> {
  protected:
    void beforeShow() override {
        // Stages 2 and 3 see the display of stage 1 and not yet the verdict of stage 4.
        form->console().hooks.appendDataLogLine = [this](RunState&, const AngleTexts& a) {
            stages += "2(" + toUtf8(a.x) + "," + toUtf8(a.y) + "," +
                      toUtf8(form->console().display().label8) + ")";
        };
        form->console().hooks.appendFactoryRecord = [this](RunState& state, const AngleTexts&) {
            stages += "3";
            state.records.factoryRecord.recordRequested = false;
        };
    }
    std::string stages;
};

TEST_P(HexReading, IsShownInFull) {
    const ReadingCase& c = GetParam();
    click("Hexx");
    receiveHex(c.bytes);
    const Shown& s = c.shown;
    EXPECT_EQ(text("Label1"), s.label1);
    EXPECT_EQ(text("Label7"), s.label7);
    EXPECT_EQ(text("Label2"), s.label2);
    EXPECT_EQ(text("Label3"), s.label3);
    EXPECT_EQ(text("Label4"), s.label4);
    EXPECT_EQ(text("Label5"), s.label5);
    EXPECT_EQ(text("Label8"), s.label8);
    EXPECT_EQ(text("Label17"), s.label17);
    EXPECT_EQ(text("Label18"), s.label18);
    EXPECT_EQ(text("Label19"), s.label19);
    EXPECT_EQ(text("Label20"), s.label20);
    EXPECT_EQ(form->console().runState().serialNumber, s.serialNumber);
    EXPECT_EQ(stages, "2(" + s.label4 + "," + s.label5 + "," + c.checkByteText + ")");
    EXPECT_EQ(lamp(), kActiveTitleBar);
}

INSTANTIATE_TEST_SUITE_P(Frames, HexReading, ::testing::ValuesIn(kReadings),
                         [](const ::testing::TestParamInfo<ReadingCase>& info) {
                             return std::string(info.param.name);
                         });

using ReadingDisplayTest = HexReading;

TEST_F(ReadingDisplayTest, ReplyAddressHoldsUntilTheAddressRefresh) {
    click("Hexx");
    port.pushInput(changed(changed(kMeasurement, 3, 0x05), 13, 0x0D));
    EXPECT_EQ(form->console().runState().deviceAddress, 5);
    click("sudu1");
    passTime(std::chrono::milliseconds(1));
    click("sudu2");
    ASSERT_EQ(writes().size(), 3u);  // Hexx, sudu1, sudu2
    EXPECT_EQ(writes()[1][3], 5);
    EXPECT_EQ(writes()[2][3], 2);
}

TEST_F(ReadingDisplayTest, FactoryRecordStageRunsOnlyWhenRequested) {
    click("Hexx");
    receiveHex(kMeasurement);
    form->console().runState().records.factoryRecord.recordRequested = true;
    receiveHex(kMeasurement);
    receiveHex(kMeasurement);
    EXPECT_EQ(stages, "2(-2.00,2.00,10)2(-2.00,2.00,10)32(-2.00,2.00,10)");
}

TEST_F(ReadingDisplayTest, LampTogglesOncePerReadingInEitherMode) {
    EXPECT_EQ(lamp(), kReceiveLampRed);
    click("Hexx");
    receiveHex(kMeasurement);
    EXPECT_EQ(lamp(), kActiveTitleBar);
    receiveHex(kMeasurement);
    EXPECT_EQ(lamp(), kReceiveLampRed);
    click("ASCII");
    receiveAscii(kMeasurement);
    EXPECT_EQ(lamp(), kActiveTitleBar);
    // The lamp paints the colour its value stands for.
    EXPECT_EQ(widget("Label6")->palette().color(QPalette::Window), QColor(0, 84, 227));
    receiveAscii(kMeasurement);
    EXPECT_EQ(lamp(), kReceiveLampRed);
    EXPECT_EQ(widget("Label6")->palette().color(QPalette::Window), QColor(255, 0, 0));
}

TEST_F(ReadingDisplayTest, FifteenBytesWithoutTheHeaderAreNoiseAndChangeNothing) {
    click("Hexx");
    receiveHex(changed(changed(kMeasurement, 1, 0x00), 2, 0x0D));
    EXPECT_EQ(lamp(), kReceiveLampRed);
    EXPECT_EQ(text("Label1"), " ");
    EXPECT_TRUE(stages.empty());
    // Counted: the message label's tool tip says what the line dropped.
    EXPECT_EQ(form->controlAs<QLabel>("Label22")->toolTip().toStdString(),
              "打开串口以来丢弃 15 字节");
    click("Command1");
    click("Command1");  // opened again: counted afresh
    EXPECT_EQ(form->controlAs<QLabel>("Label22")->toolTip().toStdString(), "");
}

// A reply damaged in a header byte on the line is still shown and logged, with the failed
// verdict: on a bad cable that verdict is the operator's cue.
TEST_F(ReadingDisplayTest, AReplyDamagedInItsHeaderIsAReadingWithTheFailedVerdict) {
    click("Hexx");
    for (std::size_t i = 0; i < 3; ++i) {
        stages.clear();
        receiveHex(changed(kMeasurement, i, kMeasurement[i] ^ 0x01));
        EXPECT_EQ(text("Label8"), "数据校验错误") << "byte " << i;
        EXPECT_EQ(stages, "2(-2.00,2.00,10)") << "byte " << i;
    }
}

TEST_F(ReadingDisplayTest, AReplyWithAStrayByteIsStillAReading) {
    click("Hexx");
    Bytes sixteen = kMeasurement;
    sixteen.push_back(0x00);
    receiveHex(sixteen);
    EXPECT_EQ(text("Label7"), "2");
    EXPECT_EQ(stages.substr(0, 2), "2(");
}

TEST_F(ReadingDisplayTest, AsciiModeShowsOnlyCharacters) {
    click("Hexx");
    receiveHex(kMeasurement);
    click("ASCII");
    const std::string chars = "0123456789ABCDE";
    receiveAscii(Bytes(chars.begin(), chars.end()));
    EXPECT_EQ(text("Label1"), "0 1 2 3 4 5 6 7 8 9 A B C D E ");
    EXPECT_EQ(text("Label7"), "2");
    EXPECT_EQ(text("Label2"), "4660");
    EXPECT_EQ(text("Label4"), "-2.00");
    EXPECT_EQ(text("Label8"), "数据校验正确");
    EXPECT_EQ(text("Label17"), "");
    EXPECT_EQ(stages, "2(-2.00,2.00,10)");  // no data-log line for the ASCII batch
}

TEST_F(ReadingDisplayTest, MeasurementLeavesTheIdentityLabels) {
    click("Hexx");
    receiveHex(kParameterReply);
    receiveHex(kMeasurement);
    EXPECT_EQ(text("Label17"), "2006/2/3");
    EXPECT_EQ(text("Label20"), "1");
    EXPECT_EQ(form->console().runState().serialNumber, 1);
}

}  // namespace
}  // namespace tiltcal::console::testing
