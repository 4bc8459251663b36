// SPDX-License-Identifier: MIT
#include "trend/trend_window.h"

#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <cmath>

#include "trend/csv.h"
#include "trend/export_file.h"
#include "trend/plot.h"

namespace tiltcal::trend {

namespace {

// A file name of the time now, in the zone of the trend's axis and the data log.
QString nowText(const QString& format) {
    // The instant is read once and used for both the offset and the time, so the two agree even at
    // a change of the zone's offset.
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, localUtcOffsetSeconds(ms))
        .toString(format);
}

// Counted from the last move or resize event, since each one restarts the timer: dragging the
// window writes the settings once, not at every step.
constexpr std::chrono::milliseconds kGeometrySaveDelay{300};
/// Without new readings the time axis still moves on, once a second.
constexpr std::int64_t kIdleFrameMs = 1000;

QDoubleSpinBox* angleBox(QWidget* parent, const char* name, double lo, double hi) {
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(lo, hi);
    box->setDecimals(2);
    box->setSingleStep(0.05);
    // Without tracking, typing 12.5 reports the finished value only, on Enter or when the box
    // loses focus. The passing 1 and 12 would otherwise each be saved and drawn as settings.
    box->setKeyboardTracking(false);
    return box;
}

QString number(double v, int decimals = 2) {
    return std::isfinite(v) ? QString::number(v, 'f', decimals) : QStringLiteral("–");
}

}  // namespace

// Loads the settings, builds the controls, then fills them from the settings. The frame timer is
// only set up here; showEvent() starts it.
TrendWindow::TrendWindow(const TrendHistory& history, const TrendClock& clock,
                         QSettings& settingsFile, QWidget* parent)
    : QWidget(parent, Qt::Window),
      history_(history),
      clock_(clock),
      file_(settingsFile),
      settings_(loadTrendSettings(settingsFile)) {
    setObjectName(QStringLiteral("TrendWindow"));
    setWindowTitle(QStringLiteral("倾角趋势"));
    // The console's window alone decides when the program ends; closing it ends the program
    // even while this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    buildControls();
    // Keeps controlsChanged() from saving and drawing while the controls take the loaded values
    // one by one. applySettings() puts back the flag it found, so it stays set until the line
    // after the call.
    applying_ = true;
    applySettings(settings_);
    applying_ = false;
    // An empty geometry, or one that Qt cannot restore, leaves the window at the default size.
    if (settings_.geometry.isEmpty() || !restoreGeometry(settings_.geometry)) {
        resize(900, 660);
    }
    frameTimer_.setInterval(kFramePeriod);
    connect(&frameTimer_, &QTimer::timeout, this, [this] { frameTick(); });
    geometrySave_.setSingleShot(true);
    geometrySave_.setInterval(kGeometrySaveDelay);
    // Only the geometry is renewed here; the other settings are already up to date in settings_
    // and are written along with it.
    connect(&geometrySave_, &QTimer::timeout, this, [this] {
        settings_.geometry = saveGeometry();
        save();
    });
}

TrendWindow::~TrendWindow() = default;

// Creates the controls, the plot and the labels, and connects the signals last. Changes made on
// the way, such as the combo box selecting its first item when it is added, thus reach no handler.
void TrendWindow::buildControls() {
    auto* top = new QHBoxLayout;
    span_ = new QComboBox(this);
    span_->setObjectName(QStringLiteral("span"));
    // The item's data carries the Span value. applySettings() and controlsChanged() go by that
    // data, not by the index, so the items can be reordered or renamed freely.
    span_->addItem(QStringLiteral("10 秒"), static_cast<int>(Span::Seconds10));
    span_->addItem(QStringLiteral("1 分钟"), static_cast<int>(Span::Minute1));
    span_->addItem(QStringLiteral("10 分钟"), static_cast<int>(Span::Minutes10));
    span_->addItem(QStringLiteral("整个运行"), static_cast<int>(Span::WholeRun));
    autoScale_ = new QCheckBox(QStringLiteral("自动刻度"), this);
    autoScale_->setObjectName(QStringLiteral("autoScale"));
    // The limits of these boxes equal kAngleLimit in settings.cpp. A box that allowed more would
    // accept a value that the next load replaces by its default.
    fixedMin_ = angleBox(this, "fixedMin", -327.67, 327.67);
    fixedMax_ = angleBox(this, "fixedMax", -327.67, 327.67);
    pause_ = new QPushButton(QStringLiteral("暂停"), this);
    pause_->setObjectName(QStringLiteral("pause"));
    pause_->setCheckable(true);
    auto* csv = new QPushButton(QStringLiteral("导出CSV"), this);
    csv->setObjectName(QStringLiteral("exportCsv"));
    auto* png = new QPushButton(QStringLiteral("导出PNG"), this);
    png->setObjectName(QStringLiteral("exportPng"));
    top->addWidget(new QLabel(QStringLiteral("时间跨度"), this));
    top->addWidget(span_);
    top->addSpacing(12);
    top->addWidget(autoScale_);
    top->addWidget(new QLabel(QStringLiteral("下限"), this));
    top->addWidget(fixedMin_);
    top->addWidget(new QLabel(QStringLiteral("上限"), this));
    top->addWidget(fixedMax_);
    top->addStretch(1);
    top->addWidget(pause_);
    top->addWidget(csv);
    top->addWidget(png);

    auto* bands = new QHBoxLayout;
    xTarget_ = angleBox(this, "xTarget", -327.67, 327.67);
    xBand_ = angleBox(this, "xBand", 0, 327.67);
    yTarget_ = angleBox(this, "yTarget", -327.67, 327.67);
    yBand_ = angleBox(this, "yBand", 0, 327.67);
    threshold_ = angleBox(this, "settleThreshold", 0, 327.67);
    // One decimal more than the other boxes, in line with the standard deviations it is compared
    // with, which showStatistics() prints with three.
    threshold_->setDecimals(3);
    threshold_->setSingleStep(0.01);
    bands->addWidget(new QLabel(QStringLiteral("x目标"), this));
    bands->addWidget(xTarget_);
    bands->addWidget(new QLabel(QStringLiteral("±"), this));
    bands->addWidget(xBand_);
    bands->addSpacing(12);
    bands->addWidget(new QLabel(QStringLiteral("y目标"), this));
    bands->addWidget(yTarget_);
    bands->addWidget(new QLabel(QStringLiteral("±"), this));
    bands->addWidget(yBand_);
    bands->addSpacing(12);
    bands->addWidget(new QLabel(QStringLiteral("稳定阈值 (标准差°)"), this));
    bands->addWidget(threshold_);
    bands->addStretch(1);

    plot_ = new TrendPlot(this);
    // The statistics in a grid of plain labels of fixed width: renewing a figure then repaints
    // that label alone, with no text layout of a whole table and no change of the layout.
    auto* stats = new QGridLayout;
    stats->setHorizontalSpacing(10);
    stats->setVerticalSpacing(2);
    const QStringList heads = {QString(),
                               QStringLiteral("最新"),
                               QStringLiteral("平均"),
                               QStringLiteral("标准差"),
                               QStringLiteral("最小"),
                               QStringLiteral("最大"),
                               QStringLiteral("读数"),
                               QStringLiteral("校验错误"),
                               QStringLiteral("速率 /s")};
    for (int c = 0; c < heads.size(); ++c) {
        stats->addWidget(new QLabel(heads[c], this), 0, c);
    }
    const QStringList rowNames = {QStringLiteral("区间 x"), QStringLiteral("区间 y"),
                                  QStringLiteral("全程 x"), QStringLiteral("全程 y")};
    // Room for an angle with three decimals, as the mean is shown, so the columns keep their width
    // while such figures change.
    const int cellWidth = fontMetrics().horizontalAdvance(QStringLiteral("-327.680")) + 4;
    for (int r = 0; r < kStatsRows; ++r) {
        // Row 0 of the grid holds the headings and column 0 the row names, so the figures are
        // shifted by one both ways.
        stats->addWidget(new QLabel(rowNames[r], this), r + 1, 0);
        for (int c = 0; c < kStatsColumns; ++c) {
            auto* cell = new QLabel(this);
            cell->setTextFormat(Qt::PlainText);
            cell->setMinimumWidth(cellWidth);
            stats->addWidget(cell, r + 1, c + 1);
            // Cells are stored row by row. showStatistics() finds them by the same formula and
            // statisticsText() relies on the same order.
            cells_[static_cast<std::size_t>(r * kStatsColumns + c)] = cell;
        }
    }
    settled_ = new QLabel(this);
    settled_->setObjectName(QStringLiteral("settled"));
    QFont bold = settled_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    settled_->setFont(bold);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("message"));

    auto* bottom = new QHBoxLayout;
    bottom->addLayout(stats);
    bottom->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(settled_);
    // A bad cable frames nothing: the bytes the line dropped say so.
    dropped_ = new QLabel(this);
    dropped_->setObjectName(QStringLiteral("dropped"));
    right->addWidget(dropped_);
    right->addStretch(1);
    right->addWidget(message_);
    bottom->addLayout(right);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(bands);
    layout->addWidget(plot_, 1);
    layout->addLayout(bottom);

    connect(span_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { controlsChanged(); });
    connect(autoScale_, &QCheckBox::toggled, this, [this] { controlsChanged(); });
    for (QDoubleSpinBox* box :
         {fixedMin_, fixedMax_, xTarget_, xBand_, yTarget_, yBand_, threshold_}) {
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                [this] { controlsChanged(); });
    }
    connect(pause_, &QPushButton::toggled, this, [this](bool on) { setPaused(on); });
    connect(csv, &QPushButton::clicked, this, [this] {
        // Text in single quotes passes through the date format unchanged; the rest is replaced by
        // the time at which the dialog is opened.
        askExportPath(QStringLiteral("导出CSV"), QStringLiteral("'趋势' yyyy-MM-dd HH.mm.ss'.csv'"),
                      QStringLiteral("CSV (*.csv)"),
                      [this](const QString& path) { exportCsv(path); });
    });
    connect(png, &QPushButton::clicked, this, [this] {
        askExportPath(QStringLiteral("导出PNG"), QStringLiteral("'趋势' yyyy-MM-dd HH.mm.ss'.png'"),
                      QStringLiteral("PNG (*.png)"),
                      [this](const QString& path) { exportPng(path); });
    });
}

// Returns at once: the dialog runs in the event loop, and `then` is called later with the chosen
// path, or not at all if the dialog is cancelled. The callback is therefore moved into the
// connection, and the dialog deletes itself on closing.
void TrendWindow::askExportPath(const QString& title, const QString& nameForm,
                                const QString& filter, std::function<void(const QString&)> then) {
    // Modal to the trend alone: the console's window (记录文件, 结束) goes on meanwhile.
    auto* dialog = new QFileDialog(this, title, QDir::home().filePath(nowText(nameForm)), filter);
    dialog->setObjectName(QStringLiteral("exportDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this,
            [then = std::move(then)](const QString& path) {
                if (!path.isEmpty()) {
                    then(path);
                }
            });
    dialog->open();
}

// Puts the settings into the controls with their signals muted, then lets controlsChanged() act
// once for all of them. If the caller has already set applying_, as the constructor does, that
// last call does nothing.
void TrendWindow::applySettings(const TrendSettings& s) {
    const bool wasApplying = applying_;
    applying_ = true;
    span_->setCurrentIndex(span_->findData(static_cast<int>(s.span)));
    autoScale_->setChecked(s.autoScale);
    fixedMin_->setValue(s.fixedMin);
    fixedMax_->setValue(s.fixedMax);
    xTarget_->setValue(s.x.target);
    xBand_->setValue(s.x.halfWidth);
    yTarget_->setValue(s.y.target);
    yBand_->setValue(s.y.halfWidth);
    threshold_->setValue(s.settleThreshold);
    // controlsChanged() does this too, but returns before reaching it while applying_ is set, so
    // the constructor depends on these two lines.
    fixedMin_->setEnabled(!s.autoScale);
    fixedMax_->setEnabled(!s.autoScale);
    applying_ = wasApplying;
    // The window keeps its own geometry; the one in `s` is ignored. The copy is taken before the
    // assignment overwrites it.
    const QByteArray geometry = settings_.geometry;
    settings_ = s;
    settings_.geometry = geometry;
    controlsChanged();
}

// Gathers all controls into settings_, saves them and redraws. Every control's signal ends here,
// whichever of them changed.
void TrendWindow::controlsChanged() {
    if (applying_) {
        return;
    }
    // Starts from the current settings, so that what is not read from a control stays: the
    // geometry, and the fixed range when the boxes hold none. With -10 to 10 in force, 5 and 3 in
    // the boxes leave -10 to 10 in use.
    TrendSettings s = settings_;
    s.span = static_cast<Span>(span_->currentData().toInt());
    s.autoScale = autoScale_->isChecked();
    fixedMin_->setEnabled(!s.autoScale);
    fixedMax_->setEnabled(!s.autoScale);
    // A fixed range must be a range: an inverted one keeps the last good one.
    if (fixedMax_->value() > fixedMin_->value()) {
        s.fixedMin = fixedMin_->value();
        s.fixedMax = fixedMax_->value();
    }
    s.x = {xTarget_->value(), xBand_->value()};
    s.y = {yTarget_->value(), yBand_->value()};
    s.settleThreshold = threshold_->value();
    // Has to be compared before settings_ is overwritten on the next line.
    const bool spanChanged = s.span != settings_.span;
    settings_ = s;
    save();
    if (paused_) {
        if (spanChanged) {
            // The frozen view is fetched again for the new span but with its old end, so the plot
            // stays at the moment of the pause. The readings are asked for as well, since
            // exportCsv() takes them from view_ during a pause.
            history_.view(settings_.span, view_.endMs, true, view_);
        }
        plot_->show(view_, settings_, true);
        showStatistics();
    } else {
        refresh();
    }
}

// Called by the button and by code alike, and keeps the button in step with paused_.
void TrendWindow::setPaused(bool paused) {
    if (paused == paused_) {
        return;
    }
    paused_ = paused;
    // setChecked() emits toggled, which calls this method again. That inner call returns at the
    // first test because paused_ already has the new value, so paused_ must be set before this.
    if (pause_->isChecked() != paused) {
        pause_->setChecked(paused);
    }
    pause_->setText(paused ? QStringLiteral("继续") : QStringLiteral("暂停"));
    if (paused) {
        // The view is frozen with its readings, so that it can still be exported however long
        // the pause lasts.
        history_.view(settings_.span, clock_.nowMs(), true, view_);
        plot_->show(view_, settings_, true);
        showStatistics();
    } else {
        // Jumps from the frozen view to the present. It needs paused_ to be false by now, since
        // frame() does nothing during a pause.
        refresh();
    }
}

void TrendWindow::refresh() {
    frame(true);
}

// Fetches the span ending now and shows it. The plot is renewed every time, the figures only on
// request or when kStatsPeriod has passed since they were last shown.
void TrendWindow::frame(bool withStatistics) {
    if (paused_) {
        return;
    }
    // One instant serves as both the end of the view and the time of the frame. The view is
    // fetched without its readings; exportCsv() asks for them when it needs them.
    const std::int64_t now = clock_.nowMs();
    history_.view(settings_.span, now, false, view_);
    plot_->show(view_, settings_, false);
    dirty_ = false;
    lastFrameMs_ = now;
    // The last test shows the figures also when the clock reads earlier than at their last
    // showing, where the difference would be negative and hold them back.
    if (withStatistics || now - lastStatsMs_ >= kStatsPeriod.count() || now < lastStatsMs_) {
        showStatistics();
    }
}

// Runs at every kFramePeriod while the window is visible. It draws a frame if dirty_ is set or the
// last one is kIdleFrameMs old, and otherwise only catches up on figures that are due.
void TrendWindow::frameTick() {
    if (paused_) {
        return;
    }
    const std::int64_t now = clock_.nowMs();
    if (dirty_ || now - lastFrameMs_ >= kIdleFrameMs) {
        frame(false);
    } else if (now - lastStatsMs_ >= kStatsPeriod.count() && lastStatsMs_ < lastFrameMs_) {
        showStatistics();  // the last frame's figures were not shown yet
    }
}

// One line of text per row of the table: a space after each cell, a line break after the last cell
// of a row.
QString TrendWindow::statisticsText() const {
    QString out;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        out += cells_[i]->text() +
               ((i + 1) % kStatsColumns == 0 ? QStringLiteral("\n") : QStringLiteral(" "));
    }
    return out;
}

QString TrendWindow::droppedBytesText() const {
    return dropped_->text();
}

// Writes the figures of view_ as it stands and does not fetch it again, so it also serves a paused
// view. Labels whose text is unchanged are left alone.
void TrendWindow::showStatistics() {
    lastStatsMs_ = clock_.nowMs();
    // Fills two rows, x then y, from one set of statistics. Without readings the angles show a
    // dash, as the minimum and maximum are still infinite then. With firstRow 2, the mean of y
    // lands in cell (2 + 1) * kStatsColumns + 1.
    const auto showRows = [this](int firstRow, const TrendStats& s) {
        for (int axis = 0; axis < 2; ++axis) {
            const AxisStats& a = axis == 0 ? s.x() : s.y();
            const bool any = a.count() > 0;
            const QString none = QStringLiteral("–");
            const QString texts[kStatsColumns] = {
                any ? number(a.last()) : none,
                any ? number(a.mean(), 3) : none,
                any ? number(a.stddev(), 3) : none,
                any ? number(a.min()) : none,
                any ? number(a.max()) : none,
                axis == 0 ? QString::number(s.count()) : QString(),
                axis == 0 ? QString::number(s.failedChecks()) : QString(),
                axis == 0 ? number(s.ratePerSecond(), 1) : QString(),
            };
            for (int c = 0; c < kStatsColumns; ++c) {
                QLabel* cell =
                    cells_[static_cast<std::size_t>((firstRow + axis) * kStatsColumns + c)];
                if (cell->text() != texts[c]) {
                    cell->setText(texts[c]);
                }
            }
        }
    };
    showRows(0, view_.stats);
    showRows(2, view_.run);
    // With no source set for the count, the text is empty and the label shows nothing.
    const QString dropped =
        droppedBytes_ ? QStringLiteral("丢弃字节 %1").arg(droppedBytes_()) : QString();
    if (dropped_->text() != dropped) {
        dropped_->setText(dropped);
    }
    const bool settledNow = settled(view_.stats, settings_.settleThreshold);
    // The empty text marks the first call: settledShown_ may already equal the verdict then, and
    // the label would never be filled.
    if (settledNow != settledShown_ || settled_->text().isEmpty()) {
        settledShown_ = settledNow;
        settled_->setText(settledNow ? QStringLiteral("已稳定") : QStringLiteral("未稳定"));
        QPalette palette = settled_->palette();
        palette.setColor(QPalette::WindowText, settledNow ? kYColour : kBandColour);
        settled_->setPalette(palette);
    }
    // Renewed at each call, because the threshold can change while the verdict stays the same.
    settled_->setToolTip(QStringLiteral("区间内至少 %1 个读数，且 x 与 y 的标准差都不大于 %2°")
                             .arg(kSettledMinReadings)
                             .arg(number(settings_.settleThreshold, 3)));
}

// Writes the readings of the span on display. On failure it reports the reason through say() and
// returns false.
bool TrendWindow::exportCsv(const QString& path) {
    // A paused view holds its own readings, which the history may have let go by now. A running
    // one was fetched without them, so the span is read again up to the end of the last frame, not
    // up to the present, to match the plot.
    const std::vector<TrendPoint> points =
        paused_ ? view_.points : history_.view(settings_.span, view_.endMs, true).points;
    const std::string bytes = csvBytes(points);
    QString why;
    if (!writeWholeFile(path,
                        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())),
                        why)) {
        say(QStringLiteral("导出失败"),
            QStringLiteral("CSV 未能写入 %1：%2。请换一个可写的文件夹再导出。")
                .arg(QDir::toNativeSeparators(path), why));
        return false;
    }
    say(QStringLiteral("已导出 %1 个读数").arg(points.size()), QDir::toNativeSeparators(path));
    return true;
}

// Encodes the picture in memory first, so the target path is not touched if the encoding fails.
bool TrendWindow::exportPng(const QString& path) {
    const QPixmap picture = plot_->picture();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QString why;
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG")) {
        // Also serves as the failure mark: a non-empty `why` makes the next test skip the writing
        // and go straight to the message.
        why = QStringLiteral("无法生成图片");
    }
    if (!why.isEmpty() || !writeWholeFile(path, bytes, why)) {
        say(QStringLiteral("导出失败"),
            QStringLiteral("PNG 未能写入 %1：%2。请换一个可写的文件夹再导出。")
                .arg(QDir::toNativeSeparators(path), why));
        return false;
    }
    say(QStringLiteral("已导出图片"), QDir::toNativeSeparators(path));
    return true;
}

QString TrendWindow::message() const {
    return message_->text();
}

// The label shows only the short text; the path or the cause of a failure is in its tooltip.
void TrendWindow::say(const QString& brief, const QString& detail) {
    message_->setText(brief);
    message_->setToolTip(detail);
}

void TrendWindow::save() {
    if (applying_) {
        return;
    }
    saveTrendSettings(file_, settings_);
}

// Brings the window up to date after being hidden, when no timer ran. refresh() does nothing
// during a pause, so the figures are shown by a call of their own.
void TrendWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
    showStatistics();
    frameTimer_.start();
}

// No frames are drawn on the timer while the window is hidden; showEvent() starts it again.
void TrendWindow::hideEvent(QHideEvent* event) {
    frameTimer_.stop();
    QWidget::hideEvent(event);
}

void TrendWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Moves before the window is visible, such as those from restoring its geometry, are not the
    // user's and start no save.
    if (isVisible()) {
        geometrySave_.start();
    }
}

void TrendWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isVisible()) {
        geometrySave_.start();
    }
}

void TrendWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides the window; the history goes on.
    geometrySave_.stop();
    // Saved at once instead of by the timer stopped above, so the place is kept even if the
    // program ends within the delay.
    settings_.geometry = saveGeometry();
    save();
    event->accept();
}

}  // namespace tiltcal::trend
