// SPDX-License-Identifier: MIT
#include "scan/scan_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/toolkit.h"

namespace tiltcal::scan {

namespace {

using console::fromQString;
using console::toQString;

// Shows one bus scan and collects what the operator wants from it, holding no scan of its own.
// Data comes in through showScan(), which sets buttons, progress, table and outcome from the
// BusScan it is given, and goes out through the public handlers, each called only if set. shown_
// links the two: it is the copy of the found list that the table rows were built from, and
// useSelected() turns the selected row back into a sensor by its index. active_ keeps the last
// scan state for selection signals that come between calls.
QString q(const char32_t* text) {
    return toQString(Text(text));
}

QString number(long long value) {
    return QString::number(value);
}

}  // namespace

// Rounds up to whole seconds before splitting off minutes, so the seconds part never reads 60:
// 59.5 s becomes 60 and shows as 1 分 00 秒, and 64.2 s becomes 65 and shows as 1 分 05 秒.
Text timeLeftText(std::chrono::microseconds left) {
    const long long seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    if (seconds >= 60) {
        const long long s = seconds % 60;
        return U"约 " + decimalText(seconds / 60) + U" 分 " + (s < 10 ? Text(U"0") : Text()) +
               decimalText(s) + U" 秒";
    }
    return U"约 " + decimalText(seconds) + U" 秒";
}

ScanWindow::ScanWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("ScanWindow"));
    setWindowTitle(QString::fromUtf8(kScanWindowTitle));
    // The console's window alone decides when the program ends: closing it ends the program
    // (and lets the station's lock go) even while this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);

    auto* rates = new QHBoxLayout;
    rates->addWidget(new QLabel(q(U"波特率："), this));
    // The box's text doubles as its key: rateBox() reads it back as a number, so it must stay a
    // bare rate without a unit.
    for (const int rate : kRates) {
        auto* box = new QCheckBox(number(rate), this);
        box->setObjectName(QStringLiteral("rate%1").arg(rate));
        box->setChecked(true);
        rateBoxes_.push_back(box);
        rates->addWidget(box);
    }
    rates->addStretch();
    layout->addLayout(rates);

    auto* addresses = new QHBoxLayout;
    addresses->addWidget(new QLabel(q(U"地址："), this));
    firstAddress_ = new QSpinBox(this);
    lastAddress_ = new QSpinBox(this);
    for (QSpinBox* box : {firstAddress_, lastAddress_}) {
        box->setRange(0, 255);
    }
    firstAddress_->setObjectName(QStringLiteral("firstAddress"));
    lastAddress_->setObjectName(QStringLiteral("lastAddress"));
    lastAddress_->setValue(255);
    addresses->addWidget(firstAddress_);
    addresses->addWidget(new QLabel(q(U"至"), this));
    addresses->addWidget(lastAddress_);
    addresses->addStretch();
    start_ = new QPushButton(q(U"开始查找"), this);
    cancel_ = new QPushButton(q(U"取消"), this);
    use_ = new QPushButton(q(U"使用"), this);
    start_->setObjectName(QStringLiteral("start"));
    cancel_->setObjectName(QStringLiteral("cancel"));
    use_->setObjectName(QStringLiteral("use"));
    cancel_->setEnabled(false);
    use_->setEnabled(false);
    addresses->addWidget(start_);
    addresses->addWidget(cancel_);
    layout->addLayout(addresses);

    progress_ = new QProgressBar(this);
    // The maximum is 1 because a range of 0 to 0 would turn the bar into a moving busy indicator.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    progress_->setTextVisible(true);
    progress_->setFormat(QString());
    layout->addWidget(progress_);

    const QStringList headers = {q(U"地址"),     q(U"波特率"), q(U"生产日期"), q(U"软件号"),
                                 q(U"用户代码"), q(U"序列号"), q(U"数据校验")};
    table_ = new QTableWidget(0, static_cast<int>(headers.size()), this);
    table_->setHorizontalHeaderLabels(headers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table_, 1);

    auto* bottom = new QHBoxLayout;
    outcome_ = new QLabel(this);
    outcome_->setObjectName(QStringLiteral("outcome"));
    outcome_->setWordWrap(true);
    bottom->addWidget(outcome_, 1);
    bottom->addWidget(use_);
    layout->addLayout(bottom);

    // The handler is looked up at the click, not here, so it may be set or replaced after the
    // window is built.
    connect(start_, &QPushButton::clicked, this, [this] {
        if (startClicked) {
            startClicked();
        }
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (cancelClicked) {
            cancelClicked();
        }
    });
    // Escape is 取消 while a scan runs.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (cancel_->isEnabled()) {
            cancel_->click();
        }
    });
    connect(use_, &QPushButton::clicked, this, [this] { useSelected(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int, int) { useSelected(); });
    // Selection can change while no scan is at hand to ask, hence active_. The end of a scan sends
    // no such signal, which is why showScan() sets the button as well.
    connect(table_, &QTableWidget::itemSelectionChanged, this,
            [this] { use_->setEnabled(!active_ && !table_->selectedItems().isEmpty()); });
    resize(640, 420);
}

// Returns null for a rate that has no box.
QCheckBox* ScanWindow::rateBox(int baud) const {
    for (QCheckBox* box : rateBoxes_) {
        if (box->text().toInt() == baud) {
            return box;
        }
    }
    return nullptr;
}

// The order comes from defaultRates() and the boxes only strike rates out, so ticking cannot
// change which rate is tried first. Each rate it returns must have a box, that is, be in kRates,
// since the pointer is used unchecked. With no box ticked the plan has no rates.
ScanPlan ScanWindow::chosenPlan(int currentBaud) const {
    ScanPlan plan;
    for (const int rate : defaultRates(currentBaud)) {
        if (rateBox(rate)->isChecked()) {
            plan.rates.push_back(rate);
        }
    }
    plan.firstAddress = firstAddress_->value();
    plan.lastAddress = lastAddress_->value();
    return plan;
}

void ScanWindow::showScan(const BusScan& scan) {
    const bool active = scan.active();
    // Must be set before showFound() below: selecting a row there fires the selection handler,
    // which reads active_ to decide whether 使用 is enabled.
    active_ = active;
    start_->setEnabled(!active);
    // Asks for Running rather than active: an active scan in another state keeps the controls
    // locked but cannot be cancelled.
    cancel_->setEnabled(scan.state() == ScanState::Running);
    for (QCheckBox* box : rateBoxes_) {
        box->setEnabled(!active);
    }
    firstAddress_->setEnabled(!active);
    lastAddress_->setEnabled(!active);

    const ScanProgress p = scan.progress();
    // Before there is a total the range falls back to 0 to 1, again to avoid the busy indicator.
    progress_->setRange(0, p.total > 0 ? static_cast<int>(p.total) : 1);
    progress_->setValue(static_cast<int>(p.asked));
    if (active) {
        progress_->setFormat(toQString(U"第 " + decimalText(static_cast<long long>(p.rateNumber)) +
                                       U"/" + decimalText(static_cast<long long>(p.rateCount)) +
                                       U" 个波特率 " + decimalText(p.baud) + U"，地址 " +
                                       decimalText(p.address) + U"，剩余" + timeLeftText(p.left)));
    } else {
        // Qt fills in the value and the maximum, so 120 asked of 256 reads "120 / 256".
        progress_->setFormat(QStringLiteral("%v / %m"));
    }
    // The table is rebuilt only when the list differs, so a step that finds nothing leaves the
    // rows alone. The sizes are compared first because std::equal takes its length from shown_
    // alone and would read past the end of a shorter found list.
    if (scan.found().size() != shown_.size() ||
        !std::equal(shown_.begin(), shown_.end(), scan.found().begin(),
                    [](const FoundSensor& a, const FoundSensor& b) {
                        return a.address == b.address && a.baud == b.baud && a.checkOk == b.checkOk;
                    })) {
        showFound(scan.found());
    }
    showMessage(outcomeText(scan));
    // A sensor is taken into the console once the port is the console's again.
    use_->setEnabled(!active && !table_->selectedItems().isEmpty());
}

void ScanWindow::showMessage(const Text& text) {
    outcome_->setText(toQString(text));
}

void ScanWindow::showFound(const std::vector<FoundSensor>& found) {
    // Table row i is shown_[i]. Turning on sorting in the table would break that and hand over the
    // wrong sensor.
    shown_ = found;
    table_->setRowCount(static_cast<int>(found.size()));
    for (std::size_t i = 0; i < found.size(); ++i) {
        const FoundSensor& s = found[i];
        const protocol::ParameterBlock& p = s.parameters;
        const QString cells[] = {number(s.address),
                                 number(s.baud),
                                 toQString(protocol::parameterDateText(p.year, p.month, p.day)),
                                 number(p.softwareNumber),
                                 number(p.userCode),
                                 number(p.serialNumber),
                                 toQString(verdictText(s.checkOk))};
        for (int column = 0; column < static_cast<int>(std::size(cells)); ++column) {
            // The table takes ownership of the item and deletes the one it replaces in that cell.
            auto* item = new QTableWidgetItem(cells[column]);
            if (!s.checkOk) {
                // A garbled answer still names a sensor; the operator sees it is in doubt.
                item->setForeground(QColor(255, 0, 0));
            }
            table_->setItem(static_cast<int>(i), column, item);
        }
    }
    // A lone sensor is selected for the operator; with several, the choice is left open.
    if (found.size() == 1) {
        table_->selectRow(0);
    }
}

// Tells the handler first, then lets the base class accept the event. No scan is stopped here;
// that is up to the handler.
void ScanWindow::closeEvent(QCloseEvent* event) {
    if (closed) {
        closed();
    }
    QWidget::closeEvent(event);
}

// Rows are selected whole, so any selected item gives the row. The handler receives a reference
// into shown_, good only until showFound() next replaces the list.
void ScanWindow::useSelected() {
    const QList<QTableWidgetItem*> items = table_->selectedItems();
    if (items.isEmpty() || !useClicked) {
        return;
    }
    const int row = items.front()->row();
    if (row >= 0 && row < static_cast<int>(shown_.size())) {
        useClicked(shown_[static_cast<std::size_t>(row)]);
    }
}

}  // namespace tiltcal::scan
