// SPDX-License-Identifier: MIT
#include "console/log.h"

#include <QString>

#include "records/file_log.h"

namespace tiltcal::console {

// Defines the two logging categories, which let warnings and above through by default, and routes
// the record files' log lines into Qt's logging.
Q_LOGGING_CATEGORY(lcConsole, "tiltcal.console", QtWarningMsg)
Q_LOGGING_CATEGORY(lcRecords, "tiltcal.records", QtWarningMsg)

void sendFileLogToCategory() {
    // Static, so that the address given to setFileLog() stays valid after this function returns.
    static const records::FileLog log{[] { return lcRecords().isDebugEnabled(); },
                                      [](std::string_view line) {
                                          qCDebug(lcRecords).noquote() << QString::fromUtf8(
                                              line.data(), static_cast<qsizetype>(line.size()));
                                      }};
    records::setFileLog(&log);
}

}  // namespace tiltcal::console
