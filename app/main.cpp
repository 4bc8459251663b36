// tiltcal: the calibration console. Wiring only.
//
// The command line is read before any window system is touched, so that --help, --version,
// --list-ports and a wrong option work without a display.
//
// TILTCAL_EXIT_WHEN_SHOWN (set, any value): the program ends right after its window (or the
// message box that another console holds the station) has been shown, as soon as an event loop
// runs, printing nothing more. The start-up benchmark (scripts/bench) times exec to that end;
// the whole-program tests start a second console with it.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "cli/command_line.h"
#include "console/program.h"
#include "protocol/clock.h"
#include "records/drive_roots.h"
#include "serial/port_map.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"
#include "trend/binding.h"
#include "trend/clock.h"
#ifdef TILTCAL_WITH_STORE
#include "station_records/binding.h"
#endif

int main(int argc, char* argv[]) {
    const tiltcal::cli::CommandLine commandLine = tiltcal::cli::parse(argc, argv);
    if (commandLine.outcome != tiltcal::cli::CommandLine::Outcome::Run) {
        return tiltcal::cli::runWithoutWindow(commandLine);
    }
    QApplication app(argc, argv);
    tiltcal::serial::QtSerialPort port;
    tiltcal::SystemClock clock;
    tiltcal::records::EnvironmentDriveRoots drives;
    // Takes the station's lock first: a second console on this C: changes no file.
    tiltcal::console::ConsoleProgram program(port, clock, drives);
    if (qEnvironmentVariableIsSet("TILTCAL_EXIT_WHEN_SHOWN")) {
        QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
    }
    if (program.anotherConsoleRunning()) {
        std::fprintf(stderr, "tiltcal: %s\n",
                     tiltcal::toUtf8(program.anotherConsoleMessage()).c_str());
        program.start();  // the message box; the window stays unshown
        return 1;
    }
    tiltcal::serial::systemPortMap().numberAdapters();  // USB adapters get their numbers now
    // The trend collects from the run's start, whether its window is open or not.
    const std::unique_ptr<QSettings> settings = tiltcal::settings::programSettings();
    tiltcal::trend::RunClock trendClock;
    tiltcal::trend::TrendBinding trend(program.form(), trendClock, *settings);
#ifdef TILTCAL_WITH_STORE
    // The station records database beside the files: [records] database= (a path, or "off"),
    // else <C:>/tiltcal/records.sqlite3; the station's name from [station] name=.
    tiltcal::station_records::StationRecordsSettings recordsSettings;
    const QString database = settings->value(QStringLiteral("records/database")).toString();
    recordsSettings.enabled = database != QLatin1String("off");
    if (recordsSettings.enabled && !database.isEmpty()) {
        recordsSettings.database = std::filesystem::u8path(database.toStdString());
    }
    recordsSettings.stationName =
        settings->value(QStringLiteral("station/name")).toString().toStdString();
    // The line server, when the station has one: [records] server= (a libpq connection string;
    // the password stays in ~/.pgpass) and upload_warning_minutes=.
    recordsSettings.server =
        settings->value(QStringLiteral("records/server")).toString().toStdString();
    recordsSettings.uploadWarningMinutes =
        settings->value(QStringLiteral("records/upload_warning_minutes"), 60).toInt();
    tiltcal::station_records::StationRecordsBinding stationRecords(
        program.form(), program.records(), drives, recordsSettings);
#endif
    program.start();
    if (commandLine.isSet(QStringLiteral("--trend"))) {
        trend.open();
    }
    return app.exec();
}
