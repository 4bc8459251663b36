// SPDX-License-Identifier: MIT
#include "check/certificate_pdf.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

namespace tiltcal::check {

namespace {

// Lays a certificate out as an A4 PDF in memory, then saves those bytes to a file. Page is a
// cursor moving down the sheet: text and row ask room for space, draw at y_ and advance it, while
// gap only advances it, so the calls in certificatePdf print in the order they are made. Positions
// are device pixels at the writer's resolution. writeCertificatePdf makes the folder, renders
// through certificatePdf and commits the result, reporting a failure through its return value and
// the optional error text.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The station's Chinese fonts, in the order they are tried.
QFont certificateFont(double points, bool bold = false) {
    QFont f;
    f.setFamilies({QStringLiteral("AR PL UMing CN"), QStringLiteral("Droid Sans Fallback"),
                   QStringLiteral("Noto Sans CJK SC"), QStringLiteral("SimSun"),
                   QStringLiteral("Microsoft YaHei")});
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

// The painter is opened on the writer in the constructor, so the writer's resolution and layout
// must be set before a Page is made and the writer must outlive it.
class Page {
  public:
    explicit Page(QPdfWriter& writer) : writer_(writer), painter_(&writer) {
        // The printable area inside the margins is read once, in pixels. At 300 dots per inch, A4
        // less 18 mm left and right leaves 174 mm, about 2055 pixels of width.
        const QRect r = writer.pageLayout().paintRectPixels(writer.resolution());
        width_ = r.width();
        bottom_ = r.height();
    }

    void text(const QString& s, double points, bool bold = false, QColor colour = Qt::black) {
        const QFont f = certificateFont(points, bold);
        painter_.setFont(f);
        // Metrics are taken for the writer as the device. Without it the heights would be in
        // another device's pixels and would not match what the painter draws.
        const QFontMetricsF m(f, &writer_);
        const QRectF box(0, 0, width_, bottom_);
        // The wrapped height is measured before anything is drawn, because room must know it to
        // decide on a page break. The drawing below uses the same width and wrap flag so that the
        // lines break at the same places.
        const QRectF needed = m.boundingRect(box, Qt::TextWordWrap, s);
        room(needed.height());
        painter_.setPen(colour);
        painter_.drawText(QRectF(0, y_, width_, needed.height()), Qt::TextWordWrap, s);
        // A quarter of the font's height is left below each block, so consecutive texts do not
        // touch.
        y_ += needed.height() + m.height() * 0.25;
    }

    /// A row of cells, each given its share of the width.
    void row(const QStringList& cells, const std::vector<double>& shares, double points,
             bool bold = false) {
        const QFont f = certificateFont(points, bold);
        painter_.setFont(f);
        const QFontMetricsF m(f, &writer_);
        // A row is one line high and moves to the next page as a whole. The cells do not wrap, and
        // the rule beneath is drawn within the same page.
        room(m.height() * 1.4);
        double x = 0;
        for (int i = 0; i < cells.size(); ++i) {
            // Needs at least as many shares as cells, since the index is not checked. A share of
            // 0.08 on a width of 2055 gives a cell about 164 pixels wide.
            const double w = width_ * shares[static_cast<std::size_t>(i)];
            painter_.drawText(QRectF(x, y_, w, m.height() * 1.4), Qt::AlignVCenter | Qt::AlignLeft,
                              cells[i]);
            x += w;
        }
        y_ += m.height() * 1.4;
        painter_.drawLine(QPointF(0, y_), QPointF(width_, y_));
    }

    // Points are 1/72 inch, so 6 points at 300 dots per inch are 25 pixels. There is no page check
    // here; the next text or row makes it.
    void gap(double points) { y_ += points * writer_.resolution() / 72.0; }

  private:
    void room(double height) {
        // A block ending exactly at bottom_ still fits on the page.
        if (y_ + height > bottom_) {
            writer_.newPage();
            y_ = 0;
        }
    }

    QPdfWriter& writer_;
    QPainter painter_;
    double width_ = 0;
    double bottom_ = 0;
    double y_ = 0;
};

QString degrees(int hundredths) {
    return q(hundredthsText(hundredths)) + QStringLiteral("°");
}

}  // namespace

QByteArray certificatePdf(const Certificate& c) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The inner scope ends the painter, then the writer, before bytes is returned. The PDF is
    // completed only when painting ends, so returning from inside the scope would hand back an
    // unfinished document.
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        // Page reads the resolution and the layout once, so both are set before it is constructed.
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(18, 15, 18, 15), QPageLayout::Millimeter));
        writer.setTitle(QStringLiteral("检验证书 ") + q(c.serialNumber));
        writer.setCreator(QStringLiteral("tiltcal"));
        Page page(writer);
        page.text(QStringLiteral("倾角传感器检验证书"), 18, true);
        const CheckPlan plan = planOf(c);
        const QStringList identity = {
            QStringLiteral("工位：") + q(c.station),
            QStringLiteral("序列号：") + q(c.serialNumber),
            QStringLiteral("生产日期：") + q(c.productionDate),
            QStringLiteral("软件号：") + q(c.softwareNumber),
            QStringLiteral("用户代码：") + q(c.userCode),
            QStringLiteral("日期时间：") + q(c.dateTime),
            QStringLiteral("运行号：") + q(c.runId),
        };
        for (const QString& line : identity) {
            page.text(line, 10.5);
        }
        page.gap(6);
        page.text(QStringLiteral("检验计划：") + q(c.planName) + QStringLiteral("　版本：") +
                      q(c.planVersion) + QStringLiteral("　参考点：") +
                      QString::number(c.planPoints) + QStringLiteral("　允差：") +
                      q(toleranceText(plan)),
                  10.5);
        page.text(QStringLiteral("判定规则：") + q(decisionRuleText(plan)), 10.5);
        page.gap(6);
        const std::vector<double> shares = {0.08, 0.08, 0.13, 0.13, 0.13, 0.13, 0.12, 0.10, 0.20};
        page.row({QStringLiteral("行"), QStringLiteral("点"), QStringLiteral("参考 X"),
                  QStringLiteral("参考 Y"), QStringLiteral("读数 X"), QStringLiteral("读数 Y"),
                  QStringLiteral("误差 X"), QStringLiteral("误差 Y"), QStringLiteral("结果")},
                 shares, 9.5, true);
        for (const LineJudgement& j : c.lines) {
            // Only a line judged against a point has a point number, reference and errors. Other
            // lines get blank cells there, as their default zeros would otherwise print as real
            // figures such as 0.00°.
            const bool point = j.kind == LineKind::Point;
            page.row({QString::number(j.lineNo), point ? QString::number(j.pointNo) : QString(),
                      point ? degrees(j.reference.x) : QString(),
                      point ? degrees(j.reference.y) : QString(), degrees(j.reading.x),
                      degrees(j.reading.y), point ? degrees(j.errorX) : QString(),
                      point ? degrees(j.errorY) : QString(), q(lineResultText(j))},
                     shares, 9.5);
        }
        page.gap(8);
        page.text(QStringLiteral("结论：") + QString::fromUtf8(verdictText(c.verdict)), 20, true,
                  c.verdict == Verdict::Pass   ? QColor(0, 128, 0)
                  : c.verdict == Verdict::Fail ? QColor(192, 0, 0)
                                               : QColor(96, 96, 96));
        page.gap(8);
        page.text(QStringLiteral("出厂记录（原样）："), 10.5, true);
        // Each record line is its own block, so a long one wraps and a page break can fall between
        // two of them.
        for (const std::string& line : c.recordLines) {
            page.text(q(line), 9.5);
        }
    }
    return bytes;
}

bool writeCertificatePdf(const Certificate& c, const QString& path, QString* error) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error) {
            *error =
                QStringLiteral("无法建立文件夹 ") + QDir::toNativeSeparators(info.absolutePath());
        }
        return false;
    }
    // The whole PDF is rendered before the target is opened, so the file is written in one step.
    const QByteArray bytes = certificatePdf(c);
    QSaveFile file(path);
    // The three steps run in order and stop at the first failure. A short write counts as a
    // failure, and without a successful commit QSaveFile leaves an existing file at the path as it
    // was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error) {
            *error = QStringLiteral("无法写入检验证书 ") + QDir::toNativeSeparators(path) +
                     QStringLiteral("：") + file.errorString();
        }
        return false;
    }
    return true;
}

}  // namespace tiltcal::check
