// SPDX-License-Identifier: MIT
#include "scan/log.h"

namespace tiltcal::scan {
Q_LOGGING_CATEGORY(lcScan, "tiltcal.scan", QtWarningMsg)
}  // namespace tiltcal::scan
