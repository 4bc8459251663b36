// SPDX-License-Identifier: MIT
// The whole program on a line that misbehaves: the console built as app/main.cpp builds it, over
// the real serial port on a pseudo-terminal whose far end is the test, with real record files.
// Each case plays the sensor and the line by hand: the operator's clicks, and bytes written in
// pieces, each taken by the console before the next is written (so that a busy machine can
// widen a pause but never close it); then the data log, the display and the message label's
// tool tip are read. The line runs at 1200 baud, where the hold bound (350 ms) leaves a busy
// machine room between two pieces of one reply.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../records/support.h"
#include "../serial/pty.h"
#include "../support/replies.h"
#include "console/program.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"
#include "serial/intake.h"
#include "serial/qt_serial_port.h"

#include <sys/ioctl.h>

namespace tiltcal {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using records::testing::dataLine;
using records::testing::kDataLogFile;
using records::testing::readBytes;
using records::testing::TempDir;

constexpr int kDeadlineMs = 15000;

// The fixed wall clock makes the texts known; the line is timed by the machine's own clock.
class FixedWallClock final : public Clock {
  public:
    LocalDateTime now() const override { return {2024, 3, 7, 14, 5, 0}; }
};

using tiltcal::testing::withCheck;
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}
Bytes text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}
Bytes spoilt(Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
}

// A reply whose start, joined to the first ten bytes of C, has a right check; D, as a 16550
// hands it over after a cut-off start of A; the identity reply (2006/2/3).
const Bytes kA = tiltcal::testing::measurementReply(2, 0x807D, 0x7FB0, 0x007D, -80);
const Bytes kC = tiltcal::testing::measurementReply(2, 0x804F, 0x7FB0, 0x004F, -80);
const Bytes kD = tiltcal::testing::measurementReply(2, 0x807E, 0x7FB1, 0x007E, -79);
const Bytes kIdentity = tiltcal::testing::parameterReply(2, 2006, 2, 3, 1, 1, 1);

/// One step: a click on a button, or bytes the line hands over.
struct Step {
    const char* click;
    Bytes bytes;
};
Step click(const char* button) {
    return {button, {}};
}
Step line(Bytes bytes) {
    return {nullptr, std::move(bytes)};
}
/// A pause long enough to show the line quiet between two ASCII batches.
Step pause() {
    return {nullptr, {}};
}

struct EdgeCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Bytes> logged;  // the replies the data log holds, in order
    const char* label1;         // the bytes shown, when the case says
    const char* label8;         // the verdict shown, when the case says
    const char* label17;        // the identity's date, when the case says
    const char* toolTip;        // the message label's tool tip
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

const EdgeCase kEdgeCases[] = {
    {"CutOffReplyThenAWholeOneWithAChanceRightCheck",
     {click("Hexx"), line(slice(kC, 0, 5)), line(kC)},
     {kC},
     nullptr,
     "数据校验正确",
     nullptr,
     "打开串口以来丢弃 5 字节"},
    {"CutOffReplyThenAWholeOneInA16550sPieces",
     {click("Hexx"), line(slice(kA, 0, 7)), line(slice(kD, 0, 8)), line(slice(kD, 8, 15))},
     {kD},
     nullptr,
     "数据校验正确",
     nullptr,
     "打开串口以来丢弃 7 字节"},
    {"ReplyBeforeAnyModeThenHexOutput",
     {click("Command19"), line(kIdentity), click("Hexx")},
     {kIdentity},
     nullptr,
     "数据校验正确",
     "2006/2/3",
     ""},
    {"AsciiFragmentThenAWholeReading",
     {click("ASCII"), line(text("#####")), pause(), line(text("+002.22 -000.33"))},
     {},
     "+ 0 0 2 . 2 2   - 0 0 0 . 3 3 ",
     nullptr,
     nullptr,
     "打开串口以来丢弃 5 字节"},
    {"BothModesAReplysStartThenCharacters",
     {click("ASCII"), click("Danci"), line(slice(kA, 0, 5)), line(text("+002.22 -000.33"))},
     {},
     "+ 0 0 2 . 2 2   - 0 0 0 . 3 3 ",
     nullptr,
     nullptr,
     "打开串口以来丢弃 5 字节"},
    {"FirstHeaderByteDamaged",
     {click("Hexx"), line(spoilt(kA, 0))},
     {spoilt(kA, 0)},
     nullptr,
     "数据校验错误",
     nullptr,
     ""},
    {"SecondHeaderByteDamaged",
     {click("Hexx"), line(spoilt(kA, 1))},
     {spoilt(kA, 1)},
     nullptr,
     "数据校验错误",
     nullptr,
     ""},
    {"ThirdHeaderByteDamaged",
     {click("Hexx"), line(spoilt(kA, 2))},
     {spoilt(kA, 2)},
     nullptr,
     "数据校验错误",
     nullptr,
     ""},
    {"FifteenNoiseBytes",
     {click("Hexx"), line({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                           0x0D, 0x0E, 0x0F})},
     {},
     nullptr,
     nullptr,
     nullptr,
     "打开串口以来丢弃 15 字节"},
};

class LineEdges : public ::testing::TestWithParam<EdgeCase> {
  protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "C");
        fs::create_directories(dir.path() / "F");
        setenv("TILTCAL_COM1", pty.slavePath().c_str(), 1);
        setenv("TILTCAL_DRIVE_C", (dir.path() / "C").c_str(), 1);
        setenv("TILTCAL_DRIVE_F", (dir.path() / "F").c_str(), 1);
        program = std::make_unique<console::ConsoleProgram>(port, clock, drives);
        program->form().setEndProgram([] {});
        program->form().setMessagePresenter([](const Text&) {});
        program->form().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&program->form()));
    }
    void TearDown() override {
        program.reset();
        unsetenv("TILTCAL_COM1");
        unsetenv("TILTCAL_DRIVE_C");
        unsetenv("TILTCAL_DRIVE_F");
    }

    console::CalibrationForm& form() { return program->form(); }
    void press(const char* name) {
        QWidget* button = form().controlWidget(name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    std::string label(const char* name) {
        return form().controlAs<QLabel>(name)->text().toStdString();
    }
    /// Bytes waiting at the console's end of the line, not yet read.
    int unread() {
        int n = 0;
        ::ioctl(pty.slaveFd(), FIONREAD, &n);
        return n;
    }
    /// The line hands `bytes` over; returns once the console has read them and the line has
    /// then been quiet for longer than the quiet window.
    void send(const Bytes& bytes) {
        pty.write(bytes);
        ASSERT_TRUE(QTest::qWaitFor([&] { return unread() == 0; }, kDeadlineMs));
        QTest::qWait(static_cast<int>(form().console().quietWindow().count()) + 15);
    }

    serial::testing::Pty pty;
    TempDir dir;
    serial::QtSerialPort port;
    FixedWallClock clock;
    records::EnvironmentDriveRoots drives;
    std::unique_ptr<console::ConsoleProgram> program;
};

TEST_P(LineEdges, WhatTheOperatorSees) {
    const EdgeCase& c = GetParam();
    // 1200 baud, picked from the list, then the port opened.
    auto* rates = form().controlAs<QComboBox>("Combo1");
    rates->showPopup();
    rates->view()->setCurrentIndex(rates->view()->model()->index(0, 0));
    QTest::keyClick(rates->view(), Qt::Key_Return);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return form().console().quietWindow().count() == 17; }, kDeadlineMs));
    press("Command1");
    ASSERT_TRUE(port.portOpen());

    for (const Step& step : c.steps) {
        if (step.click != nullptr) {
            press(step.click);
        } else if (step.bytes.empty()) {
            QTest::qWait(static_cast<int>(serial::asciiQuietAfter(1200).count()));
        } else {
            send(step.bytes);
        }
    }
    // Everything held is decided: nothing waits for a wake-up any more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form().console().nextWake(); }, kDeadlineMs));

    std::string log;
    long n = 1;
    for (const Bytes& reply : c.logged) {
        protocol::ReplyBytes r{};
        std::copy(reply.begin(), reply.end(), r.begin());
        const protocol::ReplyFrame f = protocol::decodeReply(r);
        log += dataLine(n++, toUtf8(protocol::angleText(f.xAngle)),
                        toUtf8(protocol::angleText(f.yAngle)));
    }
    EXPECT_EQ(readBytes(dir.path() / "C" / kDataLogFile), log);
    if (c.label1 != nullptr) {
        EXPECT_EQ(label("Label1"), c.label1);
    }
    if (c.label8 != nullptr) {
        EXPECT_EQ(label("Label8"), c.label8);
    }
    if (c.label17 != nullptr) {
        EXPECT_EQ(label("Label17"), c.label17);
    }
    EXPECT_EQ(form().controlAs<QLabel>("Label22")->toolTip().toStdString(), c.toolTip);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineEdges, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiltcal
