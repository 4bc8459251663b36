// SPDX-License-Identifier: MIT
#pragma once
// The window toolkit as the console needs it, on Qt Widgets: twips to pixels, the console's
// fonts, colour values (0x00BBGGRR or 0x800000ii for system colour ii) that controls keep
// exactly as set, and the few control kinds with behaviour of their own.

#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "protocol/station_clock.h"
#include "protocol/text.h"

class QScreen;

namespace tiltcal::console {

/// 0x00BBGGRR for a plain colour; the top bit set names system colour (low byte).
using ColourValue = std::uint32_t;

constexpr ColourValue kSystemColourBit = 0x80000000u;
constexpr ColourValue systemColour(std::uint8_t index) {
    return kSystemColourBit | index;
}
constexpr ColourValue rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<ColourValue>(r) | (static_cast<ColourValue>(g) << 8) |
           (static_cast<ColourValue>(b) << 16);
}

constexpr ColourValue kActiveTitleBar = systemColour(2);
constexpr ColourValue kMenuText = systemColour(7);
constexpr ColourValue kTitleBarText = systemColour(9);

/// The colour a value stands for. System colours 2, 7 and 9 have the console's period look;
/// any other system index shows as the palette's window colour.
QColor colourOf(ColourValue value);

/// 15 twips to one logical pixel, rounded to the nearest pixel.
constexpr int twipsToPixels(int twips) {
    return (twips * 2 + 15) / 30;
}

/// The font family the console asks for, with its substitutes registered once.
QString consoleFontFamily();
/// "宋体" (with its substitutes) at `points`, bold or not.
QFont consoleFont(double points, bool bold);

/// Text <-> QString, at the widget boundary only.
QString toQString(TextView text);
Text fromQString(const QString& text);

/// The rectangle the glyphs of a laid-out text cover (their outlines, not their line boxes).
QRectF glyphInk(const QTextLayout& layout);

/// One frame of `screen`: 1 / its refresh rate, or of 60 Hz when the rate cannot be read.
std::chrono::nanoseconds framePeriod(const QScreen* screen);

/// Gathers a window's paints to at most one a screen frame. Frames are counted on the monotonic
/// clock from its zero; a paint asked for in a frame that has had none goes at once, so a lone
/// reading shows without delay, and any more in the same frame are held. The held paint goes
/// with the first event of a later frame (a reading that follows within the next frame paints
/// the latest state without a wake-up of its own), at the latest at the start of the next
/// frame: the last reading of a burst is on the screen within one frame, and no frame has two
/// paints. Nothing runs while nothing is held.
class FramePacer {
  public:
    void setFrame(std::chrono::nanoseconds frame) { frame_ = frame; }
    std::chrono::nanoseconds frame() const { return frame_; }
    /// A paint is asked for at `now`: true when it may go at once. False holds it: the caller
    /// paints when mayPaint() or at heldUntil(), and then calls flushed().
    bool admit(MonotonicTime now);
    /// A later frame than the last paint's has begun: a held paint may go.
    bool mayPaint(MonotonicTime now) const { return frameOf(now) > lastFrame_; }
    /// The latest a held paint waits: the start of the frame after the last paint's.
    MonotonicTime heldUntil() const { return held_; }
    /// The held paint has been made at `now`: its frame has had its paint.
    void flushed(MonotonicTime now);

  private:
    std::int64_t frameOf(MonotonicTime t) const { return t.time_since_epoch() / frame_; }

    std::chrono::nanoseconds frame_{16'666'667};
    std::int64_t lastFrame_ = -1;  // the frame of the last paint
    MonotonicTime held_{};
};

/// A label with an optional back colour that reads back exactly the value last set.
class ColourLabel : public QLabel {
  public:
    explicit ColourLabel(QWidget* parent = nullptr);
    void setBackColour(ColourValue value);
    ColourValue backColour() const { return back_; }
    /// False until a back colour is set: the label then shows the window behind it.
    bool hasBackColour() const { return hasBack_; }

    /// The text as the label paints it: wrapped at its width, lines from the top, or centred
    /// on the label when they are taller than it (a Chinese fallback face with a tall line box
    /// would otherwise lose the bottom of its glyphs). `layout` holds `text` in the label's font.
    void layOut(QTextLayout& layout) const;
    /// Where the glyphs of `text` would lie in the label.
    QRectF textInk(const QString& text) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    ColourValue back_ = 0;
    bool hasBack_ = false;
};

/// A small filled circle (the port lamp) that reads back exactly the colour value last set.
class LampShape : public QWidget {
  public:
    explicit LampShape(QWidget* parent = nullptr);
    void setFillColour(ColourValue value);
    ColourValue fillColour() const { return fill_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    ColourValue fill_ = 0;
};

/// A command button; a graphical one shows its face in its flat colour, a standard one the
/// platform's button face. A caption too wide for one line wraps onto the next, as the period's
/// buttons did. No button is a default button: Enter and Escape trigger nothing.
class CommandButton : public QPushButton {
  public:
    explicit CommandButton(QWidget* parent = nullptr);
    void setFaceColour(ColourValue value);
    ColourValue faceColour() const { return face_; }
    bool isGraphical() const { return graphical_; }

    /// Room for the caption: the button inside its edge.
    QRect captionBox() const;
    struct CaptionLine {
        QString text;
        int baseline;  // y in the button
    };
    /// The caption's lines as they are painted.
    std::vector<CaptionLine> captionLines() const;
    /// The rectangle the caption's glyphs cover, in the button.
    QRectF captionInk() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    static constexpr int kCaptionInset = 2;  // px: the button's edge

    ColourValue face_ = 0;
    bool graphical_ = false;
};

/// An editable drop-down list whose pick handler runs only for a pick from its list (mouse,
/// arrow keys or wheel); text typed into it applies nothing, whatever key ends the typing.
class PickOnlyComboBox : public QComboBox {
  public:
    explicit PickOnlyComboBox(QWidget* parent = nullptr);
    void setPickHandler(std::function<void(const QString&)> handler) {
        picked_ = std::move(handler);
    }

    void showPopup() override;
    void hidePopup() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
#if QT_CONFIG(wheelevent)
    void wheelEvent(QWheelEvent* event) override;
#endif

  private:
    std::function<void(const QString&)> picked_;
    bool picking_ = false;  // a pick from the list is under way
};

}  // namespace tiltcal::console
