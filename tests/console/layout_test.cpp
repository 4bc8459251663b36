// SPDX-License-Identifier: MIT
// Every caption and every text the window shows fits its control at the real font: rendered
// offscreen, once with each Chinese face a station may have (the build registers this program
// once per face, each run seeing only that face: tests/console/CMakeLists.txt).
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QTextLayout>
#include <QToolTip>
#include <string>
#include <vector>

#include "console/calibration_form.h"
#include "console/controls.h"
#include "console/reading_display.h"
#include "messages/label_messages.h"
#include "protocol/reply_frame.h"
#include "serial/fakes.h"

namespace tiltcal::console {
namespace {

std::string u8(const QString& s) {
    return s.toStdString();
}

// The glyphs' outlines lie within `room`, but for the edge of an antialiased pixel.
bool within(const QRectF& ink, const QRect& room) {
    constexpr qreal kEdge = 0.75;  // px
    return QRectF(room).adjusted(-kEdge, -kEdge, kEdge, kEdge).contains(ink);
}

class Layout : public ::testing::Test {
  protected:
    void SetUp() override {
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // The glyphs of the text as the label paints it lie within the label: a line box taller
    // than the label is no fault as long as no glyph is cut.
    static void expectFitsLabel(ColourLabel* label, const QString& text) {
        const QRect room = label->contentsRect();
        const QRectF ink = label->textInk(text);
        EXPECT_TRUE(within(ink, room))
            << u8(text) << ": glyphs at " << ink.x() << "," << ink.y() << " " << ink.width() << "x"
            << ink.height() << " in " << room.width() << "x" << room.height();
    }

    static void expectFitsBox(QLineEdit* box, const QString& text) {
        QStyleOptionFrame option;
        option.initFrom(box);
        option.lineWidth =
            box->hasFrame() ? box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box)
                            : 0;
        const QRect contents =
            box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box);
        // QLineEdit keeps 2 px free on either side of its text.
        const int room =
            contents.width() - 2 * 2 - box->textMargins().left() - box->textMargins().right();
        EXPECT_LE(QFontMetrics(box->font()).horizontalAdvance(text), room) << u8(text);
    }

    static void expectFitsButton(CommandButton* button) {
        const QRect box = button->captionBox();
        for (const auto& line : button->captionLines()) {
            EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(line.text), box.width())
                << u8(line.text);
        }
        const QRectF ink = button->captionInk();
        EXPECT_TRUE(within(ink, button->rect().adjusted(1, 1, -1, -1)))
            << u8(button->text()) << ": glyphs at " << ink.x() << "," << ink.y() << " "
            << ink.width() << "x" << ink.height() << " in " << button->width() << "x"
            << button->height();
    }

    void expectFits(const char* name, const QString& text) {
        SCOPED_TRACE(name);
        QWidget* w = form.controlWidget(name);
        ASSERT_NE(w, nullptr);
        if (auto* label = dynamic_cast<ColourLabel*>(w)) {
            expectFitsLabel(label, text);
        } else if (auto* box = qobject_cast<QLineEdit*>(w)) {
            expectFitsBox(box, text);
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            expectFitsBox(combo->lineEdit(), text);
        } else {
            ADD_FAILURE() << "no text check for this kind of control";
        }
    }

    serial::FakeSerialPort port;
    serial::FakeClock clock;
    CalibrationForm form{port, clock};
};

// Guards against a run that is not the one it claims: exactly one station face is present.
TEST_F(Layout, RunsWithOneChineseFace) {
    const QStringList families = QFontDatabase::families();
    const bool uming = families.contains(QStringLiteral("AR PL UMing CN"));
    const bool droid = families.contains(QStringLiteral("Droid Sans Fallback"));
    if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE")) {
        GTEST_SKIP() << "the system's fonts";
    }
    EXPECT_NE(uming, droid) << "UMing " << uming << ", Droid " << droid;
}

TEST_F(Layout, EveryCaptionFitsItsControl) {
    for (const ControlRow& row : kControls) {
        const QString caption = toQString(row.caption).trimmed();
        if (caption.isEmpty() || row.kind == ControlKind::Shape) {
            continue;
        }
        if (row.kind == ControlKind::CommandButton) {
            SCOPED_TRACE(row.name);
            auto* button = dynamic_cast<CommandButton*>(form.controlWidget(row.name));
            ASSERT_NE(button, nullptr);
            expectFitsButton(button);
        } else {
            expectFits(row.name, caption);
        }
    }
    for (const char32_t* rate : kRateList) {
        expectFits("Combo1", toQString(rate));
    }
}

TEST_F(Layout, TheCloseCaptionFitsThePortButton) {
    auto* button = dynamic_cast<CommandButton*>(form.controlWidget("Command1"));
    button->setText(QStringLiteral("关闭串口"));
    expectFitsButton(button);
}

TEST_F(Layout, EveryMessageFitsTheMessageLabelOnOneLine) {
    auto* label = dynamic_cast<ColourLabel*>(form.controlWidget("Label22"));
    ASSERT_NE(label, nullptr);
    for (const Text* message : messages::kAll) {
        const QString text = toQString(*message);
        EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(text),
                  label->contentsRect().width())
            << u8(text);
        expectFitsLabel(label, text);
    }
}

// The widest texts a reading, the identity and the boxes can show.
TEST_F(Layout, TheWidestReadingsAndEntriesFit) {
    protocol::ReplyBytes wide{};
    wide.fill(0xDD);
    const std::vector<std::pair<const char*, Text>> texts = {
        {"Label1", protocol::hexDumpText(wide)},
        {"Label1", protocol::asciiDumpText(wide)},
        {"Label4", protocol::angleText(-32768)},
        {"Label5", protocol::angleText(-32768)},
        {"Label2", decimalText(-32768)},
        {"Label3", decimalText(65535)},
        {"Label7", U"255"},
        {"Label8", kCheckCorrect},
        {"Label8", kCheckError},
        {"Label17", protocol::parameterDateText(2099, 12, 28)},
        {"Label18", U"255"},
        {"Label19", U"255"},
        {"Label20", U"65535"},
        {"Text1", U"2099/12/28"},
        {"Text2", U"255"},
        {"Text3", U"255"},
        {"Text4", U"255"},
        {"Text5", U"65535"},
        {"Text6", U"99"},
    };
    for (const auto& [name, text] : texts) {
        expectFits(name, toQString(text));
    }
}

// The labels of a reading draw the glyphs their line breaking shaped, once a paint: what they
// show is the shaped text, glyph for glyph, with each face. (Drawn without the shaping step they
// would lose the kerning of Liberation Sans Narrow, where the digits come from with Droid Sans
// Fallback: "47011" moves.)
TEST_F(Layout, ReadingLabelsLookAsTheShapedText) {
    protocol::ReplyBytes reply{0x77, 0x0E, 0x02, 0x84, 0x10, 0x23, 0x45, 0x01,
                               0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x5A};
    const std::vector<std::pair<const char*, Text>> texts = {
        {"Label1", protocol::hexDumpText(reply)},
        {"Label1", protocol::asciiDumpText(reply)},
        {"Label4", protocol::angleText(-12345)},
        {"Label5", protocol::angleText(2718)},
        {"Label2", decimalText(-32768)},
        {"Label3", decimalText(47011)},
        {"Label7", U"2"},
        {"Label8", kCheckCorrect},
        {"Label8", kCheckError},
        {"Label17", protocol::parameterDateText(2024, 3, 7)},
    };
    for (const auto& [name, text] : texts) {
        auto* label = form.controlAs<ColourLabel>(name);
        const QString shown = toQString(text);
        label->setText(shown);
        const QImage painted = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QImage shaped(painted.size(), QImage::Format_RGB32);
        shaped.fill(label->hasBackColour() ? colourOf(label->backColour())
                                           : label->palette().color(QPalette::Window));
        QPainter painter(&shaped);
        painter.setPen(label->palette().color(QPalette::WindowText));
        QTextLayout layout(shown, label->font());
        label->layOut(layout);
        layout.draw(&painter, QPointF(0, 0));
        painter.end();
        EXPECT_EQ(painted, shaped) << name << " " << u8(shown);
    }
}

// A tool tip is never wider than the window, however long the story behind it.
TEST_F(Layout, ToolTipsKeepToTheWindowsWidth) {
    const Text path = U"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1234567-if00-port0";
    port.setDetails(U"本用户无权打开串口3（/dev/ttyUSB0，" + path +
                        U"）。串口设备属于 dialout 组：" +
                        U"sudo usermod -aG dialout $USER，注销后重新登录，再点“打开串口”。" + path,
                    U"串口3 = /dev/ttyUSB0（" + path + U"）（配置文件）。\n本机串口：1、3。");
    port.failPort(
        3, serial::PortError{serial::PortFailure::AccessDenied, messages::kPortAccessDenied});
    auto* box = dynamic_cast<QLineEdit*>(form.controlWidget("Text6"));
    box->setText(QStringLiteral("3"));
    QTest::mouseClick(form.controlWidget("Command1"), Qt::LeftButton);

    const QFontMetrics tip(QToolTip::font());
    for (const char* name : {"Label22", "Text6"}) {
        SCOPED_TRACE(name);
        const QString text = form.controlWidget(name)->toolTip();
        EXPECT_TRUE(text.contains(toQString(path.substr(0, 20)))) << u8(text);
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            EXPECT_LE(tip.horizontalAdvance(line), form.width() - 16) << u8(line);
        }
    }
    EXPECT_TRUE(form.controlWidget("Label22")->toolTip().contains(QStringLiteral("dialout")));
}

// The graphical buttons show their colour flat, as the period's graphical style did.
TEST_F(Layout, GraphicalButtonsPaintTheirFlatColour) {
    for (const ControlRow& row : kControls) {
        if (row.kind != ControlKind::CommandButton || !row.colour.set) {
            continue;
        }
        SCOPED_TRACE(row.name);
        auto* button = dynamic_cast<CommandButton*>(form.controlWidget(row.name));
        const QImage image = button->grab().toImage();
        const QColor expected = colourOf(row.colour.value);
        // Just inside the edge, top left and bottom right, clear of the caption.
        for (const QPoint at : {QPoint(3, 3), QPoint(button->width() - 4, button->height() - 4),
                                QPoint(button->width() / 2, 3)}) {
            EXPECT_EQ(image.pixelColor(at * image.devicePixelRatio()).rgb(), expected.rgb())
                << at.x() << "," << at.y();
        }
    }
}

}  // namespace
}  // namespace tiltcal::console
