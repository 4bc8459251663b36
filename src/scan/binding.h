// SPDX-License-Identifier: MIT
#pragma once
// Joins the bus scan to a running console from outside. F3 and the console window's context
// menu open the window 查找传感器; a scan borrows the port through the console's portLent hook
// for as long as it runs, so that its replies reach the scan and none of the run's stages (the
// display, the data log, the factory record, the trend). While it runs the console's window is
// disabled: a command or a rate picked there would go out at the scan's rate. 使用 sets the
// console's rate list and address box to a sensor found. The console knows nothing of this.

#include <QAction>
#include <QTimer>
#include <memory>

#include "protocol/station_clock.h"
#include "scan/bus_scan.h"
#include "serial/serial_port.h"

namespace tiltcal::console {
class CalibrationForm;
}

namespace tiltcal::scan {

class ScanWindow;

/// Caption of the action that opens the scan, in the console's context menu.
inline constexpr const char* kOpenScanCaption = "查找传感器";

class ScanBinding {
  public:
    /// `port` is the console's port, `clock` times the line (its monotonic time). Install before
    /// the console's window is shown; destroy before the window (a running scan is stopped, the
    /// port given back).
    ScanBinding(console::CalibrationForm& form, serial::SerialPort& port, const Clock& clock);
    ~ScanBinding();
    ScanBinding(const ScanBinding&) = delete;
    ScanBinding& operator=(const ScanBinding&) = delete;

    /// Shows the window (made at the first call) and brings it to the front; says so there when
    /// the port is closed.
    void open();
    /// Starts a scan of the window's plan (the current rate first); the window is opened first.
    void start();
    void start(const ScanPlan& plan);
    void cancel() {
        scan_.cancel();
        afterScanEvent();
    }
    /// The console's rate list and address box take the sensor's rate and address.
    void use(const FoundSensor& sensor);

    const BusScan& scan() const { return scan_; }
    ScanWindow* window() { return window_.get(); }
    QAction& openAction() { return openAction_; }
    /// The timer at the scan's deadline.
    const QTimer& timer() const { return timer_; }

  private:
    /// After everything the scan was given: the window, the timer, and at the end the port
    /// back to the console and the outcome on the message label's tool tip.
    void afterScanEvent();
    void ensureWindow();

    console::CalibrationForm& form_;
    serial::SerialPort& port_;
    const Clock& clock_;
    BusScan scan_;
    QAction openAction_;
    QTimer timer_;
    bool lent_ = false;
    std::unique_ptr<ScanWindow> window_;
};

}  // namespace tiltcal::scan
