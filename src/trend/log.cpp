// SPDX-License-Identifier: MIT
#include "trend/log.h"

namespace tiltcal::trend {
Q_LOGGING_CATEGORY(lcTrend, "tiltcal.trend", QtWarningMsg)
}  // namespace tiltcal::trend
