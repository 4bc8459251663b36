// SPDX-License-Identifier: MIT
#pragma once
// Joins the trend to a running console from outside: every hex reading the pipeline accepts
// (after its file stages; parameter replies of kind 0xCD excepted) goes into the history from
// the start of the run, whether the window is open or not. F2 and the console window's context
// menu open the window. The console knows nothing of any of this.

#include <QAction>
#include <memory>

#include "console/listeners.h"
#include "trend/history.h"
#include "trend/trend_clock.h"

class QSettings;

namespace tiltcal::console {
class CalibrationForm;
}

namespace tiltcal::trend {

class TrendWindow;

/// Caption of the action that opens the trend, in the console's context menu.
inline constexpr const char* kOpenTrendCaption = "趋势图";

class TrendBinding {
  public:
    /// Install before the console's window is shown; destroy before the window (the reading
    /// listener and the action are taken off it again; other listeners stay). `settingsFile`
    /// holds the trend's group.
    TrendBinding(console::CalibrationForm& form, const TrendClock& clock, QSettings& settingsFile);
    ~TrendBinding();
    TrendBinding(const TrendBinding&) = delete;
    TrendBinding& operator=(const TrendBinding&) = delete;

    /// Shows the trend window (made at the first call) and brings it to the front.
    void open();

    const TrendHistory& history() const { return history_; }
    /// The window, nullptr until first opened.
    TrendWindow* window() { return window_.get(); }
    /// The action behind F2 and the context menu.
    QAction& openAction() { return openAction_; }

  private:
    console::CalibrationForm& form_;
    const TrendClock& clock_;
    QSettings& settingsFile_;
    TrendHistory history_;
    QAction openAction_;
    std::unique_ptr<TrendWindow> window_;
    console::Subscription readings_;  // last: off the console before the rest goes
};

}  // namespace tiltcal::trend
