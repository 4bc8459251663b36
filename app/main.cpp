// tiltcal: the calibration console. Wiring only.
#include <QApplication>

#include "console/calibration_form.h"
#include "protocol/clock.h"
#include "serial/qt_serial_port.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    tiltcal::serial::QtSerialPort port;
    tiltcal::SystemClock clock;
    tiltcal::console::CalibrationForm form(port, clock);
    form.show();
    return app.exec();
}
