// SPDX-License-Identifier: MIT
#include "serial/log.h"

namespace tiltcal::serial {
// QtWarningMsg keeps debug and info messages off by default; warnings still pass.
Q_LOGGING_CATEGORY(lcSerial, "tiltcal.serial", QtWarningMsg)
}  // namespace tiltcal::serial
