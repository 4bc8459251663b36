// SPDX-License-Identifier: MIT
#pragma once
// The scan library's logging category, "tiltcal.scan": each address asked, at which rate, and
// each answer. Off unless switched on, for example
// QT_LOGGING_RULES='tiltcal.scan.debug=true').

#include <QLoggingCategory>

namespace tiltcal::scan {
Q_DECLARE_LOGGING_CATEGORY(lcScan)
}  // namespace tiltcal::scan
