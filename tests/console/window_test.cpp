// SPDX-License-Identifier: MIT
// The window: controls built from the table, focus order, the port panel binding, start-up
// and close.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QLineEdit>
#include <ostream>
#include <string>
#include <vector>

#include "../support/replies.h"
#include "console/controls.h"
#include "form_fixture.h"

namespace tiltcal::console::testing {
namespace {

// Google Test cases that bring up a calibration window on a fake port, drive it with simulated
// clicks, keys and incoming bytes, and read back its geometry, captions, colours, run state and
// the calls made on the port. The fixtures build on FormTest and choose in beforeShow how the
// window comes up: FreshWindow and StartUp leave the port closed, while PortOpen begins with it
// open. Hooks that start-up calls must be set in beforeShow, because start-up has already run when
// a test body begins. ControlCase rows feed the spot check of places and captions.
struct ControlCase {
    const char* name;
    QRect pixels;
    // nullptr skips the caption check, as for Shape2; an empty string still requires the control
    // to show no text.
    const char* caption;
};

// Google Test finds this by argument-dependent lookup, so it must stay in the namespace of
// ControlCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

// Pixels are round(twips / 15).
const ControlCase kSpotChecks[] = {
    {"Label1", {104, 8, 393, 25}, " "},
    {"Label22", {488, 40, 93, 21}, ""},
    {"Text6", {536, 84, 25, 25}, "1"},
    {"Combo1", {444, 84, 77, 24}, "9600"},
    {"Command1", {504, 116, 69, 25}, "打开串口"},
    {"Shape2", {568, 88, 13, 13}, nullptr},
    {"Text2", {216, 112, 73, 25}, "2"},
    {"Label10", {8, 48, 73, 25}, "x轴角度："},
    {"Label8", {304, 40, 129, 29}, " "},
    {"sudu2", {8, 208, 69, 25}, "速度2"},
    {"HF_shezhi", {416, 328, 69, 29}, "恢复工厂零点"},
    {"Label13", {0, 416, 33, 17}, "日期"},
    {"Text1", {40, 416, 97, 25}, "2006/02/03"},
    {"Label20", {424, 448, 65, 25}, ""},
    {"Command19", {504, 448, 69, 29}, "读出参数"},
    {"jieshu", {496, 360, 73, 29}, "结束"},
};

/// The window as it comes up: port closed, nothing clicked.
class FreshWindow : public FormTest {
  protected:
    // Tests that need an open port click Command1 themselves.
    void beforeShow() override { openPortFirst = false; }
};

// WithParamInterface rather than TestWithParam, because FormTest is already a fixture and a second
// ::testing::Test base would be ambiguous.
class ControlSpotCheck : public FreshWindow, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlSpotCheck, HasItsPlaceAndCaption) {
    const ControlCase& c = GetParam();
    EXPECT_EQ(widget(c.name)->geometry(), c.pixels);
    if (c.caption) {
        // A combo box is compared by its current text, so Combo1 must come up showing 9600. The
        // cast gives null for other widgets, which go through text().
        if (auto* combo = qobject_cast<QComboBox*>(widget(c.name))) {
            EXPECT_EQ(u8(combo->currentText()), c.caption);
        } else {
            EXPECT_EQ(text(c.name), c.caption);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ControlSpotCheck, ::testing::ValuesIn(kSpotChecks),
                         [](const ::testing::TestParamInfo<ControlCase>& info) {
                             // The control name becomes the last part of the test name, so names
                             // in kSpotChecks must be unique and hold just letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });

using Window = FreshWindow;

TEST_F(Window, EveryControlOfTheTableIsBuiltAsTheTableSays) {
    for (const ControlRow& row : kControls) {
        // Adds the row's name to failures inside this pass of the loop, which would otherwise not
        // tell which control was wrong.
        SCOPED_TRACE(row.name);
        QWidget* w = form->controlWidget(row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->objectName(), row.name);
        EXPECT_EQ(w->parentWidget(), form.get());
        EXPECT_EQ(w->isEnabled(), row.enabled);
        // A row with the default font must follow the form's own font; other rows fix family, size
        // and weight.
        if (row.font.isDefault()) {
            EXPECT_EQ(w->font(), form->font());
        } else {
            EXPECT_EQ(u8(w->font().family()), "宋体");
            EXPECT_EQ(w->font().pointSizeF(), row.font.points);
            EXPECT_EQ(w->font().bold(), row.font.bold);
        }
        // The type actually built selects the extra checks; the cast gives null for other controls
        // and the block is skipped.
        if (auto* label = dynamic_cast<ColourLabel*>(w)) {
            EXPECT_EQ(label->hasBackColour(), row.colour.set);
            if (row.colour.set) {
                EXPECT_EQ(label->backColour(), row.colour.value);
            }
        }
        if (auto* button = dynamic_cast<CommandButton*>(w)) {
            // A button counts as graphical exactly when its row sets a colour.
            EXPECT_EQ(button->isGraphical(), row.colour.set);
            // Qt lets Enter press an auto-default button in a dialog, which would go against
            // EnterOnAFocusedButtonTriggersNothing.
            EXPECT_FALSE(button->autoDefault());
        }
    }
}

TEST_F(Window, CommandTableAgreesWithTheControlTable) {
    for (const CommandButtonRow& button : kCommandButtons) {
        // The lookup runs from the command table to the control table; a CommandButton row with no
        // command entry is not reported here.
        const ControlRow* row = findControl(button.name);
        ASSERT_NE(row, nullptr) << button.name;
        EXPECT_EQ(row->kind, ControlKind::CommandButton) << button.name;
    }
}

TEST_F(Window, ColoursAndFaces) {
    // The stored number is kept as given, 0x80000009; the grab below shows that it is painted as
    // white.
    EXPECT_EQ(form->controlAs<ColourLabel>("Label1")->backColour(), 0x80000009u);
    // What the label paints behind its text (its corner holds no glyph).
    EXPECT_EQ(widget("Label1")->grab().toImage().pixelColor(widget("Label1")->rect().bottomRight()),
              QColor(255, 255, 255));
    EXPECT_EQ(form->controlAs<ColourLabel>("Label6")->backColour(), 0x000000FFu);
    EXPECT_EQ(form->controlAs<LampShape>("Shape2")->fillColour(), 0x00000000u);
    EXPECT_EQ(form->controlAs<CommandButton>("JL_max")->faceColour(), rgb(255, 255, 128));
    // The palette must carry the same colour as faceColour(), since the two are read separately.
    EXPECT_EQ(widget("JL_max")->palette().color(QPalette::Button), QColor(255, 255, 128));
    EXPECT_EQ(widget("Command6")->palette().color(QPalette::Button), QColor(128, 255, 128));
    EXPECT_EQ(widget("jieshu")->palette().color(QPalette::Button), QColor(255, 0, 0));
    EXPECT_FALSE(form->controlAs<CommandButton>("sudu1")->isGraphical());
    EXPECT_EQ(colourOf(kMenuText), QColor(0, 0, 0));
}

TEST_F(Window, CaptionSizeButtonsAndIcon) {
    EXPECT_EQ(u8(form->windowTitle()), "Ostrelle（0.1）（31XR）");
    EXPECT_EQ(form->size(), QSize(587, 487));
    // Equal minimum and maximum sizes keep the user from resizing the window.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    const QList<QSize> sizes = form->windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(48, 48)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    // One artwork: the window shows the very images the install ships as the desktop icon.
    for (int side : {48, 32}) {
        // %1 becomes the side, giving tiltcal-48.png and then tiltcal-32.png in the icon
        // directory.
        const QImage shipped(QStringLiteral(TILTCAL_ICON_DIR "/tiltcal-%1.png").arg(side));
        // A file that cannot be loaded gives a null image, so the test stops here with the size
        // instead of comparing pixels.
        ASSERT_FALSE(shipped.isNull()) << side;
        const QImage shown = form->windowIcon().pixmap(QSize(side, side)).toImage();
        // QImage treats images of different formats as unequal, so both sides are brought to one
        // format first.
        EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  shipped.convertToFormat(QImage::Format_ARGB32_Premultiplied))
            << side;
    }
}

TEST_F(Window, FocusStartsOnDizhiAndTabSkipsDisabledControls) {
    // Qt reports a focus widget just for the active window; without this wait focusWidget() could
    // be null and the Tab clicks would have no target.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    const auto current = [this]() -> std::string {
        QWidget* w = QApplication::focusWidget();
        // The edit field of the combo box stands for the box.
        while (w && w->parentWidget() != form.get()) {
            w = w->parentWidget();
        }
        return w ? u8(w->objectName()) : "(none)";
    };
    // Dizhi stands at both ends, so the list also proves that the tab chain closes: 36 entries, 35
    // different controls, 35 Tab presses.
    const std::vector<std::string> order = {
        "Dizhi",       "HF_shezhi", "Hexx",      "ASCII",    "jieshu",    "KS_biaoding",
        "Text2",       "Command19", "Command18", "Danci",    "LX_shuchu", "sudu5",
        "sudu4",       "sudu3",     "sudu2",     "sudu1",    "YY_0",      "XX_0",
        "JL_lingdian", "Y0_zheng",  "X0_zheng",  "JL_max",   "X0_fu",     "Y0_fu",
        "WJ_baocun",   "Text5",     "Text4",     "Text3",    "Text1",     "Text6",
        "Command1",    "Combo1",    "Command6",  "Command7", "Command2",  "Dizhi"};
    std::vector<std::string> seen{current()};
    for (std::size_t i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen.push_back(current());
    }
    // Comparing whole lists shows the complete path on failure, not just the first wrong stop.
    EXPECT_EQ(seen, order);
}

TEST_F(Window, EnterOnAFocusedButtonTriggersNothing) {
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    widget("sudu1")->setFocus();
    QTest::keyClick(widget("sudu1"), Qt::Key_Return);
    QTest::keyClick(widget("sudu1"), Qt::Key_Escape);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Window, TypingARateAppliesNothingPickingOneDoes) {
    click("Command1");
    auto* combo = form->controlAs<QComboBox>("Combo1");
    // Drops the calls made by opening the port, so that the counts below cover the rate change
    // alone.
    port.clearCalls();
    combo->setFocus();
    // Typing then replaces the 9600 in the field instead of adding to it.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), "19200");
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    widget("Text2")->setFocus();  // editing finished
    EXPECT_EQ(u8(combo->currentText()), "19200");
    EXPECT_TRUE(port.calls().empty());
    // An editable QComboBox by default appends typed text to its list on Return; a count of 6
    // shows that this is turned off.
    EXPECT_EQ(combo->count(), 6);  // nothing typed joins the list

    // A pick from the opened list.
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    // Row 1 is the second entry, the 2400 expected in the settings call below.
    list->setCurrentIndex(list->model()->index(1, 0));
    QTest::keyClick(list, Qt::Key_Return);
    // Runs the event loop briefly, so that work queued by the pick is done before the calls are
    // counted.
    QTest::qWait(1);
    // Stops the test if there is no call, since the next line reads calls()[0].
    ASSERT_EQ(port.calls().size(), 1u);
    EXPECT_EQ(port.calls()[0], "settings 2400,N,8,1");
    EXPECT_EQ(form->console().quietWindow().count(), 9);
    EXPECT_TRUE(port.portOpen());  // the open port is neither closed nor re-opened
}

TEST_F(Window, PortNumberChangeRunsOnEveryChangeIncludingEmpty) {
    click("Command1");
    ASSERT_EQ(text("Command1"), "关闭串口");
    EXPECT_EQ(form->controlAs<LampShape>("Shape2")->fillColour(), 0x000000FFu);
    // The change alone turns the caption and the lamp back, although the port itself stays open.
    setBox("Text6", "");
    EXPECT_EQ(text("Command1"), "打开串口");
    EXPECT_EQ(form->controlAs<LampShape>("Shape2")->fillColour(), 0x80000007u);
    EXPECT_TRUE(port.portOpen());  // on its old number until the next click
    // The caption already offers to open, so this click is an attempt to open, not a plain close.
    // It fails for the new number and leaves the old port closed as well.
    click("Command1");             // port 0 does not exist
    EXPECT_EQ(text("Label22"), "串口不存在");
    EXPECT_FALSE(port.portOpen());
}

TEST_F(Window, HangUpIsShownAtOnce) {
    click("Command1");
    // No wait stands between the hang-up and the checks, so the window must change within this
    // call.
    port.hangUp();
    EXPECT_EQ(text("Command1"), "打开串口");
    EXPECT_EQ(text("Label22"), "串口已断开");
    EXPECT_EQ(form->controlAs<LampShape>("Shape2")->fillColour(), 0x80000007u);
}

// Opening the port forgets what the receiver held from before and counts the dropped bytes
// afresh, whether the open went through at once or had to wait for the port's lookup.
class PortOpen : public FormTest, public ::testing::WithParamInterface<bool> {};

// A reply is 15 bytes, split here into 8 before the reopening and 7 after it. Had the 8 survived,
// the two parts would join into one reading; forgotten, they leave 7 bytes without a header, which
// are dropped.
TEST_P(PortOpen, ForgetsWhatTheReceiverHeldAndCountsDroppedBytesAfresh) {
    const bool lookupWaits = GetParam();
    int readings = 0;
    const Subscription counted =
        form->console().hooks.readingTaken.add([&](const Reading&) { ++readings; });
    const Bytes reply = tiltcal::testing::measurementReply(2, 0x1234, 300, -200, 200);
    click("Hexx");
    port.pushInput(Bytes(15, 0x00));  // no header: dropped
    // The quiet time has to pass before the 15 stray bytes are given up and counted.
    passTime(form->console().quietWindow());
    port.pushInput(Bytes(reply.begin(), reply.begin() + 8));  // the head of a reply: held
    // 15 and not 23: the 8 bytes of the head are held, not dropped.
    ASSERT_EQ(form->console().droppedBytes(), 15u);

    click("Command1");  // closed
    // Set between the two clicks, so it is the reopening whose lookup is held back.
    port.holdLookups(lookupWaits);
    click("Command1");  // open again
    if (lookupWaits) {
        EXPECT_EQ(text("Label22"), "正在查找串口");
        ASSERT_TRUE(port.finishLookup());
    }
    ASSERT_TRUE(port.portOpen());
    // Checked before new bytes arrive, so the 0 comes from the opening itself.
    EXPECT_EQ(form->console().droppedBytes(), 0u);

    port.pushInput(Bytes(reply.begin() + 8, reply.end()));  // the rest, on the line now open
    passTime(form->console().quietWindow());
    EXPECT_EQ(readings, 0) << "bytes from before the open made a reading";
    // Just the 7 late bytes; without the fresh start the earlier 15 would be included.
    EXPECT_EQ(form->console().droppedBytes(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Window, PortOpen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterTheLookup" : "AtOnce";
                         });

TEST_F(Window, FileButtonsAndCloseRunTheirHooks) {
    std::string ran;
    ConsoleHooks& hooks = form->console().hooks;
    hooks.keepDataLogClicked = [&](RunState&) { ran += "keep "; };
    hooks.recordFileClicked = [&](RunState&) { ran += "record "; };
    hooks.endClicked = [&](RunState&) { ran += "end "; };
    // No trailing space, so a second run of this hook would show as "closedclosed".
    hooks.windowClosed = [&](RunState&) { ran += "closed"; };
    click("WJ_baocun");
    click("Command2");
    click("jieshu");
    EXPECT_TRUE(form->close());
    EXPECT_EQ(ran, "keep record end closed");
    EXPECT_TRUE(writes().empty());
}

class StartUp : public FormTest {
  protected:
    void beforeShow() override {
        openPortFirst = false;
        ConsoleHooks& hooks = form->console().hooks;
        // Makes a hook that records its step number with the Text2 box, the device address and the
        // data log name as they stand when the step runs.
        const auto note = [this](const char* step) {
            return [this, step](RunState& state) {
                steps += std::string(step) + "(" + text("Text2") + "," +
                         std::to_string(state.deviceAddress) + "," +
                         tiltcal::toUtf8(state.records.dataLog.dataLogName) + ")";
            };
        };
        hooks.startUpChangeDirectory = note("10");
        hooks.startUpOpenDataLog = note("11");
    }
    // Filled by the hooks while the window starts up, before the test body runs.
    std::string steps;
};

TEST_F(StartUp, RunsItsStepsInOrder) {
    // Both steps see "2" in the box but address 0: the address is taken from the box after them,
    // and the next check finds it as 2. The log name is already set by step 10.
    EXPECT_EQ(steps, "10(2,0,倾角数据记录.txt)11(2,0,倾角数据记录.txt)");
    const RunState& s = form->console().runState();
    EXPECT_EQ(s.deviceAddress, 2);
    EXPECT_EQ(s.records.dataLog.logCounter, 1);
    // The line number is padded with spaces to six characters.
    EXPECT_EQ(tiltcal::toUtf8(s.records.dataLog.logLineNo), "1     ");
    EXPECT_EQ(s.records.factoryRecord.recordCounter, 1);
    EXPECT_EQ(s.serialNumber, 0);
    EXPECT_TRUE(s.records.factoryRecord.serialHeaderPending);
    EXPECT_FALSE(s.records.factoryRecord.recordRequested);
    EXPECT_FALSE(s.records.dataLog.keepDataLog);
    EXPECT_EQ(tiltcal::toUtf8(s.records.factoryRecord.factoryRecordName),
              "倾角（0.1） 出厂记录(31XR).txt");
    EXPECT_TRUE(form->console().clockTexts().dateText.empty());
    EXPECT_FALSE(port.portOpen());
    EXPECT_FALSE(form->console().asciiEnabled());
    EXPECT_FALSE(form->console().hexEnabled());
    EXPECT_FALSE(form->wakeTimer().isActive());  // nothing polls at start-up
    // Showing the window again does not run start-up again.
    form->hide();
    form->show();
    // The search starts at index 1 to pass over the "10" that opens the string; a second start-up
    // would append another.
    EXPECT_EQ(steps.find("10", 1), std::string::npos);
}

}  // namespace
}  // namespace tiltcal::console::testing
