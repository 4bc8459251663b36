// SPDX-License-Identifier: MIT
#pragma once
// The serial library's logging category, "tiltcal.serial" (off unless switched on, for example
// QT_LOGGING_RULES='tiltcal.serial.debug=true'): the bytes the line hands over, as hex, and each
// reading taken or byte dropped, for a station engineer looking at a line that gives no readings.

#include <QLoggingCategory>

namespace tiltcal::serial {
Q_DECLARE_LOGGING_CATEGORY(lcSerial)
}  // namespace tiltcal::serial
