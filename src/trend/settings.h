// SPDX-License-Identifier: MIT
#pragma once
// The trend's settings as they are kept in the program's settings file, group "trend".

#include <QByteArray>

#include "trend/history.h"

class QSettings;

namespace tiltcal::trend {

/// Target angle and half-width of the band around it, in degrees.
struct Band {
    double target = 0.0;
    double halfWidth = 1.0;
};

struct TrendSettings {
    Span span = Span::Minute1;
    /// Scale from the visible readings, or the fixed range below (both axes, degrees).
    bool autoScale = true;
    double fixedMin = -10.0;
    double fixedMax = 10.0;
    Band x;
    Band y;
    /// Settled at or below this standard deviation of both axes (degrees).
    double settleThreshold = 0.05;
    /// QWidget::saveGeometry() of the window; empty before it was first placed.
    QByteArray geometry;

    bool operator==(const TrendSettings& o) const;
    bool operator!=(const TrendSettings& o) const { return !(*this == o); }
};

/// Group of the settings file that holds the trend's keys.
inline constexpr const char* kSettingsGroup = "trend";

/// Reads the group; a key that is missing or out of range keeps its default.
TrendSettings loadTrendSettings(QSettings& file);
/// Writes the group and syncs the file at once: the run can end without a close event.
void saveTrendSettings(QSettings& file, const TrendSettings& settings);

}  // namespace tiltcal::trend
