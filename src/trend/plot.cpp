#include "trend/plot.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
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
    const double raw = span / std::max(ticks, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * power) {
            return m * power;
        }
    }
    return 10.0 * power;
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
        xRange_ = autoRange(view.samples, Axis::X, bandRange(settings.x));
        yRange_ = autoRange(view.samples, Axis::Y, bandRange(settings.y));
    } else {
        xRange_ = yRange_ = Range{settings.fixedMin, settings.fixedMax};
    }
    update();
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

void TrendPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const std::vector<Column> cols = columnsOf(view_, area(Axis::X).width());
    paintAxis(p, Axis::X, cols);
    paintAxis(p, Axis::Y, cols);
    if (paused_) {
        p.setPen(kBandColour);
        p.drawText(QRect(0, 0, width() - kRightMargin, kTitleHeight),
                   Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("已暂停"));
    }
}

void TrendPlot::paintAxis(QPainter& p, Axis axis, const std::vector<Column>& cols) const {
    const QRect a = area(axis);
    const Range r = range(axis);
    const Band& band = axis == Axis::X ? settings_.x : settings_.y;
    const QColor colour = axis == Axis::X ? kXColour : kYColour;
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

    // The readings, column by column: a vertical stroke from the previous column's last value
    // through this column's minimum and maximum; what lies outside the band in its colour.
    const int hundredthsHigh = static_cast<int>(std::lround(bandHigh * 100));
    const int hundredthsLow = static_cast<int>(std::lround(bandLow * 100));
    int previous = -1;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const Column& c = cols[i];
        if (!c.any) {
            continue;
        }
        const int x = a.left() + static_cast<int>(i);
        const int minH = isX ? c.minX : c.minY;
        const int maxH = isX ? c.maxX : c.maxY;
        const int lastH = isX ? c.lastX : c.lastY;
        int top = rowOf(axis, maxH / 100.0);
        int bottom = rowOf(axis, minH / 100.0);
        if (previous >= 0) {
            top = std::min(top, previous);
            bottom = std::max(bottom, previous);
        }
        p.setPen(colour);
        p.drawLine(x, top, x, bottom);
        if (maxH > hundredthsHigh || minH < hundredthsLow) {
            p.setPen(Qt::NoPen);
            p.setBrush(kBandColour);
            if (maxH > hundredthsHigh) {
                const int row = rowOf(axis, maxH / 100.0);
                const int edgeRow = rowOf(axis, std::max(minH, hundredthsHigh) / 100.0);
                p.drawRect(
                    QRect(QPoint(x - 1, row - 1), QPoint(x + 1, std::max(edgeRow, row + 1))));
            }
            if (minH < hundredthsLow) {
                const int row = rowOf(axis, minH / 100.0);
                const int edgeRow = rowOf(axis, std::min(maxH, hundredthsLow) / 100.0);
                p.drawRect(
                    QRect(QPoint(x - 1, std::min(edgeRow, row - 1)), QPoint(x + 1, row + 1)));
            }
            p.setBrush(Qt::NoBrush);
        }
        if (c.failedCheck) {
            // Marked, not hidden: a ring around the value and a tick on the time axis.
            p.setPen(QPen(kFailedCheckColour, 1));
            p.drawEllipse(QPoint(x, rowOf(axis, lastH / 100.0)), 3, 3);
            p.drawLine(x, a.bottom() - 4, x, a.bottom());
        }
        previous = rowOf(axis, lastH / 100.0);
    }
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

}  // namespace tiltcal::trend
