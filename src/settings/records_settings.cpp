// SPDX-License-Identifier: MIT
#include "settings/records_settings.h"

namespace tiltcal::settings {

// Reads four keys independently, so a missing one falls back without disturbing the others.
RecordsSettings readRecordsSettings(const QSettings& settings) {
    RecordsSettings r;
    const QString database = settings.value(QStringLiteral("records/database")).toString();
    // Trimmed for this comparison only: a path keeps its surrounding spaces. Case counts, so "OFF"
    // is taken as a path.
    r.enabled = database.trimmed() != QLatin1String("off");
    if (r.enabled && !database.isEmpty()) {
        r.database = std::filesystem::u8path(database.toStdString());
    }
    r.server = settings.value(QStringLiteral("records/server")).toString().toStdString();
    bool ok = false;
    const int minutes =
        settings.value(QStringLiteral("records/upload_warning_minutes"), 60).toInt(&ok);
    // Text that is no integer, such as "1h", gives 60; zero and negative numbers pass unchanged.
    r.uploadWarningMinutes = ok ? minutes : 60;
    r.stationName = settings.value(QStringLiteral("station/name")).toString().toStdString();
    return r;
}

}  // namespace tiltcal::settings
