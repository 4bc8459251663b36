#include "trend/plot.h"

#include <QDateTime>
#include <QPainter>
#include <QPixmap>
#include <QVector>
#include <algorithm>
#include <cmath>

namespace tiltcal::trend {

namespace {

constexpr int kLeftMargin = 60;
constexpr int kRightMargin = 10;
constexpr int kTitleHeight = 18;
constexpr int kTimeHeight = 18;
constexpr int kGap = 6;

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

QString clockText(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

}  // namespace

TrendPlot::TrendPlot(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TrendPlot"));
    // Every pixel is painted: nothing to erase first.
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
    // With the background as it was, only the plot areas change.
    if (!background_.isNull() && backgroundKey() == backgroundKey_) {
        update(QRegion(area(Axis::X)) + area(Axis::Y));
    } else {
        update();
    }
}

QRect TrendPlot::area(Axis axis) const {
    const int panel = (height() - kGap) / 2;
    const int top = axis == Axis::X ? 0 : panel + kGap;
    return QRect(kLeftMargin, top + kTitleHeight, std::max(width() - kLeftMargin - kRightMargin, 1),
                 std::max(panel - kTitleHeight - kTimeHeight, 1));
}

int TrendPlot::rowOf(Axis axis, double degrees) const {
    const QRect a = area(axis);
    const Range r = range(axis);
    const double f = (degrees - r.min) / (r.max - r.min);
    return a.bottom() - static_cast<int>(std::lround(f * (a.height() - 1)));
}

TrendPlot::BackgroundKey TrendPlot::backgroundKey() const {
    return {size(),
            xRange_,
            yRange_,
            settings_.x,
            settings_.y,
            view_.startMs / 1000,
            view_.endMs / 1000,
            paused_};
}

void TrendPlot::paintEvent(QPaintEvent*) {
    // What does not change from reading to reading (grid, band, labels, times to the second) is
    // drawn once into a picture and only copied at each frame.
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
    QPainter p(this);
    p.drawPixmap(0, 0, background_);  // clipped to the region being painted
    const std::vector<Column> cols = columnsOf(view_, area(Axis::X).width());
    paintReadings(p, Axis::X, cols);
    paintReadings(p, Axis::Y, cols);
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
    QPen edge(kBandColour, 1, Qt::DashLine);
    p.setPen(edge);
    p.drawLine(a.left(), rowHigh, a.right(), rowHigh);
    p.drawLine(a.left(), rowLow, a.right(), rowLow);
    QColor targetColour = kBandColour;
    targetColour.setAlpha(110);
    p.setPen(QPen(targetColour, 1));
    const int rowTarget = rowOf(axis, band.target);
    p.drawLine(a.left(), rowTarget, a.right(), rowTarget);

    p.setClipping(false);

    // Frame, title, value labels, the span's first and last time.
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
    const QRect times(a.left(), a.bottom() + 1, a.width(), kTimeHeight);
    p.drawText(times, Qt::AlignLeft | Qt::AlignVCenter, clockText(view_.startMs));
    p.drawText(times, Qt::AlignRight | Qt::AlignVCenter, clockText(view_.endMs));
}

void TrendPlot::paintReadings(QPainter& p, Axis axis, const std::vector<Column>& cols) const {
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
