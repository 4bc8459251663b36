// SPDX-License-Identifier: MIT
// The trend joined to the console window over the in-memory port: what reaches the history,
// how the window is opened, what it shows, what it keeps in the settings file, what it exports.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "../console/form_fixture.h"
#include "../support/scratch_mount.h"
#include "trend/binding.h"
#include "trend/csv.h"
#include "trend/plot.h"
#include "trend/trend_window.h"

namespace tiltcal::trend {
namespace {

using console::testing::Bytes;

constexpr std::int64_t kStart = 1'709'791'503'120;

struct FakeTrendClock final : TrendClock {
    std::int64_t ms = kStart;
    std::int64_t nowMs() const override { return ms; }
};

/// A 15-byte reply of `kind` with X and Y in hundredths; the check byte right or wrong.
Bytes reply(std::int16_t x, std::int16_t y, bool checkOk = true, std::uint8_t kind = 0x00) {
    Bytes b{0xAA,
            0xAA,
            0x0C,
            0x02,
            kind,
            0x12,
            0x34,
            0x01,
            0x2C,
            static_cast<std::uint8_t>(static_cast<std::uint16_t>(x) >> 8),
            static_cast<std::uint8_t>(x & 0xFF),
            static_cast<std::uint8_t>(static_cast<std::uint16_t>(y) >> 8),
            static_cast<std::uint8_t>(y & 0xFF),
            0x00,
            0x00};
    std::uint8_t sum = 0;
    for (std::uint8_t v : b) {
        sum ^= v;
    }
    b[13] = checkOk ? sum : static_cast<std::uint8_t>(sum ^ 0x5A);
    return b;
}

class TrendOnConsole : public console::testing::FormTest {
  protected:
    void beforeShow() override {
        ASSERT_TRUE(dir.isValid());
        settingsFile =
            std::make_unique<QSettings>(dir.filePath("tiltcal.ini"), QSettings::IniFormat);
        form->console().hooks.appendDataLogLine = [this](console::RunState&,
                                                         const console::Reading&) {
            ++logged;
            loggedBeforeTrend = binding && binding->history().run().count() < logged;
        };
        binding = std::make_unique<TrendBinding>(*form, trendClock, *settingsFile);
    }
    void TearDown() override {
        binding.reset();
        form.reset();
    }

    /// A reading arrives 100 ms after the one before.
    void receive(const Bytes& bytes) {
        trendClock.ms += 100;
        receiveHex(bytes);
    }
    TrendWindow& window() {
        binding->open();
        return *binding->window();
    }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> settingsFile;
    FakeTrendClock trendClock;
    std::unique_ptr<TrendBinding> binding;
    int logged = 0;
    bool loggedBeforeTrend = false;
};

TEST_F(TrendOnConsole, HexReadingsReachTheHistoryAfterTheDataLogButParameterRepliesDoNot) {
    click("Hexx");
    receive(reply(1234, -56));
    EXPECT_TRUE(loggedBeforeTrend);
    receive(reply(1, 2, false));
    receive(reply(7, 9, true, 0xCD));  // the identity: logged, not plotted or counted
    EXPECT_EQ(logged, 3);
    const TrendStats& run = binding->history().run();
    EXPECT_EQ(run.count(), 2);
    EXPECT_EQ(run.failedChecks(), 1);
    EXPECT_DOUBLE_EQ(run.x().max(), 12.34);
    EXPECT_EQ(run.lastMs(), kStart + 200);
    // Collected with the window never opened.
    EXPECT_EQ(binding->window(), nullptr);
}

TEST_F(TrendOnConsole, AnotherReadingObserverOutlivesTheTrend) {
    std::vector<std::int16_t> observed;
    console::Subscription observer = form->console().hooks.readingTaken.add(
        [&](const console::Reading& reading) { observed.push_back(reading.frame.xAngle); });
    click("Hexx");
    receive(reply(1, 0));
    EXPECT_EQ(binding->history().run().count(), 1);

    binding.reset();
    receive(reply(2, 0));

    EXPECT_EQ(observed, (std::vector<std::int16_t>{1, 2}));
    EXPECT_EQ(logged, 2);
}

TEST_F(TrendOnConsole, F2AndTheContextMenuOpenIt) {
    QAction& action = binding->openAction();
    EXPECT_EQ(action.shortcut(), QKeySequence(Qt::Key_F2));
    EXPECT_TRUE(form->actions().contains(&action));
    EXPECT_EQ(form->contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_EQ(action.text().toStdString(), kOpenTrendCaption);

    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form.get(), Qt::Key_F2);
    ASSERT_NE(binding->window(), nullptr);
    EXPECT_TRUE(binding->window()->isVisible());

    // Closed, the history goes on; opened again it is the same window.
    TrendWindow* first = binding->window();
    first->close();
    click("Hexx");
    receive(reply(10, 10));
    EXPECT_EQ(binding->history().run().count(), 1);
    action.trigger();
    EXPECT_EQ(binding->window(), first);
    EXPECT_TRUE(first->isVisible());
}

TEST_F(TrendOnConsole, ReadingsAreShownAtTheNextFrameNotOneByOne) {
    TrendWindow& w = window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    click("Hexx");
    for (int i = 0; i < 50; ++i) {
        receive(reply(static_cast<std::int16_t>(i), 0));
    }
    // Fifty readings in one turn of the event loop: the view has not been rebuilt for any.
    EXPECT_EQ(w.view().run.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view().run.count() == 50; }, 10'000));
    EXPECT_EQ(w.view().stats.count(), 50);
}

TEST_F(TrendOnConsole, PauseFreezesTheViewWhileReadingsGoOn) {
    TrendWindow& w = window();
    click("Hexx");
    for (int i = 0; i < 5; ++i) {
        receive(reply(100, 100));
    }
    w.refresh();
    w.findChild<QPushButton*>("pause")->click();
    ASSERT_TRUE(w.paused());
    for (int i = 0; i < 5; ++i) {
        receive(reply(500, 500));
    }
    w.refresh();
    QTest::qWait(100);
    EXPECT_EQ(w.view().stats.count(), 5);
    EXPECT_EQ(w.view().stats.x().max(), 1.0);
    EXPECT_EQ(binding->history().run().count(), 10);
    EXPECT_EQ(logged, 10);
    w.setPaused(false);
    EXPECT_EQ(w.view().stats.count(), 10);
}

TEST_F(TrendOnConsole, StatisticsAndSettledVerdictOfTheSpan) {
    TrendWindow& w = window();
    TrendSettings s = w.settings();
    s.span = Span::Seconds10;
    s.settleThreshold = 0.01;
    w.applySettings(s);
    click("Hexx");
    for (int i = 0; i < 9; ++i) {
        receive(reply(1234, -567));
    }
    w.refresh();
    EXPECT_FALSE(w.settledShown());  // nine readings are too few
    receive(reply(1234, -567));
    w.refresh();
    EXPECT_TRUE(w.settledShown());
    receive(reply(1300, -567));
    w.refresh();
    EXPECT_FALSE(w.settledShown());
    const std::string text = w.statisticsText().toStdString();
    EXPECT_NE(text.find("13.00"), std::string::npos) << text;  // last and maximum of X
    EXPECT_NE(text.find("-5.67"), std::string::npos) << text;
    // What the line dropped is shown beside them: a bad cable frames nothing.
    EXPECT_EQ(w.droppedBytesText().toStdString(), "丢弃字节 0");
    receive({0x01, 0x02, 0x03});
    w.refresh();
    EXPECT_EQ(w.droppedBytesText().toStdString(), "丢弃字节 3");
}

TEST_F(TrendOnConsole, SettingsAndGeometryAreSavedAtOnceAndReadBack) {
    TrendWindow& w = window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.findChild<QComboBox*>("span")->setCurrentIndex(3);
    w.findChild<QDoubleSpinBox*>("xTarget")->setValue(1.5);
    w.findChild<QDoubleSpinBox*>("yBand")->setValue(0.25);
    w.findChild<QDoubleSpinBox*>("settleThreshold")->setValue(0.02);
    // Never narrower than what it shows: with some faces (wine's) its texts need more than 1000.
    const QSize wanted = QSize(1000, 700).expandedTo(w.minimumSizeHint());
    w.resize(1000, 700);
    ASSERT_EQ(w.size(), wanted);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !QSettings(dir.filePath("tiltcal.ini"), QSettings::IniFormat)
                        .value("trend/geometry")
                        .toByteArray()
                        .isEmpty();
        },
        10'000));

    // Another process reading the same file, without any close event having run.
    QSettings other(dir.filePath("tiltcal.ini"), QSettings::IniFormat);
    const TrendSettings read = loadTrendSettings(other);
    EXPECT_EQ(read.span, Span::WholeRun);
    EXPECT_EQ(read.x.target, 1.5);
    EXPECT_EQ(read.y.halfWidth, 0.25);
    EXPECT_EQ(read.settleThreshold, 0.02);

    FakeTrendClock clock;
    TrendHistory history;
    TrendWindow again(history, clock, other);
    EXPECT_EQ(again.settings().span, Span::WholeRun);
    EXPECT_EQ(again.findChild<QDoubleSpinBox*>("xTarget")->value(), 1.5);
    EXPECT_EQ(again.size(), wanted);
}

// Every setting under a key of its own, on disk when the save returns: read back from a copy of
// the file, which no QSettings of this process has seen (they share what is not yet written).
TEST(TrendSettingsFile, EverySettingIsOnDiskUnderItsOwnKeyWhenTheSaveReturns) {
    QTemporaryDir dir;
    TrendSettings s;
    s.span = Span::Minutes10;
    s.autoScale = false;
    s.fixedMin = -1.25;
    s.fixedMax = 2.5;
    s.x = {0.5, 0.11};
    s.y = {-0.75, 0.22};
    s.settleThreshold = 0.033;
    s.geometry = QByteArray("\x01\x02geometry", 10);
    QSettings file(dir.filePath("tiltcal.ini"), QSettings::IniFormat);

    saveTrendSettings(file, s);

    ASSERT_TRUE(QFile::copy(dir.filePath("tiltcal.ini"), dir.filePath("copy.ini")));
    QSettings copy(dir.filePath("copy.ini"), QSettings::IniFormat);
    EXPECT_TRUE(loadTrendSettings(copy) == s);
}

TEST_F(TrendOnConsole, BadValuesInTheFileKeepTheDefaults) {
    QSettings file(dir.filePath("odd.ini"), QSettings::IniFormat);
    file.setValue("trend/span", 9);
    file.setValue("trend/xBand", -1);
    file.setValue("trend/fixedMin", 5);
    file.setValue("trend/fixedMax", 1);
    file.setValue("trend/settleThreshold", "soft");
    const TrendSettings read = loadTrendSettings(file);
    const TrendSettings d;
    EXPECT_EQ(read, d);
}

TEST_F(TrendOnConsole, ExportsTheShownSpanAsCsvAndPng) {
    TrendWindow& w = window();
    TrendSettings s = w.settings();
    s.span = Span::Seconds10;
    w.applySettings(s);
    click("Hexx");
    receive(reply(1234, -56));
    receive(reply(-5, 0, false));
    w.refresh();
    const QString csv = dir.filePath("span.csv");
    ASSERT_TRUE(w.exportCsv(csv));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::vector<TrendPoint> expected = {{kStart + 100, 1234, -56, true},
                                              {kStart + 200, -5, 0, false}};
    EXPECT_EQ(file.readAll().toStdString(), csvBytes(expected));

    const QString png = dir.filePath("span.png");
    ASSERT_TRUE(w.exportPng(png));
    const QImage image(png);
    EXPECT_EQ(image.size(), w.plot().size());

    // A folder that is not there: the window says so.
    EXPECT_FALSE(w.exportCsv(dir.filePath("missing/span.csv")));
    EXPECT_EQ(w.message().toStdString(), "导出失败");
}

// An export onto a full disk: the window says it failed, and an earlier export of the same name
// is still there, whole. (A small file system of the test's own: only root can mount one.)
TEST_F(TrendOnConsole, AnExportOntoAFullDiskSaysSoAndKeepsTheEarlierFile) {
    if (!tiltcal::testing::ScratchMount::possible()) {
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    tiltcal::testing::ScratchMount disk(dir.filePath("disk").toStdString(), "16k");
    ASSERT_TRUE(disk.mounted());
    TrendWindow& w = window();
    click("Hexx");
    receive(reply(1234, -56));
    w.refresh();
    const QString csv = dir.filePath("disk/趋势.csv");
    ASSERT_TRUE(w.exportCsv(csv));
    QFile earlier(csv);
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    const QByteArray before = earlier.readAll();
    earlier.close();
    {
        QFile filler(dir.filePath("disk/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size()) {
        }
    }
    for (int i = 0; i < 50; ++i) {
        receive(reply(static_cast<std::int16_t>(i), 7));
    }
    w.refresh();

    EXPECT_FALSE(w.exportCsv(csv));
    EXPECT_EQ(w.message().toStdString(), "导出失败");
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), before);
    EXPECT_FALSE(w.exportPng(dir.filePath("disk/趋势.png")));
    EXPECT_EQ(w.message().toStdString(), "导出失败");
    EXPECT_FALSE(QFile::exists(dir.filePath("disk/趋势.png")));
    EXPECT_EQ(QDir(dir.filePath("disk")).entryList(QDir::Files).size(), 2) << "no temporary left";
}

// The export's file dialog waits over the trend alone: the console's window goes on taking
// clicks (记录文件, 结束), the trend's own controls wait.
TEST_F(TrendOnConsole, TheExportDialogHoldsTheTrendAloneNotTheConsole) {
    TrendWindow& w = window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Clicks as the window system delivers them, where modality applies.
    const auto clickThroughWindow = [](QWidget* button) {
        QWidget* top = button->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {},
                          button->mapTo(top, button->rect().center()));
    };
    auto* pause = w.findChild<QPushButton*>("pause");
    clickThroughWindow(pause);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.paused(); }, 10000)) << "clicks do not land";
    clickThroughWindow(pause);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.paused(); }, 10000));

    QTest::mouseClick(w.findChild<QPushButton*>("exportCsv"), Qt::LeftButton);
    auto* dialog = w.findChild<QFileDialog*>("exportDialog");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, 10000));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);

    ASSERT_FALSE(form->console().hexEnabled());
    clickThroughWindow(widget("Hexx"));  // turns the hex poller on
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->console().hexEnabled(); }, 10000))
        << "the console's window took no click";
    clickThroughWindow(pause);
    QTest::qWait(50);
    EXPECT_FALSE(w.paused());
    dialog->reject();
}

}  // namespace
}  // namespace tiltcal::trend
