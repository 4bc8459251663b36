// tiltcal: the calibration console. Wiring only.
//
// The command line is read before any window system is touched, so that --help, --version,
// --list-ports and a wrong option work without a display.
//
// TILTCAL_EXIT_WHEN_SHOWN (set, any value): the program ends right after its window has been
// shown, as soon as the event loop runs, printing nothing. The start-up benchmark
// (scripts/bench) times exec to that end.
#include <QApplication>
#include <QTimer>

#include "cli/command_line.h"
#include "console/program.h"
#include "protocol/clock.h"
#include "records/drive_roots.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"
#include "trend/binding.h"
#include "trend/clock.h"

int main(int argc, char* argv[]) {
    const tiltcal::cli::CommandLine commandLine = tiltcal::cli::parse(argc, argv);
    if (commandLine.outcome != tiltcal::cli::CommandLine::Outcome::Run) {
        return tiltcal::cli::runWithoutWindow(commandLine);
    }
    QApplication app(argc, argv);
    tiltcal::serial::QtSerialPort port;
    tiltcal::SystemClock clock;
    tiltcal::records::EnvironmentDriveRoots drives;
    tiltcal::console::ConsoleProgram program(port, clock, drives);
    const std::unique_ptr<QSettings> settings = tiltcal::settings::programSettings();
    tiltcal::trend::RunClock trendClock;
    tiltcal::trend::TrendBinding trend(program.form(), trendClock, *settings);
    program.form().show();
    if (commandLine.isSet(QStringLiteral("--trend"))) {
        trend.open();
    }
    if (qEnvironmentVariableIsSet("TILTCAL_EXIT_WHEN_SHOWN")) {
        QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
    }
    return app.exec();
}
