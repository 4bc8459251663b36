// tiltcal: the calibration console. Wiring only.
#include <QApplication>

#include "console/program.h"
#include "protocol/clock.h"
#include "records/drive_roots.h"
#include "serial/qt_serial_port.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    tiltcal::serial::QtSerialPort port;
    tiltcal::SystemClock clock;
    tiltcal::records::EnvironmentDriveRoots drives;
    tiltcal::console::ConsoleProgram program(port, clock, drives);
    program.form().show();
    return app.exec();
}
