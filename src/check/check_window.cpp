// SPDX-License-Identifier: MIT
#include "check/check_window.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include "check/certificate.h"

namespace tiltcal::check {

namespace {

// Shows a check run, or the lack of a plan, in two labels, a table and a large verdict. showRun
// may be called after each record line: it rewrites the labels but appends only the table rows not
// yet shown, with linesShown_ as the count of the run's lines already in the table. showNoPlan
// empties the table and that count together, so a later run starts from the first row. Text and
// judgements come from the CheckRun passed in; nothing is decided here.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString angles(const CheckPoint& p) {
    return QStringLiteral("X %1°  Y %2°").arg(q(hundredthsText(p.x)), q(hundredthsText(p.y)));
}

// Works on a copy of the label's font, so the family stays as it was and only size and weight
// change.
void setLarge(QLabel& label, int points) {
    QFont f = label.font();
    f.setPointSize(points);
    f.setBold(true);
    label.setFont(f);
}

}  // namespace

CheckWindow::CheckWindow() {
    setWindowTitle(QString::fromUtf8(kCheckWindowTitle));
    plan_.setObjectName(QStringLiteral("plan"));
    plan_.setWordWrap(true);
    plan_.setTextFormat(Qt::PlainText);
    next_.setObjectName(QStringLiteral("nextPoint"));
    next_.setTextFormat(Qt::PlainText);
    setLarge(next_, 22);
    verdict_.setObjectName(QStringLiteral("verdict"));
    verdict_.setTextFormat(Qt::PlainText);
    verdict_.setAlignment(Qt::AlignCenter);
    setLarge(verdict_, 32);
    lines_.setObjectName(QStringLiteral("points"));
    lines_.setColumnCount(7);
    lines_.setHorizontalHeaderLabels(
        {QStringLiteral("行"), QStringLiteral("点"), QStringLiteral("参考"), QStringLiteral("读数"),
         QStringLiteral("误差"), QStringLiteral("结果"), QStringLiteral("稳定")});
    lines_.verticalHeader()->hide();
    lines_.setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Fixed widths: sizing the columns to their contents looks at every row at every new one.
    const int widths[] = {44, 36, 150, 150, 150, 140};
    // Six widths serve seven columns; the last one, the settling text, stretches over what is
    // left.
    for (int c = 0; c < 6; ++c) {
        lines_.setColumnWidth(c, widths[c]);
    }
    lines_.horizontalHeader()->setStretchLastSection(true);
    // Adding the member widgets to the layout makes this window their parent. They are destroyed
    // as members before the QWidget base is, and leave the parent then, so they are not deleted
    // twice.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(&plan_);
    layout->addWidget(&next_);
    layout->addWidget(&lines_, 1);
    layout->addWidget(&verdict_);
    resize(1000, 520);
}

void CheckWindow::showNoPlan(const std::string& error) {
    plan_.setText(error.empty() ? QStringLiteral("未设置检验计划（配置文件 [check]）")
                                : q(error) + QStringLiteral("。按无检验计划工作。"));
    next_.clear();
    verdict_.clear();
    lines_.setRowCount(0);
    linesShown_ = 0;
}

void CheckWindow::showRun(const CheckRun& run) {
    const CheckPlan& plan = run.plan();
    // The two-argument call fills %1 and %2, and each later call fills the lowest number left: the
    // point count %3, then the tolerance %4.
    plan_.setText(QStringLiteral("检验计划 %1　版本 %2：%3 点，允差 %4")
                      .arg(q(plan.name), q(plan.version))
                      .arg(plan.points.size())
                      .arg(q(toleranceText(plan))));
    const auto next = run.nextPoint();
    next_.setText(next ? q(nextPointText(*next)) : QStringLiteral("全部点已记录"));
    // A run only ever gains lines, so fewer lines than shown means another run has begun, and the
    // table is filled again from its first line.
    if (run.lines().size() < linesShown_) {
        lines_.setRowCount(0);
        linesShown_ = 0;
    }
    // With 3 rows shown and 5 lines in the run, this adds the lines at index 3 and 4. Rows already
    // shown are not refreshed, which holds because CheckRun does not alter a line once it is
    // recorded.
    while (linesShown_ < run.lines().size()) {
        addLine(run.lines()[linesShown_++]);
    }
    const Verdict v = run.verdict();
    verdict_.setText(QString::fromUtf8(verdictText(v)));
    QPalette palette = verdict_.palette();
    palette.setColor(QPalette::WindowText, v == Verdict::Pass   ? QColor(0, 140, 0)
                                           : v == Verdict::Fail ? QColor(200, 0, 0)
                                                                : QColor(110, 110, 110));
    verdict_.setPalette(palette);
}

void CheckWindow::addLine(const LineJudgement& j) {
    const int row = lines_.rowCount();
    lines_.insertRow(row);
    const bool point = j.kind == LineKind::Point;
    QString mark = q(lineResultText(j));
    if (point) {
        mark = (j.pass ? QStringLiteral("✓ ") : QStringLiteral("✗ ")) + mark;
    }
    // Stays empty for lines that took no point, since recordLine works out the settling only for
    // points.
    QString settled;
    if (point) {
        settled = j.settling.settled ? QStringLiteral("已稳定") : QStringLiteral("未稳定");
        settled +=
            QStringLiteral("（%1 个读数，波动 X %2° Y %3°）")
                .arg(j.settling.readings)
                .arg(q(hundredthsText(j.settling.spreadX)), q(hundredthsText(j.settling.spreadY)));
    }
    const QStringList cells = {QString::number(j.lineNo),
                               point ? QString::number(j.pointNo) : QString(),
                               point ? angles(j.reference) : QString(),
                               angles(j.reading),
                               point ? angles({j.errorX, j.errorY}) : QString(),
                               mark,
                               settled};
    for (int c = 0; c < cells.size(); ++c) {
        // setItem hands the item to the table, which deletes it when the row goes.
        auto* item = new QTableWidgetItem(cells[c]);
        // Column 5 is the result. Its colour follows the pass flag, so it applies to points alone.
        if (c == 5 && point) {
            item->setForeground(j.pass ? QColor(0, 140, 0) : QColor(200, 0, 0));
        }
        lines_.setItem(row, c, item);
    }
    lines_.scrollToBottom();
}

}  // namespace tiltcal::check
