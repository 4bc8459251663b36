// SPDX-License-Identifier: MIT
#pragma once
// CalibrationForm, the console's window: builds its controls from the control table,
// hands each event of the event table to the Console and shows the state that results.

#include <QHash>
#include <QLineEdit>
#include <QPalette>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/toolkit.h"
#include "protocol/station_clock.h"
#include "serial/serial_port.h"

namespace tiltcal::console {

class CalibrationForm : public QWidget {
  public:
    CalibrationForm(serial::SerialPort& port, const Clock& clock, QWidget* parent = nullptr);

    /// The behaviour behind the window; its hooks are where the record files join.
    Console& console() { return console_; }
    const Console& console() const { return console_; }

    /// The window's Load: the start-up sequence. Runs once; showing the window runs it when it
    /// has not run yet.
    void load();

    /// The control of that name (objectName), nullptr when there is none.
    QWidget* controlWidget(const char* name) const { return controls_.value(name, nullptr); }
    template <typename T>
    T* controlAs(const char* name) const {
        return dynamic_cast<T*>(controlWidget(name));
    }

    /// What the wake timer runs when it fires: the console's wake-up, then the state shown.
    void wakeNow();
    /// The console's timer: a single shot at the console's next wake-up, inactive while
    /// nothing waits.
    const QTimer& wakeTimer() const { return wake_; }
    /// The paint timer: while a paint is held, a single shot at the latest time it waits (the
    /// start of the next frame; an event of a later frame that comes first takes it);
    /// inactive otherwise.
    const QTimer& paintTimer() const { return paint_; }
    /// The length of a screen frame; the screen's own (QScreen::refreshRate) unless a test
    /// puts its own.
    void setFramePeriod(std::chrono::nanoseconds frame) { framePeriod_ = frame; }

    /// Shows the console's state: port panel, reading display, marks, and which output modes are
    /// listened for.
    void showState();

    /// The End button's last step: shows `message` (when not empty) in a message box, then
    /// ends the program. After it the window's own close path no longer runs.
    void endRun(const Text& message);
    /// Shows a run-end message (the data log could not be saved) in a message box.
    void showRunEndMessage(const Text& message);
    /// How the program ends; QCoreApplication::exit(0) unless a test puts its own.
    void setEndProgram(std::function<void()> end) { endProgram_ = std::move(end); }
    /// How a run-end message is shown; a modal message box unless a test puts its own.
    void setMessagePresenter(std::function<void(const Text&)> show) {
        presentMessage_ = std::move(show);
    }
    bool ended() const { return ended_; }

    /// While the run end waits for record lines (the record files): the window goes on
    /// repainting and running its timers, `status` stands in its title, every click and key on
    /// it is ignored, and a request to close it waits for the run end, which closes it itself.
    /// An empty `status` ends the wait.
    void showRunEndWait(const Text& status);
    bool runEndWaiting() const { return runEndWaiting_; }
    /// The window-closing path's last step once its wait is over: the window closes without
    /// running the close path again.
    void closeAfterRunEnd();
    /// The port box's tool tip: what its number stands for on this station.
    void showPortNumber();

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void createControls();
    void setTabOrder();
    void connectEvents();
    /// After every handler: show what changed and run the timers the console asks for.
    void afterEvent();
    /// Sets the wake timer to the console's next wake-up, or stops it.
    void syncWake();
    Text boxText(const char* name) const;
    void markBox(QWidget* box, bool marked);
    /// Paints what the frame's held paint waits for.
    void paintHeld();

    /// A tool tip in lines no wider than the window.
    QString toolTipText(const Text& text) const;

    serial::SerialPort& port_;
    Text messageToolTip_;  // as last given to Label22, before it was broken into lines
    Console console_;
    QHash<QString, QWidget*> controls_;
    /// A text control showState() sets, with the text it last set there: a text that has not
    /// changed is not made into a QString again (most labels keep theirs reading after reading).
    template <typename Control>
    struct ShownText {
        Control* control = nullptr;
        std::optional<Text> text;
        void show(const Text& now) {
            if (text != now) {
                control->setText(toQString(now));
                text = now;
            }
        }
    };
    /// The controls showState() sets, found on its first run.
    struct Shown {
        ShownText<QPushButton> portButton;
        LampShape* portLamp = nullptr;
        ShownText<ColourLabel> message;
        ColourLabel* receiveLamp = nullptr;
        std::vector<std::pair<ShownText<QLabel>, Text ReadingDisplay::*>> labels;
        std::vector<QWidget*> boxes;  // Text2, then Text1, Text3, Text4, Text5
    } shown_;
    QSet<const QWidget*> marked_;  // boxes that show red text
    QTimer wake_;
    /// The wake-up wake_ was last set for.
    std::optional<MonotonicTime> wakeSetFor_;
    FramePacer pacer_;
    std::optional<std::chrono::nanoseconds> framePeriod_;
    QTimer paint_;
    bool loaded_ = false;
    bool loading_ = false;
    bool painted_ = false;  // the window has painted itself once
    bool ended_ = false;
    bool runEndWaiting_ = false;
    bool closedByRunEnd_ = false;
    std::function<void()> endProgram_;
    std::function<void(const Text&)> presentMessage_;
};

/// The window's icon: its 48 x 48 and 32 x 32 images, the PNGs in icons/ (built in as a Qt
/// resource; the install ships the same files as the desktop icon).
QIcon consoleIcon();

}  // namespace tiltcal::console
