// SPDX-License-Identifier: MIT
#include "check/settings.h"

#include <QFile>

namespace tiltcal::check {

PlanReading readPlanSettings(const QSettings& settingsFile) {
    QFile file(settingsFile.fileName());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};  // no settings file: no plan
    }
    return readPlan(planKeysOfIni(file.readAll().toStdString()));
}

}  // namespace tiltcal::check
