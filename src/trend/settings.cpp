// SPDX-License-Identifier: MIT
#include "trend/settings.h"

#include <QSettings>
#include <cmath>

namespace tiltcal::trend {

namespace {

/// Angles the window accepts, degrees: the sensor's range in hundredths.
constexpr double kAngleLimit = 327.67;

// Returns the stored number only if it parses, is finite and lies within lo..hi, both ends
// included. Anything else gives the fallback and is not clamped: 400 with hi = 327.67 yields the
// default, not 327.67.
double readAngle(QSettings& file, const char* key, double fallback, double lo, double hi) {
    bool ok = false;
    const double v = file.value(key).toDouble(&ok);
    return ok && std::isfinite(v) && v >= lo && v <= hi ? v : fallback;
}

}  // namespace

// Doubles are compared exactly, and the geometry counts too, so settings that differ only in the
// window's place are unequal.
bool TrendSettings::operator==(const TrendSettings& o) const {
    return span == o.span && autoScale == o.autoScale && fixedMin == o.fixedMin &&
           fixedMax == o.fixedMax && x.target == o.x.target && x.halfWidth == o.x.halfWidth &&
           y.target == o.y.target && y.halfWidth == o.y.halfWidth &&
           settleThreshold == o.settleThreshold && geometry == o.geometry;
}

TrendSettings loadTrendSettings(QSettings& file) {
    const TrendSettings d;
    TrendSettings s;
    file.beginGroup(kSettingsGroup);
    bool ok = false;
    const int span = file.value("span").toInt(&ok);
    // Only the two ends are tested before the cast, so the values of Span must run without gaps
    // from Seconds10 to WholeRun.
    if (ok && span >= static_cast<int>(Span::Seconds10) &&
        span <= static_cast<int>(Span::WholeRun)) {
        s.span = static_cast<Span>(span);
    }
    s.autoScale = file.value("autoScale", d.autoScale).toBool();
    s.fixedMin = readAngle(file, "fixedMin", d.fixedMin, -kAngleLimit, kAngleLimit);
    s.fixedMax = readAngle(file, "fixedMax", d.fixedMax, -kAngleLimit, kAngleLimit);
    // Each limit can be valid alone and still not form a range with the other. A stored fixedMin
    // of 20 with no fixedMax meets the default 10, so both go back to -10 and 10.
    if (s.fixedMax <= s.fixedMin) {
        s.fixedMin = d.fixedMin;
        s.fixedMax = d.fixedMax;
    }
    s.x.target = readAngle(file, "xTarget", d.x.target, -kAngleLimit, kAngleLimit);
    s.x.halfWidth = readAngle(file, "xBand", d.x.halfWidth, 0.0, kAngleLimit);
    s.y.target = readAngle(file, "yTarget", d.y.target, -kAngleLimit, kAngleLimit);
    s.y.halfWidth = readAngle(file, "yBand", d.y.halfWidth, 0.0, kAngleLimit);
    s.settleThreshold = readAngle(file, "settleThreshold", d.settleThreshold, 0.0, kAngleLimit);
    s.geometry = file.value("geometry").toByteArray();
    file.endGroup();
    return s;
}

// Keys and value types must match loadTrendSettings(). The span is stored as its number, so
// renumbering Span changes the meaning of files already written.
void saveTrendSettings(QSettings& file, const TrendSettings& s) {
    file.beginGroup(kSettingsGroup);
    file.setValue("span", static_cast<int>(s.span));
    file.setValue("autoScale", s.autoScale);
    file.setValue("fixedMin", s.fixedMin);
    file.setValue("fixedMax", s.fixedMax);
    file.setValue("xTarget", s.x.target);
    file.setValue("xBand", s.x.halfWidth);
    file.setValue("yTarget", s.y.target);
    file.setValue("yBand", s.y.halfWidth);
    file.setValue("settleThreshold", s.settleThreshold);
    file.setValue("geometry", s.geometry);
    file.endGroup();
    file.sync();
}

}  // namespace tiltcal::trend
