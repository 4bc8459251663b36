// SPDX-License-Identifier: MIT
#include "serial/port_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "serial/fakes.h"

namespace tiltcal::serial {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a test expects to see after a step. The open flag is compared with the port itself, so a
// panel that shows one state while the port is in the other can be described too.
struct Panel {
    Text caption;
    ColourValue lamp;
    bool open;
    Text message;
};

// A port control wired to fakes. control is declared last because it refers to the other members,
// and is therefore also destroyed first. changedCalls counts the notifications it sends to its
// owner.
struct Fixture {
    FakeSerialPort port;
    PortPanel panel;
    int changedCalls = 0;
    FakeClock clock;
    PortControl control{port, panel, clock, [this] { ++changedCalls; }};

    // Types a number the way a user does. portTextChanged() sets the button back to offering an
    // open, so the click that follows takes the open branch even when a port is open.
    void click(const Text& portText) {
        control.portTextChanged(portText);
        control.openCloseClicked();
    }
    Panel visible() const {
        return {panel.caption, panel.lamp, port.portOpen(), panel.label.text()};
    }
};

// Texts are compared as UTF-8 so that a mismatch prints readably.
void expectPanel(const Fixture& f, const Panel& want) {
    EXPECT_EQ(toUtf8(f.panel.caption), toUtf8(want.caption));
    EXPECT_EQ(f.panel.lamp, want.lamp);
    EXPECT_EQ(f.port.portOpen(), want.open);
    EXPECT_EQ(toUtf8(f.panel.label.text()), toUtf8(want.message));
}

// ---- the open/close click ----

struct ClickCase {
    // Ends up as part of the test's name, so it has to be unique in the table and made of letters
    // and digits.
    const char* name;
    std::function<void(Fixture&)> before;  // brings the panel and port to the starting state
    Panel after;                           // after one more click
    int openPort;                          // port open after the click, 0 when closed
    std::vector<std::string> calls;        // what that click asked of the port
};

void PrintTo(const ClickCase& c, std::ostream* os) {
    *os << c.name;
}

// For these two kinds the label shows a fixed message, so their texts are words that must not
// appear on it. kNoAccess is the opposite case: its own text is what the label shows.
const PortError kHeld{PortFailure::InUse, U"held"};
const PortError kGone{PortFailure::NoSuchPort, U"gone"};
const Text kNoAccessText = U"无权使用串口";
const PortError kNoAccess{PortFailure::AccessDenied, kNoAccessText};

// One click with the text the panel holds, which is 1 unless the case has changed it. The open may
// also fail, when the case has arranged that beforehand.
void openOn1(Fixture& f) {
    f.control.openCloseClicked();
}
// Writes the text without calling portTextChanged(), so caption and lamp keep their state and the
// next click takes the branch it would have taken anyway.
void text(Fixture& f, const Text& t) {
    f.panel.portText = t;
}

// The button's caption tells which branch a click takes, not whether the port is open. The open
// branch closes an open port first, then sets the number and opens. The close branch closes, sets
// the number, opens and closes again, so a port that cannot be reopened shows its failure there.
// The number is read from the front of the text, 0 when there is none, and halves go to the even
// neighbour: 2.5 gives 2 and 3.5 gives 4.
const ClickCase kClickCases[] = {
    {"OpenAtStart",
     [](Fixture&) {},
     {kCaptionClose, kLampRed, true, U""},
     1,
     {"commPort 1", "open 1"}},
    {"CloseAfterOpen",
     openOn1,
     {kCaptionOpen, kLampMenuText, false, U""},
     0,
     {"close", "commPort 1", "open 1", "close"}},
    {"ReopenAfterClose",
     [](Fixture& f) {
         // The port is really closed after these two clicks, so the third asks for no close before
         // it opens.
         openOn1(f);
         f.control.openCloseClicked();
     },
     {kCaptionClose, kLampRed, true, U""},
     1,
     {"commPort 1", "open 1"}},
    {"NumberChangedWhileOpen",
     [](Fixture& f) {
         // Port 1 is still open, but the changed number makes the button offer an open. The click
         // therefore closes 1, opens 3 and leaves it open.
         openOn1(f);
         f.control.portTextChanged(U"3");
     },
     {kCaptionClose, kLampRed, true, U""},
     3,
     {"close", "commPort 3", "open 3"}},
    {"LeadingNumber",
     [](Fixture& f) { text(f, U"3abc"); },
     {kCaptionClose, kLampRed, true, U""},
     3,
     {"commPort 3", "open 3"}},
    {"HalfRoundsDownToEven",
     [](Fixture& f) { text(f, U"2.5"); },
     {kCaptionClose, kLampRed, true, U""},
     2,
     {"commPort 2", "open 2"}},
    {"HalfRoundsUpToEven",
     [](Fixture& f) { text(f, U"3.5"); },
     {kCaptionClose, kLampRed, true, U""},
     4,
     {"commPort 4", "open 4"}},
    {"EmptyTextIsPortZero",
     [](Fixture& f) { text(f, U""); },
     {kCaptionOpen, kLampMenuText, false, messages::kNoSuchPort},
     0,
     {"commPort 0", "open 0 failed no-such-port"}},
    {"TextWithoutNumber",
     [](Fixture& f) { text(f, U"COM"); },
     {kCaptionOpen, kLampMenuText, false, messages::kNoSuchPort},
     0,
     {"commPort 0", "open 0 failed no-such-port"}},
    {"InUseOnOpen",
     [](Fixture& f) { f.port.failPort(1, kHeld); },
     {kCaptionOpen, kLampMenuText, false, messages::kPortInUse},
     0,
     {"commPort 1", "open 1 failed in-use"}},
    // After a failed open the button offers to open again, so the second try is a plain open.
    {"InUseTwice",
     [](Fixture& f) {
         // The failure is set before the first click, so that click fails and the button goes on
         // offering an open; the second click's calls hold no close.
         f.port.failPort(1, kHeld);
         openOn1(f);
     },
     {kCaptionOpen, kLampMenuText, false, messages::kPortInUse},
     0,
     {"commPort 1", "open 1 failed in-use"}},
    {"FreedAfterInUse",
     [](Fixture& f) {
         f.port.failPort(1, kHeld);
         openOn1(f);
         f.port.clearPortFailure(1);
     },
     {kCaptionClose, kLampRed, true, U""},
     1,
     {"commPort 1", "open 1"}},
    {"InUseInCloseBranch",
     [](Fixture& f) {
         // The failure is set only after the port was opened, so it strikes the reopening inside
         // the close branch. With nothing open after that, the final close is not asked for.
         openOn1(f);
         f.port.failPort(1, kHeld);
     },
     {kCaptionOpen, kLampMenuText, false, messages::kPortInUse},
     0,
     {"close", "commPort 1", "open 1 failed in-use"}},
    {"GoneInCloseBranch",
     [](Fixture& f) {
         openOn1(f);
         f.port.failPort(1, kGone);
     },
     {kCaptionOpen, kLampMenuText, false, messages::kNoSuchPort},
     0,
     {"close", "commPort 1", "open 1 failed no-such-port"}},
    // Other failures show their own words; the port looks closed, as it is.
    {"AccessDeniedOnOpen",
     [](Fixture& f) { f.port.failPort(1, kNoAccess); },
     {kCaptionOpen, kLampMenuText, false, kNoAccessText},
     0,
     {"commPort 1", "open 1 failed access-denied"}},
    {"AccessDeniedInCloseBranch",
     [](Fixture& f) {
         openOn1(f);
         f.port.failPort(1, kNoAccess);
     },
     {kCaptionOpen, kLampMenuText, false, kNoAccessText},
     0,
     {"close", "commPort 1", "open 1 failed access-denied"}},
    {"OtherFailureWithoutText",
     [](Fixture& f) {
         // A failure without words of its own would leave the label blank, so a general message
         // takes its place.
         f.port.failPort(1, PortError{PortFailure::SetupFailed, U""});
     },
     {kCaptionOpen, kLampMenuText, false, messages::kPortOtherFailure},
     0,
     {"commPort 1", "open 1 failed setup-failed"}},
    {"SuccessClearsMessage",
     [](Fixture& f) {
         // The 0 makes the first click fail and leaves a message. Changing the number keeps that
         // message, so it is the successful open that clears it.
         text(f, U"0");
         openOn1(f);
         f.control.portTextChanged(U"5");
     },
     {kCaptionClose, kLampRed, true, U""},
     5,
     {"commPort 5", "open 5"}},
    // A number outside 16 bits touches nothing: the lamp stays black, the port as it was.
    {"NumberTooLarge",
     [](Fixture& f) { text(f, U"32768"); },
     {kCaptionOpen, kLampBlack, false, messages::kPortNumberOutOfRange},
     0,
     {}},
    {"NumberTooSmall",
     [](Fixture& f) { text(f, U"-32769"); },
     {kCaptionOpen, kLampBlack, false, messages::kPortNumberOutOfRange},
     0,
     {}},
    {"NumberTooLargeWhileOpen",
     [](Fixture& f) {
         // The text is read with its exponent, as 1000000000, which is above 32767. As the range
         // is checked before the port is touched, port 1 stays open and only the message changes.
         openOn1(f);
         text(f, U"1e9");
     },
     {kCaptionClose, kLampRed, true, messages::kPortNumberOutOfRange},
     1,
     {}},
    {"LargestNumber",
     [](Fixture& f) { text(f, U"32767"); },
     {kCaptionClose, kLampRed, true, U""},
     32767,
     {"commPort 32767", "open 32767"}},
};

class OpenCloseClick : public ::testing::TestWithParam<ClickCase> {};

TEST_P(OpenCloseClick, GivesTheTransition) {
    const ClickCase& c = GetParam();
    Fixture f;
    c.before(f);
    // Drops the calls made while preparing, so the case lists only what the click under test asked
    // for.
    f.port.clearCalls();

    f.control.openCloseClicked();

    expectPanel(f, c.after);
    EXPECT_EQ(f.port.portOpen() ? f.port.openedPort() : 0, c.openPort);
    EXPECT_EQ(f.port.calls(), c.calls);
    // An outcome reached within the click itself is not notified; the hang-up, fault and lookup
    // tests below, whose outcomes come from outside a click, each expect one notification.
    EXPECT_EQ(f.changedCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, OpenCloseClick, ::testing::ValuesIn(kClickCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The black lamp is seen only until a click gets as far as the port; closing or failing to open
// sets kLampMenuText instead.
TEST(PortControl, StartsClosedWithBlackLampAndDefaultControls) {
    Fixture f;
    EXPECT_EQ(toUtf8(f.panel.portText), "1");
    EXPECT_EQ(toUtf8(f.panel.rateText), "9600");
    expectPanel(f, {kCaptionOpen, kLampBlack, false, U""});
    EXPECT_THAT(f.port.calls(), IsEmpty());
}

// ---- the port-number change ----

TEST(PortControl, NumberChangeLeavesAnOpenPortOpenOnItsOldNumber) {
    Fixture f;
    openOn1(f);
    f.port.clearCalls();

    // Any change counts, even to an empty text: caption and lamp go to their closed look while
    // port 1 stays open, and the port is not asked for anything until the next click.
    f.control.portTextChanged(U"");

    expectPanel(f, {kCaptionOpen, kLampMenuText, true, U""});
    EXPECT_EQ(f.port.openedPort(), 1);
    EXPECT_THAT(f.port.calls(), IsEmpty());
}

// The old message stays although it was about port 1 and the text now says 2; only a later click
// replaces it.
TEST(PortControl, NumberChangeKeepsTheMessage) {
    Fixture f;
    f.port.failPort(1, kHeld);
    openOn1(f);

    f.control.portTextChanged(U"2");

    expectPanel(f, {kCaptionOpen, kLampMenuText, false, messages::kPortInUse});
}

// ---- the rate pick ----

struct RateCase {
    const char* name;
    Text picked;
    // Left empty for a text that is to be ignored; the test then expects the settings to stay at
    // 9600.
    std::vector<std::string> calls;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

const RateCase kRateCases[] = {
    {"R1200", U"1200", {"settings 1200,N,8,1"}},
    {"R2400", U"2400", {"settings 2400,N,8,1"}},
    {"R4800", U"4800", {"settings 4800,N,8,1"}},
    {"R9600", U"9600", {"settings 9600,N,8,1"}},
    {"R19200", U"19200", {"settings 19200,N,8,1"}},
    {"R38400", U"38400", {"settings 38400,N,8,1"}},
    {"NotInList", U"57600", {}},
    {"TrailingBlank", U"9600 ", {}},
    {"LeadingZero", U"09600", {}},
    {"Empty", U"", {}},
};

class RatePick : public ::testing::TestWithParam<RateCase> {};

// The pick is matched as text and not as a number, so "9600 " and "09600" are ignored. A listed
// rate is passed to the open port as new settings, without a close and reopen.
TEST_P(RatePick, SetsOnlyAListedRateAndLeavesTheOpenPortOpen) {
    const RateCase& c = GetParam();
    Fixture f;
    openOn1(f);
    f.port.clearCalls();
    const Panel before = f.visible();

    f.control.ratePicked(c.picked);

    EXPECT_EQ(f.port.calls(), c.calls);
    expectPanel(f, before);
    // The expected settings are cut from the expected call: "settings " is 9 characters long, so
    // "settings 1200,N,8,1" leaves "1200,N,8,1".
    EXPECT_EQ(toUtf8(f.port.settings().text()),
              c.calls.empty() ? "9600,N,8,1" : c.calls[0].substr(9));
}

INSTANTIATE_TEST_SUITE_P(Table, RatePick, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the whole story of a failure, for the label's tool tip ----

TEST(PortControl, AFailureKeepsItsShortMessageAndThePortsStoryForTheToolTip) {
    Fixture f;
    // The fake builds its story from this word, the kind of failure and the port number, which
    // shows that the tool tip's text came from the port and belongs to this failure.
    f.port.setDetails(U"story", U"");
    f.port.failNextOpen(PortError{PortFailure::AccessDenied, U"无权使用串口"});
    f.click(U"3");
    EXPECT_EQ(toUtf8(f.panel.label.text()), "无权使用串口");
    EXPECT_EQ(toUtf8(f.panel.label.story()), "story access-denied 3");
    EXPECT_TRUE(f.panel.label.shows(messages::poster::kPort));  // the story is of the message shown

    // The port is never asked about this number, so the story here is the control's own and
    // explains the allowed range.
    f.click(U"99999");
    EXPECT_EQ(toUtf8(f.panel.label.text()), toUtf8(messages::kPortNumberOutOfRange));
    EXPECT_EQ(toUtf8(f.panel.label.story()), "串口号须为1到32767的整数。");

    // failNextOpen() held for a single open, so this click on the same port succeeds and there is
    // an open line to lose.
    f.click(U"3");
    f.port.hangUp();
    EXPECT_EQ(toUtf8(f.panel.label.text()), toUtf8(messages::kPortHungUp));
    EXPECT_EQ(toUtf8(f.panel.label.story()), "story hung-up 3");
}

// ---- the label after each failure of an open, with the texts the real port gives ----

struct OpenFailureCase {
    const char* name;
    PortError failure;
    Text label;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenFailureLabel : public ::testing::TestWithParam<OpenFailureCase> {};

// Runs each failure through both branches with a fresh fixture. In the close branch the port is
// opened before the failure is set, so that the failure strikes the reopening and not the first
// open.
TEST_P(OpenFailureLabel, ShowsTheFailuresOwnMessage) {
    for (const bool closeBranch : {false, true}) {
        SCOPED_TRACE(closeBranch ? "close branch" : "open branch");
        Fixture f;
        if (closeBranch) {
            openOn1(f);
        }
        f.port.failNextOpen(GetParam().failure);
        f.control.openCloseClicked();
        EXPECT_EQ(toUtf8(f.panel.label.text()), toUtf8(GetParam().label));
        EXPECT_EQ(f.panel.lamp, kLampMenuText);
        EXPECT_FALSE(f.port.portOpen());
    }
}

// Covers which text wins: a missing port gets the fixed message unless the failure carries the
// system-console text, and a failure of another kind shows its own text or, when that is empty,
// the general one.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailureLabel,
    ::testing::Values(
        OpenFailureCase{
            "NoSuchPort", {PortFailure::NoSuchPort, messages::kNoSuchPort}, messages::kNoSuchPort},
        // Whatever text another port gives with no such port, the label says the port is not
        // there...
        OpenFailureCase{
            "NoSuchPortOtherText", {PortFailure::NoSuchPort, U"gone"}, messages::kNoSuchPort},
        // ...but the kernel's console UART is there, and the station may not use it.
        OpenFailureCase{"SystemConsole",
                        {PortFailure::NoSuchPort, messages::kPortSystemConsole},
                        messages::kPortSystemConsole},
        OpenFailureCase{"InUse", {PortFailure::InUse, messages::kPortInUse}, messages::kPortInUse},
        OpenFailureCase{"AccessDenied",
                        {PortFailure::AccessDenied, messages::kPortAccessDenied},
                        messages::kPortAccessDenied},
        OpenFailureCase{"SetupFailed",
                        {PortFailure::SetupFailed, messages::kPortSetupFailed},
                        messages::kPortSetupFailed},
        OpenFailureCase{
            "OtherWithoutText", {PortFailure::SetupFailed, U""}, messages::kPortOtherFailure}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- another program reading the open port ----

TEST(PortControl, AnotherReaderIsShownWithItsStoryAndThePortStaysOpen) {
    Fixture f;
    f.port.setDetails(U"story", U"");
    openOn1(f);

    // A read fault is not a hang-up: caption, lamp and port stay as they were and only the label
    // changes. No click is running, so the owner has to be notified to show it.
    f.port.deliverFault(PortFault::ReadFailed, {});

    expectPanel(f, {kCaptionClose, kLampRed, true, messages::kPortReadElsewhere});
    EXPECT_EQ(toUtf8(f.panel.label.story()), "story read-elsewhere 1");
    EXPECT_EQ(f.changedCalls, 1);
}

// ---- a hang-up of the open port ----

// While the port looks for its device elsewhere (another console numbering), the click has
// shown 正在查找串口 and ended; clicks meanwhile do nothing; the open follows the lookup, in the
// branch the click took, with its usual outcome.
struct LookupCase {
    const char* name;
    // Runs before lookups are held, so an open done here finishes within its own click.
    std::function<void(Fixture&)> before;
    Text captionWhileLooking;
    Panel after;
};

class HeldLookup : public ::testing::TestWithParam<LookupCase> {};

// The held click returns with the lookup pending, and its caption has already changed to what the
// branch aims at. finishLookup() then runs the rest of the branch, which may set the caption back
// when the open fails.
TEST_P(HeldLookup, TheOpenFollowsTheLookupAndClicksBetweenAreIgnored) {
    const LookupCase& c = GetParam();
    Fixture f;
    c.before(f);
    f.port.holdLookups(true);
    f.control.openCloseClicked();
    EXPECT_EQ(toUtf8(f.panel.label.text()), toUtf8(messages::kPortLookingUp));
    EXPECT_EQ(toUtf8(f.panel.caption), toUtf8(c.captionWhileLooking));
    f.port.clearCalls();
    f.control.openCloseClicked();
    f.control.openCloseClicked();
    // Neither click may queue a second open or close the port, or the pending lookup would finish
    // on a port in another state.
    EXPECT_THAT(f.port.calls(), IsEmpty());
    EXPECT_TRUE(f.control.lookingUp());

    const int changedBefore = f.changedCalls;
    ASSERT_TRUE(f.port.finishLookup());
    expectPanel(f, c.after);
    EXPECT_FALSE(f.control.lookingUp());
    // The click that began this ended long before, so the outcome is notified once, on top of
    // whatever the preparation caused.
    EXPECT_EQ(f.changedCalls, changedBefore + 1);  // the window shows the outcome
}

// In the close branch case the preparing click opens port 3, so the held click is the closing one:
// its reopening waits for the lookup, and the port is closed again at the end.
INSTANTIATE_TEST_SUITE_P(
    PortControl, HeldLookup,
    ::testing::Values(LookupCase{"OpenBranchOpens",
                                 [](Fixture& f) { f.control.portTextChanged(U"3"); },
                                 kCaptionClose,
                                 {kCaptionClose, kLampRed, true, U""}},
                      LookupCase{"OpenBranchFails",
                                 [](Fixture& f) {
                                     f.control.portTextChanged(U"3");
                                     f.port.failPort(3, kHeld);
                                 },
                                 kCaptionClose,
                                 {kCaptionOpen, kLampMenuText, false, messages::kPortInUse}},
                      LookupCase{"CloseBranchOpensAndClosesAgain",
                                 [](Fixture& f) { f.click(U"3"); },
                                 kCaptionOpen,
                                 {kCaptionOpen, kLampMenuText, false, U""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The port has closed itself by the time the control hears of it, so the next click takes the open
// branch and its calls start with the number, not with a close.
TEST(PortControl, HangUpShowsTheLostPortOnceAndTheNextClickOpensAgain) {
    Fixture f;
    openOn1(f);

    f.port.hangUp();

    expectPanel(f, {kCaptionOpen, kLampMenuText, false, messages::kPortHungUp});
    EXPECT_EQ(f.changedCalls, 1);

    f.port.clearCalls();
    f.control.openCloseClicked();
    expectPanel(f, {kCaptionClose, kLampRed, true, U""});
    EXPECT_THAT(f.port.calls(), ElementsAre("commPort 1", "open 1"));
}

// The inner block ends the control and its clock while port and panel live on. The control must
// have taken its handler off the port by then, or the hang-up would call into a destroyed object;
// the label staying empty shows that nobody was told.
TEST(PortControl, HangUpAfterPortControlIsGoneReachesNobody) {
    FakeSerialPort port;
    PortPanel panel;
    {
        FakeClock clock;
        PortControl control(port, panel, clock);
        control.openCloseClicked();
    }
    port.hangUp();
    EXPECT_FALSE(port.portOpen());
    EXPECT_EQ(toUtf8(panel.label.text()), "");
}

}  // namespace
}  // namespace tiltcal::serial
