// SPDX-License-Identifier: MIT
// The plain command buttons: the frame each one writes and the output modes it switches.

#include <gtest/gtest.h>

#include <QTimer>
#include <ostream>
#include <string>

#include "../support/replies.h"
#include "console/controls.h"
#include "form_fixture.h"

namespace tiltcal::console::testing {
namespace {

// Turns a mode into text, so that a failed comparison shows a word such as "both" and not a bare
// number. The switch has no default, which lets the compiler warn when an enumerator is added and
// not handled.
const char* stateName(ReceiveModes s) {
    switch (s) {
        case ReceiveModes::Idle:
            return "idle";
        case ReceiveModes::Hex:
            return "hex";
        case ReceiveModes::Ascii:
            return "ascii";
        case ReceiveModes::Both:
            return "both";
    }
    return "?";
}

// One button with its expected caption, the command byte it sends, whether it can be clicked, and
// the modes it leads to from two starting points. The name is both the control's name in the
// window and the suffix of the generated test.
struct ButtonCase {
    const char* name;
    const char* caption;
    std::uint8_t code;
    bool enabled;
    ReceiveModes fromIdle;   // modes after a click at start-up
    ReceiveModes fromAscii;  // modes after ascii输出 and then this click
};

void PrintTo(const ButtonCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr auto I = ReceiveModes::Idle;
constexpr auto H = ReceiveModes::Hex;
constexpr auto A = ReceiveModes::Ascii;
constexpr auto B = ReceiveModes::Both;

// clang-format off
const ButtonCase kButtons[] = {
    {"sudu1", "速度1", 0x01, true, I, A},
    {"sudu2", "速度2", 0x02, true, I, A},
    {"sudu3", "速度3", 0x03, true, I, A},
    {"sudu4", "速度4", 0x04, true, I, A},
    {"sudu5", "速度5", 0x05, true, I, A},
    {"Hexx", "hex输出", 0xF1, true, H, H},
    {"X_zuida", "x最大", 0xB0, false, I, A},
    {"X_zuixiao", "x最小", 0xB1, false, I, A},
    {"Y_zuida", "y最大", 0xB2, false, I, A},
    {"Y_zuixiao", "y最小", 0xB3, false, I, A},
    {"JL_max", "纪录最大值", 0xB4, true, I, A},
    {"ASCII", "ascii输出", 0xF0, true, A, A},
    {"X0_zheng", "X0+", 0xB6, true, I, A},
    {"X0_fu", "X0-", 0xB7, true, I, A},
    {"Y0_zheng", "Y0+", 0xBA, true, I, A},
    {"Y0_fu", "Y0-", 0xBB, true, I, A},
    {"X1_zheng", "X1+", 0xB8, false, I, A},
    {"X1_fu", "X1-", 0xB9, false, I, A},
    {"Y1_zheng", "Y1+", 0xBC, false, I, A},
    {"Y1_fu", "Y1-", 0xBD, false, I, A},
    {"JL_lingdian", "纪录零点", 0xBE, true, I, A},
    {"X2_zheng", "X2+", 0xDA, false, I, A},
    {"X2_fu", "X2-", 0xDB, false, I, A},
    {"Y2_zheng", "Y2+", 0xDC, false, I, A},
    {"Y2_fu", "Y2-", 0xDD, false, I, A},
    {"Command6", "进入标定", 0x62, true, I, A},
    {"Command7", "退出标定", 0x63, true, I, A},
    {"XX_0", "x角置零", 0xD0, true, I, A},
    {"YY_0", "y角置零", 0xD1, true, I, A},
    {"HF_shezhi", "恢复工厂零点", 0xD2, true, I, A},
    {"KS_biaoding", "开始标定", 0xA1, true, H, B},
    {"Danci", "单次输出", 0xA0, true, H, B},
    {"LX_shuchu", "连续输出", 0xA1, true, H, B},
    {"Command19", "读出参数", 0xCD, true, I, A},
};
// clang-format on

class CommandButton : public FormTest, public ::testing::WithParamInterface<ButtonCase> {
  protected:
    /// A click as the operator makes it; a disabled button cannot be clicked, so its handler
    /// is run directly.
    void press(const ButtonCase& c) {
        // ASSERT_TRUE in the other branch ends only this helper; the calling test carries on with
        // its own checks.
        if (c.enabled) {
            click(c.name);
        } else {
            ASSERT_TRUE(form->console().commandClicked(c.name));
            // The handler was called past the window, so the labels are brought up to date here
            // before a test reads them.
            form->showState();
        }
    }
    // Checks the combined state and also the two flags it stands for, where Both means that ASCII
    // and hex are on together. A state that disagrees with its own flags fails.
    void expectModes(ReceiveModes want) {
        EXPECT_STREQ(stateName(form->console().receiveModes()), stateName(want));
        const bool ascii = want == A || want == B;
        const bool hex = want == H || want == B;
        EXPECT_EQ(form->console().asciiEnabled(), ascii) << "ASCII mode";
        EXPECT_EQ(form->console().hexEnabled(), hex) << "hex mode";
    }
};

TEST_P(CommandButton, WritesItsFrameAndSwitchesItsModes) {
    const ButtonCase& c = GetParam();
    EXPECT_EQ(text(c.name), c.caption);
    EXPECT_EQ(widget(c.name)->isEnabled(), c.enabled);

    press(c);
    // The check byte is the XOR of the five bytes before it. The two 0xAA cancel out, which leaves
    // 0x06 ^ code: for sudu1 that is 0x07.
    const std::uint8_t check = 0xAA ^ 0xAA ^ 0x04 ^ 0x02 ^ c.code;
    // ASSERT and not EXPECT, because the next line indexes the first frame and must not run when
    // none was written.
    ASSERT_EQ(writes().size(), 1u);
    // 0x04 counts the bytes from itself up to the check byte, 0x02 is the address in use at
    // start-up, and the closing zero lies outside both the count and the check.
    EXPECT_EQ(writes()[0], (Bytes{0xAA, 0xAA, 0x04, 0x02, c.code, check, 0x00}));
    expectModes(c.fromIdle);
    EXPECT_EQ(text("Label22"), "");
}

// Starting from ASCII separates buttons that add hex from the one that replaces: Danci, LX_shuchu
// and KS_biaoding end in Both, Hexx in Hex alone. The other commands leave ASCII as it was.
TEST_P(CommandButton, FromAsciiOutput) {
    const ButtonCase& c = GetParam();
    click("ASCII");
    press(c);
    expectModes(c.fromAscii);
}

TEST_P(CommandButton, WhileThePortIsClosedSendsNothingButSwitches) {
    const ButtonCase& c = GetParam();
    click("Command1");  // closes the port
    ASSERT_FALSE(port.portOpen());
    // A copy taken before the press, to compare the address with afterwards.
    const RunState before = form->console().runState();
    press(c);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(text("Label22"), "串口未打开");
    // The modes switch even though no frame went out, so the mode buttons work before a port is
    // opened.
    expectModes(c.fromIdle);
    EXPECT_EQ(form->console().runState().deviceAddress, before.deviceAddress);
    EXPECT_EQ(text("Command1"), "打开串口");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandButton, ::testing::ValuesIn(kButtons),
                         [](const ::testing::TestParamInfo<ButtonCase>& info) {
                             return std::string(info.param.name);
                         });

using CommandButtons = FormTest;

TEST_F(CommandButtons, TheWindowsTableHasExactlyTheseButtons) {
    // The sizes are asserted first because the loop uses one index for both tables. The order
    // counts too: a row moved in either table fails, not just one added or removed.
    ASSERT_EQ(std::size(kCommandButtons), std::size(kButtons));
    for (std::size_t i = 0; i < std::size(kButtons); ++i) {
        EXPECT_STREQ(kCommandButtons[i].name, kButtons[i].name) << "row " << i;
    }
}

TEST_F(CommandButtons, DisabledButtonsCannotBeClicked) {
    for (const ButtonCase& c : kButtons) {
        if (!c.enabled) {
            // The mouse event is delivered to the widget itself and Qt ignores it because the
            // widget is disabled. That is why press() needs its direct call for these rows.
            click(c.name);
        }
    }
    EXPECT_TRUE(writes().empty());
}

TEST_F(CommandButtons, TwoClicksSendTwoFrames) {
    click("sudu3");
    click("sudu3");
    EXPECT_EQ(writes().size(), 2u);
    EXPECT_EQ(writes()[0], writes()[1]);
}

TEST_F(CommandButtons, ClickUsesTheTypedAddressAtOnce) {
    click("sudu1");
    setBox("Text2", "10");
    click("sudu1");
    ASSERT_EQ(writes().size(), 2u);
    // The fourth byte of a frame is the address: 2 from start-up for the first click, then the
    // typed 10 without any time passing in between.
    EXPECT_EQ(writes()[0][3], 2);
    EXPECT_EQ(writes()[1][3], 10);
}

// A reading puts the reply's address into deviceAddress; a millisecond later the address box's
// is back. A click in that moment goes to the sensor that answered.
TEST_F(CommandButtons, AReplysAddressHoldsForAMillisecondAfterItsReading) {
    // Hex mode is needed for the reply to be taken as a framed reading. The button writes a frame
    // of its own, which is cleared so that the counts below start from zero.
    click("Hexx");
    port.clearWrites();
    const Bytes fromSeven = tiltcal::testing::measurementReply(7, 0x1234, 300, -200, 200);
    port.pushInput(fromSeven);
    ASSERT_EQ(text("Label7"), "7");
    // The refresh is made when a click reads the address: no wake-up of its own.
    ASSERT_FALSE(form->wakeTimer().isActive());

    click("sudu1");
    // The clicks fall at 0, 999 and 1000 microseconds after the reading on the fake clock. The
    // first two still go to address 7 and the third is back at 2, so the limit itself already
    // counts as expired.
    passTime(std::chrono::microseconds(999));
    click("sudu1");
    passTime(std::chrono::microseconds(1));
    click("sudu1");

    ASSERT_EQ(writes().size(), 3u);
    EXPECT_EQ(writes()[0][3], 7);
    EXPECT_EQ(writes()[1][3], 7);
    EXPECT_EQ(writes()[2][3], 2);
    EXPECT_FALSE(form->wakeTimer().isActive());  // nothing waits: no timer runs
}

TEST_F(CommandButtons, WhileTheBoxIsInvalidTheRefreshRestoresItsLastValidAddress) {
    click("Hexx");
    // Three addresses compete here: 2 from start-up, 10 as the last valid entry and 7 from the
    // reply. Typing abc marks the box but leaves 10 as the one to return to.
    setBox("Text2", "10");
    setBox("Text2", "abc");
    ASSERT_TRUE(marked("Text2"));
    port.clearWrites();
    port.pushInput(tiltcal::testing::measurementReply(7, 0x1234, 300, -200, 200));
    passTime(std::chrono::milliseconds(1));
    click("sudu1");
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0][3], 10);  // not the reply's 7
}

// A series of clicks from a fresh window and the modes it must end in. An empty series checks the
// start-up state.
struct SequenceCase {
    const char* name;
    std::vector<const char*> clicks;
    ReceiveModes after;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiveModeStates : public FormTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ReceiveModeStates, FollowTheFiveSwitchingButtons) {
    for (const char* name : GetParam().clicks) {
        click(name);
    }
    const ReceiveModes want = GetParam().after;
    EXPECT_STREQ(stateName(form->console().receiveModes()), stateName(want));
    EXPECT_EQ(form->console().asciiEnabled(), want == A || want == B);
    EXPECT_EQ(form->console().hexEnabled(), want == H || want == B);
}

// Hexx and ASCII each select their own mode and switch the other off; Danci, LX_shuchu and
// KS_biaoding switch hex on and leave ASCII alone. So ASCII then Danci gives Both, and a further
// Hexx brings it down to Hex.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReceiveModeStates,
    ::testing::Values(SequenceCase{"start_up", {}, I},
                      SequenceCase{"plain_buttons", {"sudu1", "XX_0"}, I},
                      SequenceCase{"danci", {"Danci"}, H},
                      SequenceCase{"ascii_then_danci", {"ASCII", "Danci"}, B},
                      SequenceCase{"both_then_hexx", {"ASCII", "Danci", "Hexx"}, H},
                      SequenceCase{"both_then_ascii", {"ASCII", "LX_shuchu", "ASCII"}, A},
                      SequenceCase{"hex_then_ascii", {"Hexx", "ASCII"}, A},
                      SequenceCase{"hex_again", {"KS_biaoding", "Danci", "LX_shuchu"}, H}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(CommandButtons, AfterAsciiNoHexReadingUntilHexModeAgain) {
    click("ASCII");
    // A well-formed reply from the address in use, so a wrong or damaged frame cannot be the
    // reason that no reading appears.
    const Bytes reading = tiltcal::testing::measurementReply(2, 0x1234, 300, -200, 200);
    // Only ASCII mode takes readings now: 15 bytes show as characters, never as a
    // reading, header or not.
    receiveAscii(reading);
    // These labels hold a single blank until something is shown. Label1 has to change, while
    // Label7 and Label8 must keep their blank.
    EXPECT_NE(text("Label1"), " ");
    EXPECT_EQ(text("Label7"), " ");
    EXPECT_EQ(text("Label8"), " ");
}

TEST_F(CommandButtons, QuietWindowFollowsThePickedRate) {
    EXPECT_EQ(form->console().quietWindow().count(), 3);
    EXPECT_FALSE(form->wakeTimer().isActive());  // nothing waits, nothing ticks
    auto* combo = form->controlAs<QComboBox>("Combo1");
    // The combo box gets the focus first, as it would when an operator steps through the rates
    // with the keyboard.
    combo->setFocus();
    // Up three times from 9600: 4800, 2400, 1200.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(combo, Qt::Key_Up);
    }
    EXPECT_EQ(toUtf8(port.settings().text()), "1200,N,8,1");
    // The window grows from 3 at 9600 baud to 17 at 1200 and has to be worked out again as soon as
    // the rate is picked, with the port open and no timer started for it.
    EXPECT_EQ(form->console().quietWindow().count(), 17);
    EXPECT_FALSE(form->wakeTimer().isActive());
}

}  // namespace
}  // namespace tiltcal::console::testing
