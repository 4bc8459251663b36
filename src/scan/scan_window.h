// SPDX-License-Identifier: MIT
#pragma once
// The window 查找传感器: which rates and addresses to try, a progress bar with the rate, the
// address and the time left, the sensors found in a table, and the outcome in words. Thin: it
// shows what the binding gives it and hands the operator's clicks back through its handlers.

#include <QWidget>
#include <functional>
#include <vector>

#include "protocol/text.h"
#include "scan/bus_scan.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace tiltcal::scan {

inline constexpr const char* kScanWindowTitle = "查找传感器";

class ScanWindow : public QWidget {
  public:
    explicit ScanWindow(QWidget* parent = nullptr);

    /// 开始查找 (the binding reads chosenPlan()).
    std::function<void()> startClicked;
    /// 取消.
    std::function<void()> cancelClicked;
    /// 使用 or a double click on a row: the found sensor of that row.
    std::function<void(const FoundSensor&)> useClicked;
    /// The window was closed (it is only hidden).
    std::function<void()> closed;

    /// The plan of the controls, the current rate first.
    ScanPlan chosenPlan(int currentBaud) const;

    /// The scan's state: buttons, progress, table, outcome.
    void showScan(const BusScan& scan);
    /// A text in the outcome line (the port is closed, say).
    void showMessage(const Text& text);

    // For the tests.
    QPushButton* startButton() const { return start_; }
    QPushButton* useButton() const { return use_; }
    QTableWidget* table() const { return table_; }
    QLabel* outcomeLabel() const { return outcome_; }
    QCheckBox* rateBox(int baud) const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void showFound(const std::vector<FoundSensor>& found);
    void useSelected();

    std::vector<QCheckBox*> rateBoxes_;
    QSpinBox* firstAddress_ = nullptr;
    QSpinBox* lastAddress_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* use_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* outcome_ = nullptr;
    std::vector<FoundSensor> shown_;
    bool active_ = false;
};

/// "约 1 分 05 秒" / "约 12 秒", for the progress bar.
Text timeLeftText(std::chrono::microseconds left);

}  // namespace tiltcal::scan
