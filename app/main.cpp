// tiltcal: the calibration console. Wiring only.
//
// TILTCAL_EXIT_WHEN_SHOWN (set, any value): the program ends right after its window has been
// shown, as soon as the event loop runs, printing nothing. The start-up benchmark
// (scripts/bench) times exec to that end.
#include <QApplication>
#include <QSettings>
#include <QTimer>

#include "console/program.h"
#include "protocol/clock.h"
#include "records/drive_roots.h"
#include "serial/qt_serial_port.h"
#include "trend/binding.h"
#include "trend/clock.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    tiltcal::serial::QtSerialPort port;
    tiltcal::SystemClock clock;
    tiltcal::records::EnvironmentDriveRoots drives;
    tiltcal::console::ConsoleProgram program(port, clock, drives);
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "tiltcal", "tiltcal");
    tiltcal::trend::RunClock trendClock;
    tiltcal::trend::TrendBinding trend(program.form(), trendClock, settings);
    program.form().show();
    if (app.arguments().contains(QStringLiteral("--trend"))) {
        trend.open();
    }
    if (qEnvironmentVariableIsSet("TILTCAL_EXIT_WHEN_SHOWN")) {
        QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
    }
    return app.exec();
}
