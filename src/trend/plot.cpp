// SPDX-License-Identifier: MIT
#include "trend/plot.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QVector>
#include <algorithm>
#include <cmath>

#include "trend/csv.h"

namespace tiltcal::trend {

namespace {

constexpr int kLeftMargin = 60;
constexpr int kRightMargin = 10;
constexpr int kTitleHeight = 18;
constexpr int kTimeHeight = 18;
constexpr int kGap = 6;
/// How far a column's marks reach either side of it, in pixels: the ring of a failed check.
constexpr int kReach = 3;
/// The band's dashed edges: so many pixels drawn, then so many left out, fixed to the columns.
constexpr int kDash = 4;
constexpr int kDashGap = 2;
/// The most rows copied from the background picture in one call (see paintEvent()).
constexpr int kCopyRows = 64;

/// A step of 1, 2 or 5 times a power of ten giving about `ticks` ticks over `span`.
double niceStep(double span, int ticks) {
    if (!(span > 0) || !std::isfinite(span)) {
        return 1.0;
    }
    const double raw = span / std::max(ticks, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * power) {
            return m * power;
        }
    }
    return 10.0 * power;
}

/// The range shown when the readings want `wanted`: the one shown until now while it still
/// holds them all and is not more than twice as high, so that the scale does not move with every
/// reading; otherwise `wanted` with a tenth more either side.
Range steadyRange(Range shown, Range wanted) {
    const double height = wanted.max - wanted.min;
    if (shown.min <= wanted.min && shown.max >= wanted.max && shown.max - shown.min <= 2 * height) {
        return shown;
    }
    return {wanted.min - height / 10, wanted.max + height / 10};
}

// "14:05:03": the time of day in the zone the data log's times are in (not Qt's local time,
// which on Windows is the C runtime's).
QString clockText(std::int64_t ms) {
    return QString::fromStdString(isoLocalTime(ms, localUtcOffsetSeconds(ms)).substr(11, 8));
}

}  // namespace

TrendPlot::TrendPlot(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TrendPlot"));
    // Every pixel is painted: nothing to erase first, and the plot's pixels can be moved.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TrendPlot::show(const SpanView& view, const TrendSettings& settings, bool paused) {
    view_ = view;
    settings_ = settings;
    paused_ = paused;
    const auto bandRange = [](const Band& b) {
        const double half = std::max(b.halfWidth, 0.05);
        return Range{b.target - half, b.target + half};
    };
    if (settings.autoScale) {
        xRange_ = steadyRange(xRange_, autoRange(view.samples, Axis::X, bandRange(settings.x)));
        yRange_ = steadyRange(yRange_, autoRange(view.samples, Axis::Y, bandRange(settings.y)));
    } else {
        xRange_ = yRange_ = Range{settings.fixedMin, settings.fixedMax};
    }
    aligned_ = view.span != Span::WholeRun;
    lengthMs_ = aligned_ ? spanLength(view.span).count() : view.endMs - view.startMs;
    fold();

    const BackgroundKey key = backgroundKey();
    const int width = area(Axis::X).width();
    const std::int64_t moved = lastColumn_ - screenLastColumn_;
    const qreal ratio = devicePixelRatioF();
    // Moving pixels needs whole device pixels per column, and the pixels on screen to show the
    // last view with this very background and column grid.
    const bool canMove = screenValid_ && aligned_ && screenAligned_ && key == screenKey_ &&
                         lengthMs_ == screenLengthMs_ && moved >= 0 &&
                         moved < width - 2 * kReach - 2 && ratio == std::round(ratio);
    if (canMove) {
        // The newest columns; the one that was newest, which may have got readings since; and
        // as far as their marks reach. On the left, what the marks of the columns that left the
        // plot reached, and the first column with a reading if it is another than before: its
        // stroke loses its start when the column before it leaves the plot.
        const int right = static_cast<int>(moved) + 1 + kReach;
        const std::int64_t firstAny = lastColumn_ - width + 1 + firstAny_;
        const int left =
            (firstAny == screenFirstAny_ ? 0 : std::min(firstAny_, width)) + 1 + kReach;
        for (Axis axis : {Axis::X, Axis::Y}) {
            const QRect a = area(axis);
            if (moved > 0) {
                scroll(-static_cast<int>(moved), 0, a);
            }
            update(QRect(a.right() - right + 1, a.top(), right, a.height()));
            update(QRect(a.left(), a.top(), left, a.height()));
        }
        if (view_.startMs / 1000 != screenStartSecond_ || view_.endMs / 1000 != screenEndSecond_) {
            update(timesRect(Axis::X));
            update(timesRect(Axis::Y));
        }
    } else {
        update();
    }
    screenValid_ = false;  // until the paint event draws this view
    screenKey_ = key;
    screenAligned_ = aligned_;
    screenLengthMs_ = lengthMs_;
    screenLastColumn_ = lastColumn_;
    screenFirstAny_ = lastColumn_ - width + 1 + firstAny_;
    screenStartSecond_ = view_.startMs / 1000;
    screenEndSecond_ = view_.endMs / 1000;
}

void TrendPlot::fold() {
    const int width = area(Axis::X).width();
    if (aligned_) {
        lastColumn_ = alignedColumnOf(view_.endMs, lengthMs_, width);
        alignedColumnsOf(view_, lengthMs_, width, lastColumn_, cols_);
    } else {
        lastColumn_ = 0;
        cols_ = columnsOf(view_, width);
    }
    const auto any =
        std::find_if(cols_.begin(), cols_.end(), [](const Column& c) { return c.any; });
    firstAny_ = static_cast<int>(any - cols_.begin());
}

void TrendPlot::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fold();  // the whole widget is painted anew
}

QRect TrendPlot::area(Axis axis) const {
    const int panel = (height() - kGap) / 2;
    const int top = axis == Axis::X ? 0 : panel + kGap;
    return QRect(kLeftMargin, top + kTitleHeight, std::max(width() - kLeftMargin - kRightMargin, 1),
                 std::max(panel - kTitleHeight - kTimeHeight, 1));
}

QRect TrendPlot::timesRect(Axis axis) const {
    const QRect a = area(axis);
    return QRect(a.left(), a.bottom() + 1, a.width(), kTimeHeight);
}

int TrendPlot::rowOf(Axis axis, double degrees) const {
    const QRect a = area(axis);
    const Range r = range(axis);
    const double f = (degrees - r.min) / (r.max - r.min);
    return a.bottom() - static_cast<int>(std::lround(f * (a.height() - 1)));
}

int TrendPlot::xOf(std::int64_t ms) const {
    const QRect a = area(Axis::X);
    if (aligned_) {
        return a.left() + a.width() - 1 -
               static_cast<int>(lastColumn_ - alignedColumnOf(ms, lengthMs_, a.width()));
    }
    return a.left() + trend::columnOf(ms, view_.startMs, view_.endMs, a.width());
}

QPixmap TrendPlot::picture() {
    rendering_ = true;
    QPixmap out = grab();
    rendering_ = false;
    return out;
}

TrendPlot::BackgroundKey TrendPlot::backgroundKey() const {
    return {size(), xRange_, yRange_, settings_.x, settings_.y, paused_};
}

void TrendPlot::paintEvent(QPaintEvent* event) {
    // What does not change from reading to reading (grid, band, labels) is drawn once into a
    // picture and only copied where the event paints.
    const BackgroundKey key = backgroundKey();
    const qreal ratio = devicePixelRatioF();
    if (background_.isNull() || !(key == backgroundKey_) ||
        background_.devicePixelRatio() != ratio) {
        background_ = QPixmap(size() * ratio);
        background_.setDevicePixelRatio(ratio);
        QPainter b(&background_);
        b.fillRect(rect(), palette().window());
        paintBackground(b, Axis::X);
        paintBackground(b, Axis::Y);
        if (paused_) {
            b.setPen(kBandColour);
            b.drawText(QRect(0, 0, width() - kRightMargin, kTitleHeight),
                       Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("已暂停"));
        }
        backgroundKey_ = key;
    }
    const QRegion& region = event->region();
    QPainter p(this);
    // Rect by rect, and in bands of kCopyRows: Qt spreads the copy of a taller rect over its
    // pool of threads, whose wake-ups cost this thread and the process more than the copy.
    for (const QRect& r : region) {
        for (int y = r.top(); y <= r.bottom(); y += kCopyRows) {
            const QRect band(r.left(), y, r.width(), std::min(kCopyRows, r.bottom() - y + 1));
            p.drawPixmap(band.topLeft(), background_,
                         QRectF(QPointF(band.topLeft()) * ratio, QSizeF(band.size()) * ratio));
        }
    }

    // The span's first and last time, to the second, under each axis.
    for (Axis axis : {Axis::X, Axis::Y}) {
        const QRect times = timesRect(axis);
        if (region.intersects(times)) {
            p.setPen(palette().windowText().color());
            p.drawText(times, Qt::AlignLeft | Qt::AlignVCenter, clockText(view_.startMs));
            p.drawText(times, Qt::AlignRight | Qt::AlignVCenter, clockText(view_.endMs));
        }
    }

    // The columns whose marks reach into the region; both areas share their columns.
    const int left = area(Axis::X).left();
    drawn_.assign(cols_.size(), 0);
    const int count = static_cast<int>(cols_.size());
    for (const QRect& r : region) {
        const int from = std::max(r.left() - left - kReach, 0);
        const int to = std::min(r.right() - left + kReach, count - 1);
        for (int i = from; i <= to; ++i) {
            drawn_[static_cast<std::size_t>(i)] = 1;
        }
    }
    for (Axis axis : {Axis::X, Axis::Y}) {
        paintBandEdges(p, axis);
        paintReadings(p, axis);
    }
    if (!rendering_) {
        screenValid_ = true;
    }
}

void TrendPlot::paintBackground(QPainter& p, Axis axis) const {
    const QRect a = area(axis);
    const Range r = range(axis);
    const Band& band = axis == Axis::X ? settings_.x : settings_.y;
    const bool isX = axis == Axis::X;

    p.fillRect(a, kPlotBackground);
    p.setClipRect(a);

    // Grid and value labels.
    const double step = niceStep(r.max - r.min, 5);
    QPen grid(QColor(225, 225, 225));
    for (double v = std::ceil(r.min / step) * step; v <= r.max; v += step) {
        const int row = rowOf(axis, v);
        p.setPen(grid);
        p.drawLine(a.left(), row, a.right(), row);
    }

    // The band: a light fill, its edges dashed in the band's colour, the target solid.
    const double bandLow = band.target - band.halfWidth;
    const double bandHigh = band.target + band.halfWidth;
    const int rowHigh = rowOf(axis, bandHigh);
    const int rowLow = rowOf(axis, bandLow);
    QColor fill = kBandColour;
    fill.setAlpha(20);
    p.fillRect(QRect(QPoint(a.left(), rowHigh), QPoint(a.right(), rowLow)), fill);
    // The dashed edges move with the readings: paintBandEdges().
    QColor targetColour = kBandColour;
    targetColour.setAlpha(110);
    p.setPen(QPen(targetColour, 1));
    const int rowTarget = rowOf(axis, band.target);
    p.drawLine(a.left(), rowTarget, a.right(), rowTarget);

    p.setClipping(false);

    // Frame, title, value labels.
    p.setPen(QColor(150, 150, 150));
    p.drawRect(a.adjusted(-1, -1, 0, 0));  // just outside the area
    p.setPen(palette().windowText().color());
    p.drawText(QRect(a.left(), a.top() - kTitleHeight, a.width(), kTitleHeight),
               Qt::AlignLeft | Qt::AlignVCenter,
               isX ? QStringLiteral("x轴角度 (°)") : QStringLiteral("y轴角度 (°)"));
    for (double v = std::ceil(r.min / step) * step; v <= r.max; v += step) {
        const int row = rowOf(axis, v);
        const int decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
        p.drawText(QRect(0, row - 8, kLeftMargin - 4, 16), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(std::abs(v) < step / 2 ? 0.0 : v, 'f', decimals));
    }
}

void TrendPlot::paintBandEdges(QPainter& p, Axis axis) const {
    const QRect a = area(axis);
    const Band& band = axis == Axis::X ? settings_.x : settings_.y;
    const int rowHigh = rowOf(axis, band.target + band.halfWidth);
    const int rowLow = rowOf(axis, band.target - band.halfWidth);
    // The dashes are fixed to the columns, not to the widget, so that moving the plot's pixels
    // moves them with the readings and the newly drawn columns continue them.
    const std::int64_t first =
        aligned_ ? lastColumn_ - static_cast<std::int64_t>(cols_.size()) + 1 : 0;
    constexpr int period = kDash + kDashGap;
    QVector<QLine> dashes;
    int runStart = -1;
    const int count = static_cast<int>(cols_.size());
    for (int i = 0; i <= count; ++i) {
        const bool on = i < count && drawn_[static_cast<std::size_t>(i)] &&
                        ((first + i) % period + period) % period < kDash;
        if (on && runStart < 0) {
            runStart = i;
        } else if (!on && runStart >= 0) {
            dashes.append(QLine(a.left() + runStart, rowHigh, a.left() + i - 1, rowHigh));
            dashes.append(QLine(a.left() + runStart, rowLow, a.left() + i - 1, rowLow));
            runStart = -1;
        }
    }
    p.setClipRect(a);
    p.setPen(QPen(kBandColour, 1));
    p.drawLines(dashes);
    p.setClipping(false);
}

void TrendPlot::paintReadings(QPainter& p, Axis axis) const {
    const std::vector<Column>& cols = cols_;
    const QRect a = area(axis);
    const Range r = range(axis);
    const Band& band = axis == Axis::X ? settings_.x : settings_.y;
    const QColor colour = axis == Axis::X ? kXColour : kYColour;
    const bool isX = axis == Axis::X;
    const double bandLow = band.target - band.halfWidth;
    const double bandHigh = band.target + band.halfWidth;
    p.setClipRect(a);

    // The readings, column by column: a vertical stroke from the previous column's last value
    // through this column's minimum and maximum; what lies outside the band in its colour.
    // Gathered first and drawn in one call per colour: a pen change per column costs more than
    // the strokes.
    const double scale = (a.height() - 1) / (r.max - r.min);
    const auto row = [&](int hundredths) {
        return a.bottom() - static_cast<int>(std::lround((hundredths / 100.0 - r.min) * scale));
    };
    const int hundredthsHigh = static_cast<int>(std::lround(bandHigh * 100));
    const int hundredthsLow = static_cast<int>(std::lround(bandLow * 100));
    QVector<QLine> strokes;
    QVector<QRect> outside;
    QVector<QPoint> failed;
    strokes.reserve(static_cast<qsizetype>(cols.size()));
    int previous = -1;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const Column& c = cols[i];
        if (!c.any) {
            continue;
        }
        const int x = a.left() + static_cast<int>(i);
        const int minH = isX ? c.minX : c.minY;
        const int maxH = isX ? c.maxX : c.maxY;
        const int lastRow = row(isX ? c.lastX : c.lastY);
        if (!drawn_[i]) {
            previous = lastRow;
            continue;
        }
        int top = row(maxH);
        int bottom = row(minH);
        if (previous >= 0) {
            top = std::min(top, previous);
            bottom = std::max(bottom, previous);
        }
        strokes.append(QLine(x, top, x, bottom));
        if (maxH > hundredthsHigh) {
            const int high = row(maxH);
            const int edgeRow = row(std::max(minH, hundredthsHigh));
            outside.append(
                QRect(QPoint(x - 1, high - 1), QPoint(x + 1, std::max(edgeRow, high + 1))));
        }
        if (minH < hundredthsLow) {
            const int low = row(minH);
            const int edgeRow = row(std::min(maxH, hundredthsLow));
            outside.append(
                QRect(QPoint(x - 1, std::min(edgeRow, low - 1)), QPoint(x + 1, low + 1)));
        }
        if (c.failedCheck) {
            failed.append(QPoint(x, lastRow));
        }
        previous = lastRow;
    }
    p.setPen(colour);
    p.drawLines(strokes);
    if (!outside.isEmpty()) {
        p.setPen(Qt::NoPen);
        p.setBrush(kBandColour);
        p.drawRects(outside);
        p.setBrush(Qt::NoBrush);
    }
    if (!failed.isEmpty()) {
        // Marked, not hidden: a ring around the value and a tick on the time axis.
        p.setPen(QPen(kFailedCheckColour, 1));
        for (const QPoint& f : failed) {
            p.drawEllipse(f, 3, 3);
            p.drawLine(f.x(), a.bottom() - 4, f.x(), a.bottom());
        }
    }
    p.setClipping(false);
}

}  // namespace tiltcal::trend
