// SPDX-License-Identifier: MIT
#include "settings/program_settings.h"

namespace tiltcal::settings {

namespace {

// An INI file either way. Qt names it tiltcal.ini in IniFormat and tiltcal.conf in the native
// format of Unix; the native format of Windows is the registry, which stays out of it.
#ifdef Q_OS_WIN
constexpr QSettings::Format kFormat = QSettings::IniFormat;
#else
constexpr QSettings::Format kFormat = QSettings::NativeFormat;
#endif

}  // namespace

std::unique_ptr<QSettings> programSettings() {
    return std::make_unique<QSettings>(kFormat, QSettings::UserScope, QStringLiteral("tiltcal"),
                                       QStringLiteral("tiltcal"));
}

QString programSettingsPath() {
    return programSettings()->fileName();
}

}  // namespace tiltcal::settings
