// tiltcal-records: wiring only. The station's database is where the console keeps it: the
// settings file's [records] database=, else <C:>/tiltcal/records.sqlite3.
#include <iostream>

#include "program_args.h"
#include "records/drive_roots.h"
#include "records_cli.h"
#include "settings/program_settings.h"
#include "store/station_store.h"

int main(int argc, char* argv[]) {
    // Listings are written in large pieces; the C streams are not used alongside.
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args = tiltcal::recordscli::programArguments(argc, argv);
    std::filesystem::path database;
    std::string server;
    {
        const auto settings = tiltcal::settings::programSettings();
        database = std::filesystem::u8path(
            settings->value(QStringLiteral("records/database")).toString().toStdString());
        server = settings->value(QStringLiteral("records/server")).toString().toStdString();
    }
    if (database.empty()) {
        tiltcal::records::EnvironmentDriveRoots drives;
        database = tiltcal::store::defaultDatabasePath(drives);
    }
    return tiltcal::recordscli::run(args, database, std::cout, std::cerr, server);
}
