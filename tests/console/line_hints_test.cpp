// SPDX-License-Identifier: MIT
// What the message label says about the line by itself: a sensor that does not answer, and
// another program that took readings and has gone again.

#include <gtest/gtest.h>

#include <QLabel>
#include <chrono>
#include <ostream>
#include <string>

#include "../support/replies.h"
#include "form_fixture.h"
#include "serial/port_control.h"
#include "serial/reply_watch.h"

namespace tiltcal::console::testing {
namespace {

using std::chrono::milliseconds;
using Watch = serial::ReplyWatch;

const std::string kSilent = "无应答按F3查找";
const std::string kElsewhere = "另有程序读串口";

Bytes reading() {
    return tiltcal::testing::measurementReply(2, 0x1234, 300, -200, 200);
}

class LineHints : public FormTest {
  public:
    // What a case of the table does.
    using FormTest::click;
    using FormTest::passTime;
    using FormTest::port;
    using FormTest::receiveHex;
    void anotherProgramReads() { port.deliverFault(serial::PortFault::ReadFailed, {}); }

  protected:
    std::string toolTip() const { return u8(form->controlAs<QLabel>("Label22")->toolTip()); }
};

struct SilenceCase {
    const char* name;
    void (*run)(LineHints&);
    bool silentShown;  // the label says the sensor did not answer
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.name;
}

class Silence : public LineHints, public ::testing::WithParamInterface<SilenceCase> {};

const SilenceCase kSilenceCases[] = {
    {"SingleOutputUnanswered",
     [](LineHints& t) {
         t.click("Danci");
         t.passTime(Watch::kPatience);
     },
     true},
    {"ContinuousOutputUnanswered",
     [](LineHints& t) {
         t.click("LX_shuchu");
         t.passTime(Watch::kPatience);
     },
     true},
    {"ReadParametersUnansweredInHexMode",
     [](LineHints& t) {
         t.click("Hexx");
         t.click("Command19");
         t.passTime(Watch::kPatience);
     },
     true},
    // Noise at the wrong rate frames no reading: it is no answer.
    {"OnlyNoiseCame",
     [](LineHints& t) {
         t.click("Danci");
         t.port.pushInput({0x13, 0x7F, 0x00, 0x55});
         t.passTime(Watch::kPatience);
     },
     true},
    // Two clicks: the first one's answer is the one overdue.
    {"SecondClickDoesNotPutTheWaitOff",
     [](LineHints& t) {
         t.click("Danci");
         t.passTime(Watch::kPatience - milliseconds(500));
         t.click("Danci");
         t.passTime(milliseconds(500));
     },
     true},
    {"AnsweredWithinTheWait",
     [](LineHints& t) {
         t.click("Danci");
         t.passTime(Watch::kPatience - milliseconds(100));
         t.receiveHex(reading());
         t.passTime(Watch::kPatience);
     },
     false},
    {"WaitNotOverYet",
     [](LineHints& t) {
         t.click("Danci");
         t.passTime(Watch::kPatience - milliseconds(1));
     },
     false},
    // Only output and the parameter read are answered with readings.
    {"SpeedCommandAsksForNothing",
     [](LineHints& t) {
         t.click("sudu1");
         t.passTime(Watch::kPatience);
     },
     false},
    // With no mode listened for, the answer waits unread for the first mode enabled.
    {"ReadParametersWithNoModeOn",
     [](LineHints& t) {
         t.click("Command19");
         t.passTime(Watch::kPatience);
     },
     false},
    // The port went away: that is the message, not the sensor's silence.
    {"PortLostMeanwhile",
     [](LineHints& t) {
         t.click("Danci");
         t.port.hangUp();
         t.passTime(Watch::kPatience);
     },
     false},
    // Another message shown stays: it is the more urgent one, and may be the cause.
    {"AnotherMessageShown",
     [](LineHints& t) {
         t.click("Danci");
         t.anotherProgramReads();
         t.passTime(Watch::kPatience);
     },
     false},
};

TEST_P(Silence, IsToldOnTheLabelAfterTheWait) {
    const SilenceCase& c = GetParam();
    c.run(*this);
    EXPECT_EQ(text("Label22") == kSilent, c.silentShown) << text("Label22");
    if (c.silentShown) {
        // The tool tip points to the bus scan.
        EXPECT_NE(toolTip().find("查找传感器"), std::string::npos) << toolTip();
        EXPECT_NE(toolTip().find("F3"), std::string::npos) << toolTip();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Silence, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineHints, TheWindowWakesAtTheEndOfTheWaitAndTheNextReadingClearsTheHint) {
    click("LX_shuchu");
    EXPECT_EQ(form->console().nextWake(), clock.monotonicNow() + Watch::kPatience);
    passTime(Watch::kPatience);
    ASSERT_EQ(text("Label22"), kSilent);
    EXPECT_EQ(form->console().nextWake(), std::nullopt);  // told once; nothing more to wait for

    receiveHex(reading());
    EXPECT_EQ(text("Label22"), "");
    EXPECT_EQ(toolTip(), "");
}

TEST_F(LineHints, AnotherReaderIsClearedOnceReadingsHaveComeWithoutItAndToldAgainWhenItReturns) {
    using serial::PortControl;
    click("LX_shuchu");
    anotherProgramReads();
    ASSERT_EQ(text("Label22"), kElsewhere);

    // Readings between the other program's reads: it is still there, and each read after a
    // reading counts afresh.
    passTime(PortControl::kReadElsewhereOver - milliseconds(500));
    receiveHex(reading());
    EXPECT_EQ(text("Label22"), kElsewhere);
    anotherProgramReads();
    passTime(PortControl::kReadElsewhereOver - milliseconds(100));
    receiveHex(reading());
    EXPECT_EQ(text("Label22"), kElsewhere);

    // It has gone: readings come on, and the message goes with the first one after the quiet.
    passTime(milliseconds(100));
    receiveHex(reading());
    EXPECT_EQ(text("Label22"), "");

    // It comes back: told again.
    anotherProgramReads();
    EXPECT_EQ(text("Label22"), kElsewhere);
}

}  // namespace
}  // namespace tiltcal::console::testing
