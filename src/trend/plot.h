#pragma once
// The trend's plot: X above, Y below, each against time with its target band, newest reading
// at the right. Paints a SpanView with QPainter, folded into pixel columns first, so a frame
// costs the same however many readings the span holds.

#include <QColor>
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
    void paintAxis(class QPainter& p, Axis axis, const std::vector<Column>& cols) const;

    SpanView view_;
    TrendSettings settings_;
    bool paused_ = false;
    Range xRange_;
    Range yRange_;
};

}  // namespace tiltcal::trend
