#pragma once
// CalibrationForm, the console's window: builds its controls from the control table,
// hands each event of the event table to the Console and shows the state that results.

#include <QHash>
#include <QLineEdit>
#include <QPalette>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "console/console.h"
#include "console/poll_timer.h"
#include "console/toolkit.h"
#include "protocol/clock.h"
#include "serial/serial_port.h"

namespace tiltcal::console {

class CalibrationForm : public QWidget {
  public:
    CalibrationForm(serial::SerialPort& port, const Clock& clock, QWidget* parent = nullptr);

    /// The behaviour behind the window; its hooks are where the record files join.
    Console& console() { return console_; }
    const Console& console() const { return console_; }

    /// The window's Load: the start-up sequence, then Timer4 starts. Runs once; showing the
    /// window runs it when it has not run yet.
    void load();

    /// The control of that name (objectName), nullptr when there is none.
    QWidget* controlWidget(const char* name) const { return controls_.value(name, nullptr); }
    template <typename T>
    T* controlAs(const char* name) const {
        return dynamic_cast<T*>(controlWidget(name));
    }

    /// One tick of Timer1 (AsciiPoller), Timer3 (HexPoller) or Timer4 (address refresh), as
    /// the timers run them.
    void timer1Tick();
    void timer3Tick();
    void timer4Tick();

    PollTimer& timer1() { return timer1_; }
    PollTimer& timer3() { return timer3_; }
    QTimer& timer4() { return timer4_; }

    /// Shows the console's state: port panel, reading display, marks, and which pollers run.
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

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void createControls();
    void setTabOrder();
    void connectEvents();
    /// After every handler: show what changed and run the timers the console asks for.
    void afterEvent();
    void syncTimers();
    Text boxText(const char* name) const;
    void markBox(const char* name, bool marked);

    Console console_;
    QHash<QString, QWidget*> controls_;
    /// The text of Text2, kept up to date by its textChanged.
    Text addressBoxText_;
    PollTimer timer1_{[this] { timer1Tick(); }};
    PollTimer timer3_{[this] { timer3Tick(); }};
    QTimer timer4_;
    bool loaded_ = false;
    bool ended_ = false;
    std::function<void()> endProgram_;
    std::function<void(const Text&)> presentMessage_;
};

/// The window's icon: its 48 x 48 and 32 x 32 images, the PNGs in icons/ (built in as a Qt
/// resource; the install ships the same files as the desktop icon).
QIcon consoleIcon();

}  // namespace tiltcal::console
