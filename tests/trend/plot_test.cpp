// The plot rendered offscreen for a known series, checked at a few pixels.
#include <gtest/gtest.h>

#include <QImage>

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
    int columnOfReading(int i) const {
        const QRect a = plot.area(Axis::X);
        return a.left() + columnOf(kStart + i * 100, kStart, kStart + 10'000, a.width());
    }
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

}  // namespace
}  // namespace tiltcal::trend
