// SPDX-License-Identifier: MIT
#pragma once
// The console's logging categories, off unless switched on (QT_LOGGING_RULES, for example
// 'tiltcal.records.debug=true'):
// - "tiltcal.console": the run's steps as the window takes them (the run end, its wait);
// - "tiltcal.records": each file step of the record files (create, append, rename, delete) with
//   its path and outcome. The record files link no Qt: they write to a file log
//   (records/file_log.h) that sendFileLogToCategory() joins to this category.

#include <QLoggingCategory>

namespace tiltcal::console {

Q_DECLARE_LOGGING_CATEGORY(lcConsole)
Q_DECLARE_LOGGING_CATEGORY(lcRecords)

/// From now on the record files' file steps go to "tiltcal.records" (each line only while that
/// category's debug output is on).
void sendFileLogToCategory();

}  // namespace tiltcal::console
