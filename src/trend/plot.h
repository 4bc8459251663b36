// SPDX-License-Identifier: MIT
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

    /// What to show; repaints. For a span of fixed length whose scale, bands and size stay, the
    /// plot's pixels are moved left by the columns that time went on, and only the columns that
    /// changed (the newest, and the oldest whose stroke may lose its start) are drawn again.
    void show(const SpanView& view, const TrendSettings& settings, bool paused);

    /// The plot area of an axis (inside the margins), in widget coordinates.
    QRect area(Axis axis) const;
    /// The range an axis is drawn in (after the last show()).
    Range range(Axis axis) const { return axis == Axis::X ? xRange_ : yRange_; }
    /// The pixel row of `degrees` on an axis.
    int rowOf(Axis axis, double degrees) const;
    /// The pixel column of an instant of the shown span (after the last show()).
    int xOf(std::int64_t ms) const;

    /// The plot as a picture, drawn whole (for export).
    QPixmap picture();

    QSize sizeHint() const override { return {760, 420}; }
    QSize minimumSizeHint() const override { return {320, 220}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fold();
    QRect timesRect(Axis axis) const;
    void paintBackground(QPainter& p, Axis axis) const;
    void paintBandEdges(QPainter& p, Axis axis) const;
    void paintReadings(QPainter& p, Axis axis) const;

    /// What the background picture (and the pixels on screen) were drawn for.
    struct BackgroundKey {
        QSize size;
        Range x, y;
        Band xBand, yBand;
        bool paused = false;
        bool operator==(const BackgroundKey& o) const {
            return size == o.size && x.min == o.x.min && x.max == o.x.max && y.min == o.y.min &&
                   y.max == o.y.max && xBand.target == o.xBand.target &&
                   xBand.halfWidth == o.xBand.halfWidth && yBand.target == o.yBand.target &&
                   yBand.halfWidth == o.yBand.halfWidth && paused == o.paused;
        }
    };
    BackgroundKey backgroundKey() const;

    SpanView view_;
    TrendSettings settings_;
    bool paused_ = false;
    Range xRange_;
    Range yRange_;
    /// The columns of the view: fixed in time (aligned) for the spans of fixed length, spread
    /// over the span for the whole run.
    bool aligned_ = false;
    std::int64_t lengthMs_ = 1;
    std::int64_t lastColumn_ = 0;  // the aligned column of the view's end
    int firstAny_ = 0;             // the first column with a reading, or the width
    std::vector<Column> cols_;
    /// The columns the paint event under way draws (those whose marks reach its region).
    std::vector<char> drawn_;

    QPixmap background_;
    BackgroundKey backgroundKey_;

    /// What the pixels on screen show, for moving them at the next show(): valid once a paint
    /// event drew the last show() on screen.
    bool screenValid_ = false;
    bool rendering_ = false;
    BackgroundKey screenKey_;
    bool screenAligned_ = false;
    std::int64_t screenLengthMs_ = 0;
    std::int64_t screenLastColumn_ = 0;
    std::int64_t screenFirstAny_ = 0;  // the aligned column of the first reading on screen
    std::int64_t screenStartSecond_ = 0, screenEndSecond_ = 0;
};

}  // namespace tiltcal::trend
