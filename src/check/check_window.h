// SPDX-License-Identifier: MIT
#pragma once
// The check window beside the console: the plan, the next point large, every record line with
// its reference, reading, error, ✓ / ✗ and whether the table had settled, and the run's verdict
// large, green for 合格 and red for 不合格. It only shows; the binding judges.

#include <QLabel>
#include <QTableWidget>
#include <QWidget>

#include "check/judge.h"

namespace tiltcal::check {

/// The window's title.
inline constexpr const char* kCheckWindowTitle = "检验";

class CheckWindow : public QWidget {
  public:
    CheckWindow();

    /// No plan: says why (`error` from the settings, or that none is set).
    void showNoPlan(const std::string& error);
    /// The run as it stands.
    void showRun(const CheckRun& run);

  private:
    void addLine(const LineJudgement& j);

    QLabel plan_;
    QLabel next_;
    QTableWidget lines_;
    QLabel verdict_;
    std::size_t linesShown_ = 0;
};

}  // namespace tiltcal::check
