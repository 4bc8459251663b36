// SPDX-License-Identifier: MIT
#include "scan/binding.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "console/calibration_form.h"
#include "console/toolkit.h"
#include "scan/scan_window.h"
#include "serial/intake.h"

namespace tiltcal::scan {

ScanBinding::ScanBinding(console::CalibrationForm& form, serial::SerialPort& port,
                         const Clock& clock)
    : form_(form), port_(port), clock_(clock), scan_(port, clock) {
    openAction_.setText(QString::fromUtf8(kOpenScanCaption));
    openAction_.setObjectName(QStringLiteral("openScan"));
    openAction_.setShortcut(QKeySequence(Qt::Key_F3));
    openAction_.setShortcutContext(Qt::WindowShortcut);
    QObject::connect(&openAction_, &QAction::triggered, [this] { open(); });
    form.addAction(&openAction_);
    form.setContextMenuPolicy(Qt::ActionsContextMenu);

    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        scan_.timePassed();
        afterScanEvent();
    });
}

ScanBinding::~ScanBinding() {
    timer_.stop();
    form_.removeAction(&openAction_);
    if (lent_) {
        form_.console().hooks.portLent = {};
        form_.setEnabled(true);
    }
    // The program ends: the rate goes back at once.
    scan_.stopNow();
}

void ScanBinding::ensureWindow() {
    if (window_) {
        return;
    }
    window_ = std::make_unique<ScanWindow>();
    window_->startClicked = [this] { start(); };
    window_->cancelClicked = [this] { cancel(); };
    window_->useClicked = [this](const FoundSensor& sensor) { use(sensor); };
    // Closing the window stops a scan: the port goes back to the run within one wait.
    window_->closed = [this] {
        if (scan_.state() == ScanState::Running) {
            cancel();
        }
    };
}

void ScanBinding::open() {
    ensureWindow();
    if (scan_.state() == ScanState::Idle && !port_.portOpen()) {
        window_->showMessage(U"串口未打开：请先在主窗口打开串口，再查找传感器");
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (!scan_.active()) {
        window_->startButton()->setFocus();  // Space starts the scan
    }
}

void ScanBinding::start() {
    ensureWindow();
    start(window_->chosenPlan(port_.settings().baud));
}

void ScanBinding::start(const ScanPlan& plan) {
    ensureWindow();
    if (!window_->isVisible()) {
        open();
    }
    if (const std::optional<Text> refused = scan_.start(plan)) {
        window_->showMessage(*refused);
        return;
    }
    // The hook may be taken off inside its own call (the last answer ends the scan): nothing
    // of the callable is touched after that.
    form_.console().hooks.portLent = [self = this] {
        ScanBinding* binding = self;
        binding->scan_.bytesArrived();
        binding->afterScanEvent();
    };
    lent_ = true;
    form_.setEnabled(false);
    afterScanEvent();
}

void ScanBinding::afterScanEvent() {
    if (window_) {
        window_->showScan(scan_);
    }
    if (const std::optional<MonotonicTime> due = scan_.deadline()) {
        const auto wait = *due - clock_.monotonicNow();
        // QTimer counts whole milliseconds: round up, never early.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        timer_.start(std::max(ms, std::chrono::milliseconds(0)));
        return;
    }
    timer_.stop();
    if (lent_) {
        lent_ = false;
        form_.console().hooks.portLent = {};
        form_.setEnabled(true);
        // The outcome stays at hand on the console: the message label's tool tip.
        if (window_ && !scan_.found().empty() && window_->useButton()->isEnabled()) {
            window_->useButton()->setFocus();  // Space takes the sensor found
        }
        if (QWidget* label = form_.controlWidget(console::role::messageLabel)) {
            label->setToolTip(QStringLiteral("<qt>") +
                              console::toQString(outcomeText(scan_)).toHtmlEscaped() +
                              QStringLiteral("</qt>"));
        }
    }
}

void ScanBinding::use(const FoundSensor& sensor) {
    if (scan_.active()) {
        return;
    }
    const QString rate = QString::number(sensor.baud);
    auto* combo = form_.controlAs<QComboBox>(console::role::rateBox);
    const int index = combo->findText(rate, Qt::MatchExactly);
    if (index >= 0) {
        combo->setCurrentIndex(index);
        form_.console().ratePicked(console::fromQString(rate));
    }
    // The box's own change event takes the address into the run.
    form_.controlAs<QLineEdit>(console::role::addressBox)->setText(QString::number(sensor.address));
    form_.wakeNow();
    form_.raise();
    form_.activateWindow();
}

}  // namespace tiltcal::scan
