// SPDX-License-Identifier: MIT
#pragma once
// The trend window: a top-level window of its own beside the console. The span, the scale, a
// pause, the target bands and the settled threshold above the plot; the statistics of the span
// and of the run below it; PNG and CSV export of what is shown. It only reads the history: the
// readings are taken, logged and kept whether it is open, paused or closed.

#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "trend/history.h"
#include "trend/settings.h"
#include "trend/trend_clock.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSettings;

namespace tiltcal::trend {

class TrendPlot;

/// The plot is repainted at most this often, however fast the readings come: ten frames a
/// second. A steady frame of the 1-minute span costs the process about 0.2 ms (BM_LiveFrame);
/// at ten frames a second the trend costs the console about half a point of CPU at 20 readings
/// a second (bench/README.md, "The trend's plot" in its history).
constexpr std::chrono::milliseconds kFramePeriod{100};
/// The statistics texts are renewed at most this often.
constexpr std::chrono::milliseconds kStatsPeriod{500};

class TrendWindow : public QWidget {
  public:
    /// `settingsFile` holds the trend's group; the window reads it now and writes it at every
    /// change.
    TrendWindow(const TrendHistory& history, const TrendClock& clock, QSettings& settingsFile,
                QWidget* parent = nullptr);
    ~TrendWindow() override;

    /// The shortest time between two frames (kFramePeriod unless set).
    void setFramePeriod(std::chrono::milliseconds period) { frameTimer_.setInterval(period); }

    /// A reading was added to the history: the next frame shows it.
    void readingAdded() { dirty_ = true; }

    const TrendSettings& settings() const { return settings_; }
    /// Sets every control (and saves), as if the operator had set them.
    void applySettings(const TrendSettings& settings);
    bool paused() const { return paused_; }
    void setPaused(bool paused);

    /// Builds the view now, repaints and renews the statistics (the frame timer does the same
    /// when something changed, the statistics at most every kStatsPeriod).
    void refresh();
    /// What the window shows.
    const SpanView& view() const { return view_; }
    TrendPlot& plot() { return *plot_; }
    /// The statistics text and the settled verdict as shown.
    QString statisticsText() const;
    /// Where the statistics read the count of bytes the line dropped (none: not shown).
    void setDroppedBytesSource(std::function<std::uint64_t()> source) {
        droppedBytes_ = std::move(source);
    }
    /// The dropped-byte figure as shown.
    QString droppedBytesText() const;
    bool settledShown() const { return settledShown_; }

    /// The shown span as CSV / as a PNG of the plot; false with the reason on the message label.
    bool exportCsv(const QString& path);
    bool exportPng(const QString& path);
    QString message() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildControls();
    void controlsChanged();
    void frameTick();
    void frame(bool withStatistics);
    void showStatistics();
    void save();
    void say(const QString& brief, const QString& detail);
    /// The save dialog of an export, modal to this window alone; `then` gets the path chosen.
    void askExportPath(const QString& title, const QString& nameForm, const QString& filter,
                       std::function<void(const QString&)> then);

    const TrendHistory& history_;
    const TrendClock& clock_;
    QSettings& file_;
    TrendSettings settings_;
    bool paused_ = false;
    bool dirty_ = true;
    bool settledShown_ = false;
    bool applying_ = false;
    SpanView view_;
    std::int64_t lastFrameMs_ = 0;
    std::int64_t lastStatsMs_ = 0;
    QTimer frameTimer_;
    QTimer geometrySave_;

    std::function<std::uint64_t()> droppedBytes_;
    QLabel* dropped_ = nullptr;
    TrendPlot* plot_ = nullptr;
    QComboBox* span_ = nullptr;
    QCheckBox* autoScale_ = nullptr;
    QDoubleSpinBox* fixedMin_ = nullptr;
    QDoubleSpinBox* fixedMax_ = nullptr;
    QPushButton* pause_ = nullptr;
    QDoubleSpinBox* xTarget_ = nullptr;
    QDoubleSpinBox* xBand_ = nullptr;
    QDoubleSpinBox* yTarget_ = nullptr;
    QDoubleSpinBox* yBand_ = nullptr;
    QDoubleSpinBox* threshold_ = nullptr;
    static constexpr int kStatsRows = 4;     // span x, span y, run x, run y
    static constexpr int kStatsColumns = 8;  // last, mean, deviation, min, max, count, failed, rate
    std::array<QLabel*, kStatsRows * kStatsColumns> cells_{};
    QLabel* settled_ = nullptr;
    QLabel* message_ = nullptr;
};

}  // namespace tiltcal::trend
