// SPDX-License-Identifier: MIT
// The scan joined to the console window over the in-memory port: how it is opened, that the
// port's bytes are the scan's while it runs and the run's again after, and what 使用 does.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <memory>
#include <string>

#include "../console/form_fixture.h"
#include "../support/replies.h"
#include "scan/binding.h"
#include "scan/scan_window.h"

namespace tiltcal::scan {
namespace {

using console::testing::Bytes;
using namespace std::chrono_literals;

Bytes reply(int address, std::uint8_t kind, std::uint16_t serial = 77) {
    return tiltcal::testing::replyBytes(
        static_cast<std::uint8_t>(address), kind,
        {0x07, 0xE3, 0x05, 0x06, 0x02, 0x03, static_cast<std::uint8_t>(serial >> 8),
         static_cast<std::uint8_t>(serial & 0xFF)});
}

class ScanOnConsole : public console::testing::FormTest {
  protected:
    void beforeShow() override {
        auto& hooks = form->console().hooks;
        hooks.appendDataLogLine = [this](console::RunState&, const console::Reading&) { ++logged; };
        observing = hooks.readingTaken.add([this](const console::Reading&) { ++observed; });
        binding = std::make_unique<ScanBinding>(*form, port, clock);
    }
    void TearDown() override {
        binding.reset();
        observing.reset();
    }

    ScanPlan plan(int first, int last) const {
        ScanPlan p;
        p.rates = {19200};
        p.firstAddress = first;
        p.lastAddress = last;
        return p;
    }
    /// Time passes on the fake clock; the scan's timer, on the real one, sees it within its
    /// next period.
    bool scanEnds() {
        return QTest::qWaitFor(
            [this] {
                clock.advance(1s);
                return !binding->scan().active();
            },
            10'000);
    }
    QAction* actionOfF3() const {
        for (QAction* a : form->actions()) {
            if (a->shortcut() == QKeySequence(Qt::Key_F3)) {
                return a;
            }
        }
        return nullptr;
    }

    std::unique_ptr<ScanBinding> binding;
    int logged = 0;
    int observed = 0;
    console::Subscription observing;
};

TEST_F(ScanOnConsole, F3AndTheContextMenuOpenTheWindow) {
    QAction* action = actionOfF3();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text().toStdString(), "查找传感器");
    EXPECT_EQ(form->contextMenuPolicy(), Qt::ActionsContextMenu);
    action->trigger();
    ASSERT_NE(binding->window(), nullptr);
    EXPECT_TRUE(binding->window()->isVisible());
    EXPECT_EQ(binding->window()->windowTitle().toStdString(), "查找传感器");
    // The current rate first, all six ticked, addresses 0-255.
    const ScanPlan chosen = binding->window()->chosenPlan(9600);
    EXPECT_EQ(chosen.rates, defaultRates(9600));
    EXPECT_EQ(chosen.firstAddress, 0);
    EXPECT_EQ(chosen.lastAddress, 255);
}

TEST_F(ScanOnConsole, WithThePortClosedItSaysSoAndSendsNothing) {
    click("Command1");  // closed again
    ASSERT_FALSE(port.portOpen());
    binding->open();
    const std::string said = binding->window()->outcomeLabel()->text().toStdString();
    EXPECT_NE(said.find("串口未打开"), std::string::npos) << said;
    QTest::mouseClick(binding->window()->startButton(), Qt::LeftButton);
    EXPECT_EQ(binding->scan().state(), ScanState::Idle);
    EXPECT_TRUE(port.writes().empty());
}

TEST_F(ScanOnConsole, RepliesDuringTheScanAreTheScansAndTheRunsAfterIt) {
    click("Hexx");
    receiveHex(reply(2, 0x00));
    ASSERT_EQ(logged, 1);
    ASSERT_EQ(observed, 1);
    const std::string shownBefore = text("Label1");
    const std::string identityBefore = text("Label20");
    port.clearWrites();

    binding->start(plan(2, 3));
    ASSERT_TRUE(binding->scan().active());
    EXPECT_FALSE(form->isEnabled());  // no command goes out at the scan's rate meanwhile
    EXPECT_EQ(port.settings().baud, 19200);
    // A reading streamed meanwhile and the answer of address 2: both the scan's.
    receiveHex(reply(2, 0x00));
    receiveHex(reply(2, protocol::kParameterReplyKind, 4242));
    EXPECT_EQ(port.writes().size(), 2u);  // on to address 3 at once
    EXPECT_TRUE(binding->window()->isVisible());
    EXPECT_EQ(binding->window()->table()->rowCount(), 1);
    ASSERT_TRUE(scanEnds());
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(text("Label1"), shownBefore);
    EXPECT_EQ(text("Label20"), identityBefore);
    EXPECT_EQ(form->console().runState().serialNumber, 0);

    // Afterwards: the port at its rate and its bytes the run's again.
    EXPECT_EQ(port.settings().baud, 9600);
    EXPECT_TRUE(form->isEnabled());
    EXPECT_FALSE(form->console().hooks.portLent);
    receiveHex(reply(2, 0x00));
    EXPECT_EQ(logged, 2);
    EXPECT_EQ(observed, 2);
    // The outcome stays at hand on the message label.
    const std::string tip = widget("Label22")->toolTip().toStdString();
    EXPECT_NE(tip.find("找到 1 个传感器"), std::string::npos) << tip;

    QTableWidget* table = binding->window()->table();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text().toStdString(), "2");
    EXPECT_EQ(table->item(0, 1)->text().toStdString(), "19200");
    EXPECT_EQ(table->item(0, 2)->text().toStdString(), "2019/5/6");
    EXPECT_EQ(table->item(0, 5)->text().toStdString(), "4242");
    EXPECT_EQ(table->item(0, 6)->text().toStdString(), "数据校验正确");
}

TEST_F(ScanOnConsole, UseSetsTheConsolesRateAndAddress) {
    binding->start(plan(36, 37));
    port.pushInput(reply(36, 0x00));  // nobody at 36 but a stray reading
    ASSERT_TRUE(scanEnds());
    ASSERT_FALSE(binding->scan().active());
    binding->start(plan(40, 41));
    receiveHex(reply(40, protocol::kParameterReplyKind));
    ASSERT_TRUE(scanEnds());
    QTableWidget* table = binding->window()->table();
    ASSERT_EQ(table->rowCount(), 1);
    QTest::mouseClick(binding->window()->useButton(), Qt::LeftButton);
    EXPECT_EQ(form->controlAs<QComboBox>("Combo1")->currentText().toStdString(), "19200");
    EXPECT_EQ(port.settings().baud, 19200);
    EXPECT_EQ(text("Text2"), "40");
    EXPECT_EQ(form->console().runState().deviceAddress, 40);
    // The next command goes to the sensor found.
    port.clearWrites();
    click("Command19");
    ASSERT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.writes()[0][3], 40);
}

TEST_F(ScanOnConsole, ClosingTheWindowStopsTheScanWithinOneWait) {
    binding->start(plan(0, 255));
    ASSERT_TRUE(binding->scan().active());
    binding->window()->close();
    EXPECT_EQ(binding->scan().state(), ScanState::Cancelling);
    ASSERT_TRUE(scanEnds());
    EXPECT_EQ(binding->scan().state(), ScanState::Cancelled);
    EXPECT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.settings().baud, 9600);
    EXPECT_TRUE(form->isEnabled());
}

}  // namespace
}  // namespace tiltcal::scan
