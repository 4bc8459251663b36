// SPDX-License-Identifier: MIT
#pragma once
// The trend library's logging category, "tiltcal.trend": each reading the trend takes in, and
// when it opens its window. Off unless switched on, for example
// QT_LOGGING_RULES='tiltcal.trend.debug=true').

#include <QLoggingCategory>

namespace tiltcal::trend {
Q_DECLARE_LOGGING_CATEGORY(lcTrend)
}  // namespace tiltcal::trend
