#include "check/settings.h"

#include <QStringList>
#include <algorithm>

namespace tiltcal::check {

PlanReading readPlanSettings(QSettings& settingsFile) {
    std::vector<std::pair<std::string, std::string>> keys;
    settingsFile.beginGroup(QStringLiteral("check"));
    for (const QString& key : settingsFile.childKeys()) {
        const QVariant v = settingsFile.value(key);
        const QString text = v.metaType().id() == QMetaType::QStringList
                                 ? v.toStringList().join(QLatin1Char(','))
                                 : v.toString();
        keys.emplace_back(key.toStdString(), text.toStdString());
    }
    settingsFile.endGroup();
    // In the plan's own order, whatever order the file had them in.
    std::vector<std::pair<std::string, std::string>> ordered;
    for (const std::string& name : kPlanKeys) {
        for (const auto& kv : keys) {
            if (kv.first == name) {
                ordered.push_back(kv);
            }
        }
    }
    for (const auto& kv : keys) {
        if (std::find(kPlanKeys.begin(), kPlanKeys.end(), kv.first) == kPlanKeys.end()) {
            ordered.push_back(kv);
        }
    }
    return readPlan(ordered);
}

}  // namespace tiltcal::check
