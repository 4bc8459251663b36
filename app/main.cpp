// SPDX-License-Identifier: MIT
// tiltcal: the calibration console. Wiring only.
//
// The command line is read before any window system is touched, so that --help, --version,
// --list-ports and a wrong option work without a display. Without a display the console says so
// in one line and ends with status 1 (startup/application.h).
//
// TILTCAL_EXIT_WHEN_SHOWN (set, any value): the program ends right after its window (or the
// message box that another console holds the station) has been shown, as soon as an event loop
// runs, printing nothing more. The start-up benchmark (scripts/bench) times exec to that end;
// the whole-program tests start a second console with it.
#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#ifdef TILTCAL_WARM_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "check/binding.h"
#include "cli/command_line.h"
#include "console/program.h"
#include "protocol/station_clock.h"
#include "records/drive_roots.h"
#include "scan/binding.h"
#include "scan/command_line_scan.h"
#include "serial/intake.h"
#include "serial/port_map.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"
#include "settings/records_settings.h"
#include "startup/application.h"
#include "startup/signals.h"
#include "trend/binding.h"
#include "trend/trend_clock.h"
#ifdef TILTCAL_WITH_STORE
#include "station_records/binding.h"
#include "station_records/verdicts.h"
#endif

int main(int argc, char* argv[]) {
#ifdef __GLIBC__
    // glibc gives every thread that allocates a heap of its own (the X event queue, the
    // accessibility bus, the record files' writers): each keeps its free memory to itself. The
    // console's threads allocate little and seldom, so they share one heap. Set before any
    // thread starts.
    mallopt(M_ARENA_MAX, 1);
#endif
    const tiltcal::cli::CommandLine commandLine = tiltcal::cli::parse(argc, argv);
    if (commandLine.outcome != tiltcal::cli::CommandLine::Outcome::Run) {
        return tiltcal::cli::runWithoutWindow(commandLine);
    }
    // The scan from the command line needs no display and no console.
    if (commandLine.isSet(QStringLiteral("--scan-port")) ||
        commandLine.isSet(QStringLiteral("--rates")) ||
        commandLine.isSet(QStringLiteral("--addresses"))) {
        QCoreApplication core(argc, argv);
        tiltcal::serial::systemPortMap().numberAdapters();  // as the console numbers them
        tiltcal::serial::QtSerialPort port;
        tiltcal::SystemClock clock;
        tiltcal::scan::ScanRequest request;
        for (auto [name, field] :
             {std::pair{"--scan-port", &request.port}, std::pair{"--rates", &request.rates},
              std::pair{"--addresses", &request.addresses}}) {
            if (commandLine.isSet(QLatin1String(name))) {
                *field = commandLine.value(QLatin1String(name));
            }
        }
        return tiltcal::scan::runCommandLineScan(port, clock, request);
    }
#ifdef TILTCAL_WARM_FONTCONFIG
    // Reading the font configuration takes some milliseconds, and the window's first control
    // waits for it; read on a thread of its own, it is done while Qt connects to the window
    // system. Qt's own FcInit() then finds it loaded.
    std::thread fonts([] { FcInit(); });
    const std::unique_ptr<QApplication> app = tiltcal::startup::startApplication(argc, argv);
    fonts.join();
#else
    const std::unique_ptr<QApplication> app = tiltcal::startup::startApplication(argc, argv);
#endif
    tiltcal::startup::loadQtChineseTexts();
    tiltcal::serial::QtSerialPort port;
    tiltcal::SystemClock clock;
    tiltcal::records::EnvironmentDriveRoots drives;
    // Takes the station's lock first: a second console on this C: changes no file.
    tiltcal::console::ConsoleProgram program(port, clock, drives);
    if (qEnvironmentVariableIsSet("TILTCAL_EXIT_WHEN_SHOWN")) {
        QTimer::singleShot(0, app.get(), [] { QCoreApplication::exit(0); });
    }
    if (program.anotherConsoleRunning()) {
        std::fprintf(stderr, "tiltcal: %s\n",
                     tiltcal::toUtf8(program.anotherConsoleMessage()).c_str());
        program.start();  // the message box; the window stays unshown
        return 1;
    }
    // A logout, a shutdown or a closed terminal closes the window, whose run end is bounded,
    // instead of ending the process with the run's files as they happen to be. Set before the
    // start-up makes any file; acted on once the event loop runs.
    tiltcal::startup::endOnSignals(app.get(), [&program] {
        program.form().close();
        // The other windows (the trend, 查找传感器) go too, so that nothing keeps the program
        // once the console's run end is over.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window != &program.form() && window->isVisible()) {
                window->close();
            }
        }
    });
    // The trend collects from the run's start, whether its window is open or not.
    const std::unique_ptr<QSettings> settings = tiltcal::settings::programSettings();
    tiltcal::trend::RunClock trendClock;
    tiltcal::trend::TrendBinding trend(program.form(), trendClock, *settings);
    tiltcal::scan::ScanBinding scan(program.form(), port, clock);
    // The sensor's ASCII layout, when the station names it: [serial] ascii_layout= (a width:
    // + a sign, 0 a digit, anything else itself) and ascii_line_end= (CRLF, CR or LF).
    std::string layoutWhy;
    if (const auto layout = tiltcal::serial::asciiLayoutOf(
            settings->value(QStringLiteral("serial/ascii_layout")).toString().toStdString(),
            settings->value(QStringLiteral("serial/ascii_line_end")).toString().toStdString(),
            &layoutWhy)) {
        program.form().console().setAsciiLayout(*layout);
    } else {
        std::fprintf(stderr, "tiltcal: 设置[serial]的ASCII格式无效，未采用（%s）\n",
                     layoutWhy.c_str());
    }
#ifdef TILTCAL_WITH_STORE
    // The station records database beside the files, and the line server when the station has
    // one: read as tiltcal-records reads them (src/settings/records_settings.h).
    const tiltcal::settings::RecordsSettings read =
        tiltcal::settings::readRecordsSettings(*settings);
    tiltcal::station_records::StationRecordsSettings recordsSettings;
    recordsSettings.enabled = read.enabled;
    recordsSettings.database = read.database;
    recordsSettings.stationName = read.stationName;
    recordsSettings.server = read.server;
    recordsSettings.uploadWarningMinutes = read.uploadWarningMinutes;
    recordsSettings.settingsFile =
        std::filesystem::u8path(tiltcal::settings::programSettingsPath().toStdString());
    tiltcal::station_records::StationRecordsBinding stationRecords(
        program.form(), program.records(), drives, recordsSettings);
#endif
    // QA's check plan, [check] of the settings file: each record line judged against it, the
    // check window, the verdict in the records and a certificate in C: at the run end.
    // The recorder is made first: the check's worker, stopped with the check, may still use it.
#ifdef TILTCAL_WITH_STORE
    tiltcal::station_records::StationVerdicts verdicts(stationRecords.store());
#endif
    tiltcal::check::CheckBinding check(
        program.form(), program.records(), drives, *settings,
        settings->value(QStringLiteral("station/name")).toString().toStdString());
#ifdef TILTCAL_WITH_STORE
    if (recordsSettings.enabled) {
        check.setRecorder(&verdicts);
    }
#endif
    program.start();
    // USB adapters get their numbers once the window shows, on the port's worker thread:
    // numbering may wait for another console of this PC that is numbering too. The port box's
    // tool tip is laid out once the window has painted itself (CalibrationForm).
    port.numberAdaptersSoon();
    if (commandLine.isSet(QStringLiteral("--trend"))) {
        trend.open();
    }
    if (commandLine.isSet(QStringLiteral("--scan"))) {
        scan.open();
    }
    if (commandLine.isSet(QStringLiteral("--check")) || check.run()) {
        check.open();
    }
    return app->exec();
}
