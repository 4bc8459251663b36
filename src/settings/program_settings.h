// SPDX-License-Identifier: MIT
#pragma once
// The program's one settings file.
//
// An INI file of the user, organisation and application "tiltcal": ~/.config/tiltcal/tiltcal.conf
// on Linux ($XDG_CONFIG_HOME/tiltcal/tiltcal.conf when that is set), %APPDATA%\tiltcal\tiltcal.ini
// on Windows. Open it only through programSettings(), which picks the format that gives these
// names; QSettings(path, QSettings::IniFormat) reads and writes the same file. Each part of the
// program keeps its keys in a group of its own:
//   ports   the station's port numbers (number = device), written by the port numbering
//   trend   the trend window
//   serial  the sensor's ASCII layout (ascii_layout, ascii_line_end)
//   check   QA's check plan (written by QA; read by src/check from the file's own text)
//   records, station  where the station's records go (settings/records_settings.h)
//
// Qt works out the user's folder once per process, at the first use of QSettings: a test that
// moves XDG_CONFIG_HOME does it before that.

#include <QSettings>
#include <QString>
#include <memory>

namespace tiltcal::settings {

/// The settings file, open for reading and writing. Each QSettings object is its own view of the
/// file; call sync() on it to see what another process wrote meanwhile.
std::unique_ptr<QSettings> programSettings();

/// The full path of the settings file (it need not exist yet).
QString programSettingsPath();

}  // namespace tiltcal::settings
