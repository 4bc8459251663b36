#include "console/toolkit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QWheelEvent>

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
                return QPalette().color(QPalette::Window);
        }
    }
    return QColor(static_cast<int>(value & 0xFFu), static_cast<int>((value >> 8) & 0xFFu),
                  static_cast<int>((value >> 16) & 0xFFu));
}

QString consoleFontFamily() {
    static const QString family = [] {
        const QString name = QStringLiteral("宋体");
        QFont::insertSubstitutions(
            name,
            QStringList{QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Serif CJK SC"),
                        QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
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
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

Text fromQString(const QString& text) {
    const QList<uint> ucs4 = text.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

// ---- ColourLabel ----

ColourLabel::ColourLabel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
}

void ColourLabel::setBackColour(ColourValue value) {
    back_ = value;
    hasBack_ = true;
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colourOf(value));
    setPalette(palette);
    setAutoFillBackground(true);
}

// ---- LampShape ----

LampShape::LampShape(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void LampShape::setFillColour(ColourValue value) {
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
    const int side = std::min(width(), height()) - 1;
    painter.drawEllipse(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
}

// ---- CommandButton ----

CommandButton::CommandButton(QWidget* parent) : QPushButton(parent) {
    setAutoDefault(false);
    setDefault(false);
}

namespace {

/// Some platform styles paint every button face alike; Fusion paints the palette's.
QStyle* faceColourStyle(QWidget* widget) {
    if (widget->style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) == 0) {
        return nullptr;
    }
    static QStyle* const fusion = [] {
        QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
        if (style) {
            style->setParent(qApp);
        }
        return style;
    }();
    return fusion;
}

}  // namespace

void CommandButton::setFaceColour(ColourValue value) {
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
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // Qt raises `activated` for a pick from the list and also when typed text that matches
    // an item is confirmed; only the first is a pick.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (picking_ && picked_) {
            picked_(itemText(index));
        }
    });
}

void PickOnlyComboBox::showPopup() {
    picking_ = true;
    QComboBox::showPopup();
}

void PickOnlyComboBox::hidePopup() {
    QComboBox::hidePopup();
    // The item chosen in the list is reported right after the list closes.
    QTimer::singleShot(0, this, [this] { picking_ = false; });
}

void PickOnlyComboBox::keyPressEvent(QKeyEvent* event) {
    const bool moves = event->modifiers() == Qt::NoModifier &&
                       (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down ||
                        event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown);
    const bool was = picking_;
    if (moves) {
        picking_ = true;
    }
    QComboBox::keyPressEvent(event);
    if (moves) {
        picking_ = was;
    }
}

#if QT_CONFIG(wheelevent)
void PickOnlyComboBox::wheelEvent(QWheelEvent* event) {
    const bool was = picking_;
    picking_ = true;
    QComboBox::wheelEvent(event);
    picking_ = was;
}
#endif

}  // namespace tiltcal::console
