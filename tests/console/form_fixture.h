// SPDX-License-Identifier: MIT
#pragma once
// A shown console window over the in-memory port and clock, with the port open on port 1.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/calibration_form.h"
#include "serial/fakes.h"

namespace tiltcal::console::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::string u8(const QString& text) {
    return text.toStdString();
}

class FormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        form = std::make_unique<CalibrationForm>(port, clock);
        beforeShow();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        if (openPortFirst) {
            click("Command1");
            ASSERT_TRUE(port.portOpen());
        }
        port.clearWrites();
    }

    /// Runs after the window exists and before it is shown (and loaded).
    virtual void beforeShow() {}

    QWidget* widget(const char* name) const {
        QWidget* w = form->controlWidget(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void click(const char* name) { QTest::mouseClick(widget(name), Qt::LeftButton); }
    /// The text of a label, text box or button.
    std::string text(const char* name) const {
        QWidget* w = widget(name);
        if (auto* label = qobject_cast<QLabel*>(w)) {
            return u8(label->text());
        }
        if (auto* box = qobject_cast<QLineEdit*>(w)) {
            return u8(box->text());
        }
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            return u8(button->text());
        }
        ADD_FAILURE() << name << " has no text";
        return {};
    }
    void setBox(const char* name, const QString& text) {
        form->controlAs<QLineEdit>(name)->setText(text);
    }
    bool marked(const char* name) const {
        return widget(name)->palette().color(QPalette::Text) == QColor(255, 0, 0);
    }
    ColourValue lamp() const { return form->controlAs<ColourLabel>("Label6")->backColour(); }

    /// The line stays quiet for `time` (on the fake clock), and the window's wake-up runs.
    void passTime(std::chrono::microseconds time) {
        clock.advance(time);
        form->wakeNow();
    }
    /// Bytes arrive in one piece and the line then stays quiet: a framed reply is taken at
    /// once, and whatever the quiet window decides is decided.
    void receiveHex(const Bytes& bytes) {
        port.pushInput(bytes);
        passTime(form->console().quietWindow());
    }
    /// ASCII readings wait until the line is known to have gone quiet after them.
    void receiveAscii(const Bytes& bytes) {
        port.pushInput(bytes);
        passTime(serial::asciiQuietAfter(port.settings().baud));
    }

    std::vector<Bytes> writes() const { return port.writes(); }

    serial::FakeSerialPort port;
    serial::FakeClock clock;
    std::unique_ptr<CalibrationForm> form;
    bool openPortFirst = true;
};

}  // namespace tiltcal::console::testing
