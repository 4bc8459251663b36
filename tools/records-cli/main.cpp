// SPDX-License-Identifier: MIT
// tiltcal-records: wiring only. The station's database is where the console keeps it: the
// settings file's [records] database= (none when it is "off"), else <C:>/tiltcal/records.sqlite3.
#include <iostream>

#include "program_args.h"
#include "records/drive_roots.h"
#include "records_cli.h"
#include "settings/program_settings.h"
#include "settings/records_settings.h"
#include "store/station_store.h"

int main(int argc, char* argv[]) {
    // Listings are written in large pieces; the C streams are not used alongside.
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args = tiltcal::recordscli::programArguments(argc, argv);
    // The settings as the console reads them; database=off: no station database, only --db
    // and the line server are asked.
    const tiltcal::settings::RecordsSettings settings =
        tiltcal::settings::readRecordsSettings(*tiltcal::settings::programSettings());
    std::filesystem::path database = settings.database;
    std::string why = "本工位不用记录库（配置文件 [records] database=off）";
    if (settings.enabled && database.empty()) {
        tiltcal::records::EnvironmentDriveRoots drives;
        database = tiltcal::store::defaultDatabasePath(drives);
        why = "C盘不存在，没有记录库的位置";
    }
    return tiltcal::recordscli::run(args, database, std::cout, std::cerr, settings.server, why);
}
