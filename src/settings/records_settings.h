// SPDX-License-Identifier: MIT
#pragma once
// What the settings file says of the station's records: the console and tiltcal-records read it
// here, so that both find the same database and the same line server, and both know `off`.
//
//   [records] database=  a path; "off": the station keeps no database; missing or empty: the
//                        default place, <C:>/tiltcal/records.sqlite3
//   [records] server=    the line server (a libpq connection string; the password stays in
//                        ~/.pgpass); missing or empty: none
//   [records] upload_warning_minutes=  how long runs may wait for the line server before the
//                        console says so (60)
//   [station] name=      the station's name in the database

#include <QSettings>
#include <filesystem>
#include <string>

namespace tiltcal::settings {

struct RecordsSettings {
    bool enabled = true;             ///< false: database=off
    std::filesystem::path database;  ///< empty: the default place
    std::string server;
    int uploadWarningMinutes = 60;
    std::string stationName;
};

RecordsSettings readRecordsSettings(const QSettings& settings);

}  // namespace tiltcal::settings
