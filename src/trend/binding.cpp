// SPDX-License-Identifier: MIT
#include "trend/binding.h"

#include "console/calibration_form.h"
#include "protocol/reply_frame.h"
#include "trend/log.h"
#include "trend/trend_window.h"

namespace tiltcal::trend {

// Subscribes at construction, not when the window opens, so the history already holds the earlier
// readings when F2 is first pressed.
TrendBinding::TrendBinding(console::CalibrationForm& form, const TrendClock& clock,
                           QSettings& settingsFile)
    : form_(form), clock_(clock), settingsFile_(settingsFile) {
    readings_ = form.console().hooks.readingTaken.add([this](const console::Reading& reading) {
        const protocol::ReplyFrame& frame = reading.frame;
        // A parameter reply carries the identity, not angles.
        if (frame.kind == protocol::kParameterReplyKind) {
            return;
        }
        qCDebug(lcTrend) << "reading in: x" << frame.xAngle << "y" << frame.yAngle << "hundredths,"
                         << (frame.checkOk ? "check ok" : "check failed");
        // Readings whose check failed are kept too, with their flag. The history is filled before
        // the window is told, so the window finds the new reading there.
        history_.add({clock_.nowMs(), frame.xAngle, frame.yAngle, frame.checkOk});
        if (window_) {
            window_->readingAdded();
        }
    });

    openAction_.setText(QString::fromUtf8(kOpenTrendCaption));
    openAction_.setObjectName(QStringLiteral("openTrend"));
    openAction_.setShortcut(QKeySequence(Qt::Key_F2));
    openAction_.setShortcutContext(Qt::WindowShortcut);
    QObject::connect(&openAction_, &QAction::triggered, [this] { open(); });
    // A QAction's shortcut works only once the action belongs to a widget; the policy below also
    // lists it in the form's right-click menu.
    form.addAction(&openAction_);
    form.setContextMenuPolicy(Qt::ActionsContextMenu);
}

TrendBinding::~TrendBinding() {
    // Uses the form, so the form must outlive this binding.
    form_.removeAction(&openAction_);
}

void TrendBinding::open() {
    qCDebug(lcTrend) << "trend window opened";
    // Built on the first opening and reused afterwards.
    if (!window_) {
        window_ = std::make_unique<TrendWindow>(history_, clock_, settingsFile_);
        window_->setDroppedBytesSource([this] { return form_.console().droppedBytes(); });
    }
    window_->show();
    // show() does nothing for a window already visible, so one hidden behind others has to be
    // raised and activated.
    window_->raise();
    window_->activateWindow();
}

}  // namespace tiltcal::trend
