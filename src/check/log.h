// SPDX-License-Identifier: MIT
#pragma once
// The check's logging category, "tiltcal.check": each record line judged, a certificate that
// could not be written. Debug lines are off unless switched on, for example
// QT_LOGGING_RULES='tiltcal.check.debug=true'.

#include <QLoggingCategory>

namespace tiltcal::check {

Q_DECLARE_LOGGING_CATEGORY(lcCheck)

}  // namespace tiltcal::check
