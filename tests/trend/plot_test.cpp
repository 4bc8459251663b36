// SPDX-License-Identifier: MIT
// The plot rendered offscreen for a known series, checked at a few pixels.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEvent>
#include <QScreen>
#include <QTest>
#include <cmath>

#include "trend/columns.h"
#include "trend/history.h"
#include "trend/plot.h"

namespace tiltcal::trend {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

class PlotRender : public ::testing::Test {
  protected:
    void SetUp() override {
        // 10 s at 10 a second: X still at 0.50, one reading at 3.00 (outside X's band of
        // 0 +- 1), one with a failed check; Y still at -1.00, inside its band of -1 +- 0.5.
        for (int i = 1; i <= 100; ++i) {
            const auto x = static_cast<std::int16_t>(i == kOutside ? 300 : 50);
            history.add({kStart + i * 100, x, -100, i != kFailed});
        }
        settings.autoScale = false;
        settings.fixedMin = -5;
        settings.fixedMax = 5;
        settings.x = {0.0, 1.0};
        settings.y = {-1.0, 0.5};
        plot.resize(500, 400);
        plot.show(history.view(Span::Seconds10, kStart + 100 * 100), settings, false);
        image = plot.grab().toImage();
    }

    /// The pixel column of the i-th reading.
    int columnOfReading(int i) const { return plot.xOf(kStart + i * 100); }
    QColor pixel(int x, int y) const { return image.pixelColor(x, y); }

    static constexpr int kOutside = 40;
    static constexpr int kFailed = 70;
    TrendHistory history;
    TrendSettings settings;
    TrendPlot plot;
    QImage image;
};

TEST_F(PlotRender, AReadingOutsideTheBandIsPaintedInTheBandsColour) {
    const int x = columnOfReading(kOutside);
    EXPECT_EQ(pixel(x, plot.rowOf(Axis::X, 3.0)), kBandColour);
    // Its neighbours inside the band are in X's own colour.
    EXPECT_EQ(pixel(columnOfReading(20), plot.rowOf(Axis::X, 0.5)), kXColour);
}

TEST_F(PlotRender, BothAxesInTheirOwnPanelAndColour) {
    const int x = columnOfReading(20);
    EXPECT_EQ(pixel(x, plot.rowOf(Axis::Y, -1.0)), kYColour);
    EXPECT_LT(plot.area(Axis::X).bottom(), plot.area(Axis::Y).top());
    // Far from any reading the plot area is empty background.
    EXPECT_EQ(pixel(x, plot.rowOf(Axis::X, 4.5)), kPlotBackground);
    EXPECT_EQ(pixel(x, plot.rowOf(Axis::Y, 4.5)), kPlotBackground);
}

TEST_F(PlotRender, AFailedCheckIsMarkedAndStillDrawn) {
    const int x = columnOfReading(kFailed);
    const int row = plot.rowOf(Axis::X, 0.5);
    EXPECT_EQ(pixel(x, row), kXColour);
    EXPECT_EQ(pixel(x, row - 3), kFailedCheckColour);  // the ring around it
}

TEST_F(PlotRender, NewestReadingAtTheRightEdge) {
    const QRect a = plot.area(Axis::X);
    EXPECT_EQ(columnOfReading(100), a.right());
    EXPECT_EQ(pixel(a.right(), plot.rowOf(Axis::X, 0.5)), kXColour);
}

/// The largest paint event of a widget since the last reset, in pixels within `within`.
class PaintSize : public QObject {
  public:
    QRegion within;
    long largest = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            long pixels = 0;
            for (const QRect& r : static_cast<QPaintEvent*>(e)->region() & within) {
                pixels += static_cast<long>(r.width()) * r.height();
            }
            largest = std::max(largest, pixels);
        }
        return false;
    }
};

constexpr int kFrames = 300;
constexpr int kSteadyFrom = 200;  // 20 s: the pause has left the ten seconds shown

struct MovingCase {
    const char* name;
    Span span;
};

class MovingPlot : public ::testing::TestWithParam<MovingCase> {};

// Frame after frame the plot moves its pixels on screen and draws only the columns that changed;
// what is on screen must be what a whole drawing of the same view gives, pixel for pixel: strokes
// joined across the moved edge, the band's dashes, readings outside the band, failed-check rings
// of the newest column and of the oldest, and the times under the axes.
TEST_P(MovingPlot, ShowsWhatAWholeDrawingShows) {
    const MovingCase& c = GetParam();
    TrendHistory history;
    TrendSettings settings;
    settings.autoScale = false;
    settings.fixedMin = -5;
    settings.fixedMax = 5;
    settings.x = {0.0, 1.0};
    settings.y = {-1.0, 0.5};
    TrendPlot plot;
    plot.resize(500, 400);
    plot.QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plot));
    PaintSize paints;
    paints.within = QRegion(plot.area(Axis::X)) + plot.area(Axis::Y);
    plot.installEventFilter(&paints);

    // 20 readings a second, frames every 100 ms for 30 s: a wave that leaves both bands, a failed
    // check now and then, no readings from 5 s to 8 s.
    std::int64_t ms = kStart;
    int n = 0;
    long steadyLargest = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        for (int k = 0; k < 2; ++k) {
            ms += 50;
            ++n;
            if (n > 100 && n < 160) {
                continue;
            }
            const auto x = static_cast<std::int16_t>(std::lround(150 * std::sin(n / 7.0)));
            const auto y = static_cast<std::int16_t>(std::lround(-100 + 80 * std::cos(n / 5.0)));
            history.add({ms, x, y, n % 37 != 0});
        }
        paints.largest = 0;
        plot.show(history.view(c.span, ms), settings, false);
        QCoreApplication::processEvents();
        if (frame >= kSteadyFrom) {
            steadyLargest = std::max(steadyLargest, paints.largest);
        }
    }
    const QImage onScreen = QGuiApplication::primaryScreen()
                                ->grabWindow(plot.winId())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
    const QImage whole = plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(onScreen.size(), whole.size());
    int differing = 0;
    QPoint firstDiffering;
    for (int y = 0; y < whole.height(); ++y) {
        for (int x = 0; x < whole.width(); ++x) {
            if (onScreen.pixel(x, y) != whole.pixel(x, y)) {
                if (differing++ == 0) {
                    firstDiffering = {x, y};
                }
            }
        }
    }
    EXPECT_EQ(differing, 0) << "first at " << firstDiffering.x() << "," << firstDiffering.y();
    // And it did move them: once the pause has left the plot, no frame painted more than a tenth
    // of the plot areas.
    const QRect a = plot.area(Axis::X);
    EXPECT_LT(steadyLargest, 2L * a.width() * a.height() / 10);
}

INSTANTIATE_TEST_SUITE_P(Spans, MovingPlot,
                         ::testing::Values(MovingCase{"TenSeconds", Span::Seconds10},
                                           MovingCase{"OneMinute", Span::Minute1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiltcal::trend
