// SPDX-License-Identifier: MIT
// The reading display through the hex pipeline and ASCII mode, and the stage order.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <ostream>
#include <string>
#include <vector>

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
        // The data-log and factory-record stages see the display and not yet the verdict.
        form->console().hooks.appendDataLogLine = [this](RunState&, const Reading& r) {
            stages += "2(" + toUtf8(r.xText) + "," + toUtf8(r.yText) + "," +
                      toUtf8(form->console().display().label8) + ")";
        };
        form->console().hooks.appendFactoryRecord = [this](RunState& state, const Reading&) {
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
    const auto painted = [this] {
        return widget("Label6")->grab().toImage().pixelColor(widget("Label6")->rect().center());
    };
    EXPECT_EQ(painted(), QColor(0, 84, 227));
    receiveAscii(kMeasurement);
    EXPECT_EQ(lamp(), kReceiveLampRed);
    EXPECT_EQ(painted(), QColor(255, 0, 0));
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

// ASCII readings back to back cannot be framed without a layout: none is shown, and the
// message label says so, its tool tip naming the rate and what to do.
TEST_F(ReadingDisplayTest, AsciiReadingsBackToBackAreToldTooFastToBeFramed) {
    click("ASCII");
    const std::string chars = "+001.25 -000.80+001.25 -000.80";
    receiveAscii(Bytes(chars.begin(), chars.end()));
    EXPECT_EQ(text("Label1"), " ");
    EXPECT_EQ(text("Label22"), "字符读数过快");
    // The tip is broken into lines as wide as the window, which differ with the faces.
    const std::string tip =
        form->controlAs<QLabel>("Label22")->toolTip().remove(QLatin1Char('\n')).toStdString();
    EXPECT_NE(tip.find("9600"), std::string::npos) << tip;
    EXPECT_NE(tip.find("hex输出"), std::string::npos) << tip;
    EXPECT_NE(tip.find("丢弃 30 字节"), std::string::npos) << tip;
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

// ---- painting: at most once a screen frame ----

TEST(FramePacer, PaintsOnceAFrameAndHoldsTheRestForALaterFrame) {
    FramePacer pacer;
    pacer.setFrame(std::chrono::milliseconds(10));
    const MonotonicTime frame7 = MonotonicTime{} + std::chrono::milliseconds(70);
    EXPECT_TRUE(pacer.admit(frame7 + std::chrono::milliseconds(2)));
    EXPECT_FALSE(pacer.admit(frame7 + std::chrono::milliseconds(3)));
    EXPECT_FALSE(pacer.admit(frame7 + std::chrono::microseconds(9999)));
    EXPECT_FALSE(pacer.mayPaint(frame7 + std::chrono::microseconds(9999)));
    EXPECT_TRUE(pacer.mayPaint(frame7 + std::chrono::milliseconds(10)));
    // With no event after it the held paint goes by itself when frame 8 begins.
    EXPECT_EQ(pacer.heldUntil(), frame7 + std::chrono::milliseconds(10));
    pacer.flushed(frame7 + std::chrono::milliseconds(14));
    // The held paint took frame 8; frame 9 has had none.
    EXPECT_FALSE(pacer.admit(frame7 + std::chrono::milliseconds(19)));
    EXPECT_TRUE(pacer.admit(frame7 + std::chrono::milliseconds(25)));
}

class PacedPaints : public FormTest {
  protected:
    // No frame passes unless the test moves the clock on.
    static constexpr std::chrono::hours kFrame{1};
    void beforeShow() override { form->setFramePeriod(frame); }
    std::chrono::nanoseconds frame = kFrame;

    /// A reading whose raw X is 0x1234 + i.
    void receiveReading(int i) {
        Bytes reply = changed(kMeasurement, 6, static_cast<std::uint8_t>(0x34 + i));
        reply[13] = static_cast<std::uint8_t>(0x0A ^ 0x34 ^ (0x34 + i));  // the check follows
        port.pushInput(reply);
    }

    /// The pixels the window has put on the screen.
    QImage onScreen() const {
        return form->screen()
            ->grabWindow(form->winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }
    /// The window's state painted afresh: what an ungathered window shows.
    QImage rendered() const { return form->grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

TEST_F(PacedPaints, ABurstWithinAFrameIsPaintedOnceMoreAtTheNextFrameAsItsLastReading) {
    click("Hexx");
    clock.advance(kFrame);
    form->wakeNow();  // what the clicks held is painted
    ASSERT_FALSE(form->paintTimer().isActive());
    clock.advance(kFrame);  // a frame without a paint yet

    int label1Paints = 0;
    struct Counter : QObject {
        int& n;
        explicit Counter(int& count) : n(count) {}
        bool eventFilter(QObject*, QEvent* event) override {
            n += event->type() == QEvent::Paint ? 1 : 0;
            return false;
        }
    } counter(label1Paints);
    widget("Label1")->installEventFilter(&counter);

    constexpr int kReadings = 10;
    for (int i = 0; i < kReadings; ++i) {
        receiveReading(i);
        // Every stage runs at once: the texts are the reading's before any paint.
        EXPECT_EQ(text("Label2"), std::to_string(0x1234 + i));
        EXPECT_EQ(text("Label8"), "数据校验正确");
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(label1Paints, 1);  // the first reading, at once
    EXPECT_TRUE(form->paintTimer().isActive());
    widget("Label1")->removeEventFilter(&counter);  // rendering paints too
    EXPECT_NE(onScreen(), rendered());
    widget("Label1")->installEventFilter(&counter);

    clock.advance(kFrame);
    form->wakeNow();
    EXPECT_EQ(label1Paints, 2);
    EXPECT_FALSE(form->paintTimer().isActive());
    EXPECT_EQ(text("Label1"), "AA AA C 2 0 12 3D 1 2C FF 38 0 C8 3 0 ");
    EXPECT_EQ(onScreen(), rendered());
}

class PacedPaintsOnTime : public PacedPaints {
  protected:
    void beforeShow() override {
        frame = std::chrono::milliseconds(250);  // far longer than three readings take
        PacedPaints::beforeShow();
    }
};

TEST_F(PacedPaintsOnTime, AHeldPaintGoesByItselfWhenNothingFollows) {
    click("Hexx");
    // The clock stands still: the clicks had this frame's paint, and the readings wait.
    for (int i = 0; i < 3; ++i) {
        receiveReading(i);
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(form->paintTimer().isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!form->paintTimer().isActive(), 10000);
    EXPECT_EQ(text("Label2"), "4662");
    EXPECT_EQ(onScreen(), rendered());
}

// Each reply is made into its Reading once, with one reading of the clock: the stages and the
// observers see that one value, its instant and the texts of that instant.
TEST_F(ReadingDisplayTest, EachReplyIsOneReadingWithOneReadingOfTheClock) {
    std::vector<const Reading*> seen;
    std::string observed;
    form->console().hooks.appendDataLogLine = [&](RunState&, const Reading& r) {
        seen.push_back(&r);
    };
    const Subscription observer = form->console().hooks.readingTaken.add([&](const Reading& r) {
        seen.push_back(&r);
        observed += toUtf8(r.dateText) + " " + toUtf8(r.timeText) + " " +
                    std::to_string(r.takenAt.minute) + " " + toUtf8(r.dumpText) + " " +
                    (r.checkOk() ? "ok" : "bad") + ";";
    });
    click("Hexx");
    clock.setNow({2024, 3, 7, 14, 6, 0});
    const int before = clock.nowCalls();
    receiveHex(kMeasurement);
    EXPECT_EQ(clock.nowCalls() - before, 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]) << "the observer saw another value than the stages";
    EXPECT_EQ(observed, "2024-3-7 14:06 6 AA AA C 2 0 12 34 1 2C FF 38 0 C8 A 0  ok;");
}

}  // namespace
}  // namespace tiltcal::console::testing
