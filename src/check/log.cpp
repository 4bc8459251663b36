// SPDX-License-Identifier: MIT
#include "check/log.h"

namespace tiltcal::check {

Q_LOGGING_CATEGORY(lcCheck, "tiltcal.check", QtWarningMsg)

}  // namespace tiltcal::check
