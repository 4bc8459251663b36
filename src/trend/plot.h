#pragma once
// The trend's plot: X above, Y below, each against time with its target band, newest reading
// at the right. Paints a SpanView with QPainter, folded into pixel columns first, so a frame
// costs the same however many readings the span holds.

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include "trend/columns.h"
#include "trend/history.h"
#include "trend/settings.h"

namespace tiltcal::trend {

/// Colours of the plot. A reading outside its axis's band is painted in the band's colour.
inline const QColor kXColour{31, 119, 180};
inline const QColor kYColour{44, 160, 44};
inline const QColor kBandColour{214, 39, 40};
inline const QColor kFailedCheckColour{160, 0, 200};
inline const QColor kPlotBackground{255, 255, 255};

class TrendPlot : public QWidget {
  public:
    explicit TrendPlot(QWidget* parent = nullptr);

    /// What to show; repaints.
    void show(const SpanView& view, const TrendSettings& settings, bool paused);

    /// The plot area of an axis (inside the margins), in widget coordinates.
    QRect area(Axis axis) const;
    /// The range an axis is drawn in (after the last show()).
    Range range(Axis axis) const { return axis == Axis::X ? xRange_ : yRange_; }
    /// The pixel row of `degrees` on an axis.
    int rowOf(Axis axis, double degrees) const;

    QSize sizeHint() const override { return {760, 420}; }
    QSize minimumSizeHint() const override { return {320, 220}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void paintBackground(QPainter& p, Axis axis) const;
    void paintReadings(QPainter& p, Axis axis, const std::vector<Column>& cols) const;

    /// What the background picture was drawn for.
    struct BackgroundKey {
        QSize size;
        Range x, y;
        Band xBand, yBand;
        std::int64_t startSecond = 0, endSecond = 0;
        bool paused = false;
        bool operator==(const BackgroundKey& o) const {
            return size == o.size && x.min == o.x.min && x.max == o.x.max && y.min == o.y.min &&
                   y.max == o.y.max && xBand.target == o.xBand.target &&
                   xBand.halfWidth == o.xBand.halfWidth && yBand.target == o.yBand.target &&
                   yBand.halfWidth == o.yBand.halfWidth && startSecond == o.startSecond &&
                   endSecond == o.endSecond && paused == o.paused;
        }
    };

    SpanView view_;
    TrendSettings settings_;
    bool paused_ = false;
    Range xRange_;
    Range yRange_;
    BackgroundKey backgroundKey() const;
    QPixmap background_;
    BackgroundKey backgroundKey_;
};

}  // namespace tiltcal::trend
