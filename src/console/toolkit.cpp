// SPDX-License-Identifier: MIT
#include "console/toolkit.h"

#include <qdrawutil.h>
#include <QApplication>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRawFont>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace tiltcal::console {

QColor colourOf(ColourValue value) {
    if (value & kSystemColourBit) {
        switch (value & 0xFFu) {
            case 2:
                return QColor(0, 84, 227);
            case 7:
                return QColor(0, 0, 0);
            case 9:
                return QColor(255, 255, 255);
            default:
                // Any other system colour index falls back to the application's window colour.
                return QPalette().color(QPalette::Window);
        }
    }
    // Red sits in the lowest byte and blue in the third: 0x000000FF gives red 255, green 0, blue
    // 0.
    return QColor(static_cast<int>(value & 0xFFu), static_cast<int>((value >> 8) & 0xFFu),
                  static_cast<int>((value >> 16) & 0xFFu));
}

QString consoleFontFamily() {
    // The static initialiser runs once, at the first call, so the substitutes are registered
    // before consoleFont builds its first font.
    static const QString family = [] {
        const QString name = QStringLiteral("宋体");
        // Droid Sans Fallback has Chinese characters only: digits and Latin letters then come
        // from Liberation Sans Narrow, about as wide as SimSun's half-width ones. The system's
        // default sans face is wider: the date box would clip its last digit, the hex dump
        // would wrap.
        QFont::insertSubstitutions(
            name,
            QStringList{QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Serif CJK SC"),
                        QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei"),
                        QStringLiteral("Droid Sans Fallback"),
                        QStringLiteral("Liberation Sans Narrow")});
        return name;
    }();
    return family;
}

QFont consoleFont(double points, bool bold) {
    QFont font(consoleFontFamily());
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

QString toQString(TextView text) {
    // The length is passed along, so the view needs no terminating null.
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

Text fromQString(const QString& text) {
    // A surrogate pair becomes one code point here, so the Text can have fewer elements than the
    // QString.
    const QList<uint> ucs4 = text.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

// ---- FramePacer ----

std::chrono::nanoseconds framePeriod(const QScreen* screen) {
    const qreal hz = screen != nullptr ? screen->refreshRate() : 0;
    // No screen, or a rate below 1 Hz, counts as 60 Hz, which also rules out a division by zero:
    // 1e9 / 60 rounds to 16666667 ns.
    return std::chrono::nanoseconds(std::llround(1e9 / (hz >= 1 ? hz : 60.0)));
}

bool FramePacer::admit(MonotonicTime now) {
    const std::int64_t frame = frameOf(now);
    if (frame > lastFrame_) {
        lastFrame_ = frame;
        return true;
    }
    held_ = MonotonicTime(frame_ * (lastFrame_ + 1));
    return false;
}

void FramePacer::flushed(MonotonicTime now) {
    // On time the held paint takes the frame it waited for; a clock that has not got there
    // (a test's) leaves the frame of the last paint as it was, so the next wait stays one frame.
    lastFrame_ = std::max(frameOf(now), lastFrame_);
}

// ---- ColourLabel ----

ColourLabel::ColourLabel(QWidget* parent) : QLabel(parent) {
    // paintEvent replaces QLabel's own drawing. Of these three settings layOut reads only the
    // alignment, and it sets its own wrap mode.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
}

void ColourLabel::setBackColour(ColourValue value) {
    if (hasBack_ && value == back_) {
        return;
    }
    back_ = value;
    hasBack_ = true;
    // The label fills its back colour itself rather than through its palette: the receive lamp
    // changes colour with every reading, and a new palette is propagated, resolved and told to
    // the label each time.
    setAttribute(Qt::WA_OpaquePaintEvent);
    update();
}

void ColourLabel::layOut(QTextLayout& layout) const {
    QTextOption option(alignment());
    // A run without spaces that is wider than the label is broken inside the word instead of
    // running out at the side.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text the line takes, so it must be set before the height is
        // read and the next line is created.
        line.setLineWidth(contentsRect().width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // Text that fits starts at the top. Taller text is centred, so that it is cut equally above
    // and below: contents 20 high with text 30 high give a top of -5.
    const qreal top = y > contentsRect().height() ? (contentsRect().height() - y) / 2 : 0;
    layout.setPosition(QPointF(contentsRect().left(), contentsRect().top() + top));
}

QRectF ColourLabel::textInk(const QString& text) const {
    QTextLayout layout(text, font());
    layOut(layout);
    // layOut stores the label's offset in the layout's position; adding it turns the ink box into
    // widget coordinates.
    return glyphInk(layout).translated(layout.position());
}

void ColourLabel::paintEvent(QPaintEvent*) {
    if (!hasBack_ && text().isEmpty()) {
        return;
    }
    QPainter painter(this);
    if (hasBack_) {
        painter.fillRect(rect(), colourOf(back_));
    }
    if (text().isEmpty()) {
        return;  // the receive lamp: its back colour is all there is
    }
    painter.setPen(palette().color(QPalette::WindowText));
    QTextLayout layout(text(), font());
    // The glyphs the line breaking shaped are drawn as they are, not shaped again.
    layout.setCacheEnabled(true);
    layOut(layout);
    layout.draw(&painter, QPointF(0, 0));
}

// ---- LampShape ----

LampShape::LampShape(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void LampShape::setFillColour(ColourValue value) {
    // Setting the same colour again causes no repaint.
    if (value != fill_) {
        fill_ = value;
        update();
    }
}

void LampShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(colourOf(fill_));
    // One pixel less than the shorter edge leaves room for the outline, half of which falls
    // outside the ellipse. A widget of 20 by 30 gives side 19 at x 0.5 and y 5.5.
    const int side = std::min(width(), height()) - 1;
    painter.drawEllipse(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
}

// ---- CommandButton ----

CommandButton::CommandButton(QWidget* parent) : QPushButton(parent) {
    // Keeps Enter in a dialog from pressing this button merely because it is the default one.
    setAutoDefault(false);
    setDefault(false);
}

// Unites the outline boxes of the glyphs themselves, not the line boxes, which include empty space
// above and below. Glyphs without an outline, such as spaces, are skipped, and a text of only such
// glyphs gives a null rectangle.
QRectF glyphInk(const QTextLayout& layout) {
    QRectF ink;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QRawFont font = run.rawFont();
        const QList<quint32> glyphs = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype i = 0; i < glyphs.size(); ++i) {
            const QRectF box = font.pathForGlyph(glyphs[i]).boundingRect();
            if (!box.isEmpty()) {
                ink |= box.translated(positions[i]);
            }
        }
    }
    return ink;
}

QRect CommandButton::captionBox() const {
    return rect().adjusted(kCaptionInset, kCaptionInset, -kCaptionInset, -kCaptionInset);
}

// The layout serves only to find where the caption breaks at the box width; its own line heights
// are ignored and the baselines are computed afterwards from the font metrics.
std::vector<CommandButton::CaptionLine> CommandButton::captionLines() const {
    const QRect box = captionBox();
    const QFontMetrics metrics(font());
    std::vector<CaptionLine> lines;
    QTextLayout layout(text(), font());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(box.width());
        // Trimming drops the space left at a break, which would pull the centred line to one side.
        // The 0 is a placeholder until the baselines are known.
        lines.push_back({text().mid(line.textStart(), line.textLength()).trimmed(), 0});
    }
    layout.endLayout();
    // Lines at the pitch of the window's font: a Chinese fallback face with a taller line box
    // would otherwise push two lines out of a 29 px button.
    const int pitch = metrics.lineSpacing();
    // Each line after the first adds one pitch. Two lines with pitch 14, height 13 and ascent 11
    // make 27; in a box 25 high starting at 2 the baselines are 2 - 1 + 11 = 12 and 26.
    const int height = pitch * (static_cast<int>(lines.size()) - 1) + metrics.height();
    int baseline = box.top() + (box.height() - height) / 2 + metrics.ascent();
    for (CaptionLine& line : lines) {
        line.baseline = baseline;
        baseline += pitch;
    }
    return lines;
}

QRectF CommandButton::captionInk() const {
    QRectF ink;
    const QRect box = captionBox();
    for (const CaptionLine& line : captionLines()) {
        QTextLayout layout(line.text, font());
        layout.beginLayout();
        QTextLine l = layout.createLine();
        layout.endLayout();
        const qreal left = box.left() + (box.width() - l.naturalTextWidth()) / 2;
        // A layout's top lies one ascent above its baseline, so the shift is the wanted baseline
        // less the ascent: baseline 12 and ascent 11 move it down by 1.
        ink |= glyphInk(layout).translated(left, line.baseline - l.ascent());
    }
    return ink;
}

void CommandButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style then draws the button without its caption, which is drawn once below at the
    // baselines of captionLines.
    option.text.clear();
    if (graphical_) {
        // The period's graphical button: its face in the flat colour, a plain raised edge.
        const QBrush face(colourOf(face_));
        qDrawWinButton(&painter, rect(), palette(), isDown() || isChecked(), &face);
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = rect().adjusted(4, 4, -4, -4);
            painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
        }
    } else {
        painter.drawControl(QStyle::CE_PushButton, option);
    }
    // An enabled button uses the Active group even in a window that is not active, so its caption
    // does not change colour with the window's focus.
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    const QRect box = captionBox();
    const QFontMetrics metrics(font());
    for (const CaptionLine& line : captionLines()) {
        const int width = metrics.horizontalAdvance(line.text);
        painter.drawText(QPoint(box.left() + (box.width() - width) / 2, line.baseline), line.text);
    }
}

namespace {

/// Some platform styles paint every button face alike; Fusion paints the palette's.
QStyle* faceColourStyle(QWidget* widget) {
    if (widget->style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) == 0) {
        // Null means that the widget keeps its style; the caller gets it too when Fusion cannot be
        // created.
        return nullptr;
    }
    static QStyle* const fusion = [] {
        QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
        if (style) {
            // QWidget::setStyle does not take ownership, so the one instance shared by the buttons
            // belongs to the application object.
            style->setParent(qApp);
        }
        return style;
    }();
    return fusion;
}

}  // namespace

void CommandButton::setFaceColour(ColourValue value) {
    // From here on paintEvent takes the graphical branch and fills with face_; nothing in this
    // code switches it back.
    face_ = value;
    graphical_ = true;
    if (QStyle* style = faceColourStyle(this)) {
        setStyle(style);
    }
    QPalette palette = this->palette();
    palette.setColor(QPalette::Button, colourOf(value));
    setPalette(palette);
}

// ---- PickOnlyComboBox ----

PickOnlyComboBox::PickOnlyComboBox(QWidget* parent) : QComboBox(parent) {
    // Typing is allowed, but NoInsert keeps confirmed text out of the list, and without a
    // completer nothing is filled in while typing.
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // Qt raises `activated` for a pick from the list and also when typed text that matches
    // an item is confirmed; only the first is a pick.
    connect(this, &QComboBox::activated, this, [this](int index) {
        // picking_ is true only while the list is open or a key or wheel step is being handled;
        // picked_ may still be unset.
        if (picking_ && picked_) {
            picked_(itemText(index));
        }
    });
}

void PickOnlyComboBox::showPopup() {
    picking_ = true;
    QComboBox::showPopup();
}

// picking_ must outlast this call: cleared at once, it would make the activated handler drop the
// item just chosen.
void PickOnlyComboBox::hidePopup() {
    QComboBox::hidePopup();
    // The item chosen in the list is reported right after the list closes.
    QTimer::singleShot(0, this, [this] { picking_ = false; });
}

void PickOnlyComboBox::keyPressEvent(QKeyEvent* event) {
    // Only plain movement keys count as a pick. Enter after typed text leaves picking_ as it was,
    // so with the list closed the match is not reported.
    const bool moves = event->modifiers() == Qt::NoModifier &&
                       (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down ||
                        event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown);
    const bool was = picking_;
    if (moves) {
        picking_ = true;
    }
    QComboBox::keyPressEvent(event);
    if (moves) {
        // Restores the former value instead of false, because the list may be open and picking_
        // must then stay set.
        picking_ = was;
    }
}

#if QT_CONFIG(wheelevent)
void PickOnlyComboBox::wheelEvent(QWheelEvent* event) {
    const bool was = picking_;
    // The base class raises activated inside its wheel handling, so the flag has to be set around
    // that call for the step to count as a pick.
    picking_ = true;
    QComboBox::wheelEvent(event);
    picking_ = was;
}
#endif

}  // namespace tiltcal::console
