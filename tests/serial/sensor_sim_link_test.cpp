// SPDX-License-Identifier: MIT
// The real port and the reading receiver against the simulated sensor, at each of the six rates:
// a run of continuous output is taken whole, reply by reply, none lost or split; a hang-up ends
// the port once, and the next open takes readings again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/owned_child.h"
#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "pty.h"
#include "serial/fakes.h"
#include "serial/port_control.h"
#include "serial/qt_serial_port.h"
#include "serial/reading_receiver.h"

namespace tiltcal::serial {
namespace {

using protocol::ReplyBytes;

constexpr int kReplies = 8;

// The simulator on a pseudo-terminal, published at a link in a temporary directory.
class SensorSim {
  public:
    SensorSim(int baud, int readingsPerSecond) {
        link_ = dir_.filePath("sensor").toStdString();
        process_.setProgram(QStringLiteral(TILTCAL_SENSOR_SIM));
        process_.setArguments({"--link", QString::fromStdString(link_), "--baud",
                               QString::number(baud), "--rate", QString::number(readingsPerSecond),
                               "--count", QString::number(kReplies), "--log-replies"});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // It writes to ctest's pipe: it must die with this program, also when that crashes.
        process_.setChildProcessModifier(
            [parent = ::getpid()] { tiltcal::testing::dieWithParent(parent); });
        process_.start();
    }
    ~SensorSim() {
        process_.closeWriteChannel();  // the end of stdin ends the simulator
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    const std::string& link() const { return link_; }
    /// Ends the simulator as SIGTERM would.
    void stop() {
        process_.terminate();
        process_.waitForFinished(5000);
    }

    /// Reads the simulator's output lines until `until` holds for one of them or the deadline
    /// passes; returns whether it did.
    bool readLines(const std::function<bool(const std::string&)>& until,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (process_.canReadLine()) {
                const std::string line = process_.readLine().trimmed().toStdString();
                lines_.push_back(line);
                if (until(line)) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || process_.state() == QProcess::NotRunning) {
                return false;
            }
            process_.waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }

    /// Every reply the simulator reports having sent, in order. Its "tx" line comes after the
    /// reply's last byte, so a reply may be taken before its line can be read: waits (within a
    /// generous deadline) until `atLeast` replies are reported.
    std::vector<ReplyBytes> sentReplies(std::size_t atLeast = kReplies) {
        const auto reported = [this] {
            return static_cast<std::size_t>(
                std::count_if(lines_.begin(), lines_.end(),
                              [](const std::string& l) { return l.rfind("tx ", 0) == 0; }));
        };
        if (reported() < atLeast) {
            readLines([&](const std::string&) { return reported() >= atLeast; });
        }
        readLines([](const std::string&) { return false; }, std::chrono::milliseconds(0));
        std::vector<ReplyBytes> replies;
        for (const std::string& line : lines_) {
            if (line.rfind("tx ", 0) != 0) {
                continue;
            }
            std::istringstream in(line.substr(3));
            long long ns = 0;
            in >> ns;
            std::vector<std::uint8_t> bytes;
            unsigned value = 0;
            while (in >> std::hex >> value) {
                bytes.push_back(static_cast<std::uint8_t>(value));
            }
            ReplyBytes r{};
            if (bytes.size() == r.size()) {
                std::copy(bytes.begin(), bytes.end(), r.begin());
                replies.push_back(r);
            } else {
                ADD_FAILURE() << "unexpected reply line: " << line;
            }
        }
        return replies;
    }

    std::string output() const {
        std::string all;
        for (const auto& l : lines_) {
            all += l + "\n";
        }
        return all;
    }

  private:
    QTemporaryDir dir_;
    std::string link_;
    QProcess process_;
    std::vector<std::string> lines_;
};

struct RateCase {
    const char* name;
    int baud;
    int readingsPerSecond;  // leaves a gap after each reply even at 1200 baud (125 ms a reply)
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

// The reading receiver over a real port, woken at their deadline as the window wakes them.
class Receiver {
  public:
    explicit Receiver(QtSerialPort& port)
        : receiver_(port, clock_, texts_,
                    [this](const ReplyBytes& r, const LocalDateTime&) { taken.push_back(r); }, {}) {
        wake_.setSingleShot(true);
        wake_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&wake_, &QTimer::timeout, [this] {
            receiver_.timePassed();
            arm();
        });
        port.setArrivalHandler([this] {
            receiver_.bytesArrived();
            arm();
        });
        receiver_.setBaud(port.settings().baud);
        receiver_.hexMode().enable();
    }

    std::vector<ReplyBytes> taken;

  private:
    void arm() {
        if (const auto due = receiver_.deadline()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                *due - std::chrono::steady_clock::now());
            wake_.start(std::max(wait, std::chrono::milliseconds(0)));
        } else {
            wake_.stop();
        }
    }

    SystemClock clock_;
    ClockTexts texts_;
    ReadingReceiver receiver_;
    QTimer wake_;
};

/// Runs the event loop until `done` or a generous deadline.
void runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) {
            loop.quit();
        }
    });
    check.start(20);
    QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Port `number` mapped to the simulator's link, opened at `baud`.
PortResult openOn(QtSerialPort& port, const SensorSim& sim, int number, int baud) {
    const std::string variable = "TILTCAL_COM" + std::to_string(number);
    ::setenv(variable.c_str(), sim.link().c_str(), 1);
    port.setCommPort(number);
    port.setSettings(PortSettings{baud});
    const PortResult opened = port.open();
    ::unsetenv(variable.c_str());
    return opened;
}

// One run: the simulator streams kReplies replies, each byte written alone at the line's pace;
// the receiver takes them. Hex mode is on before the port is opened, as after "hex输出" with
// the port still closed. Returns what was taken and sent.
struct SimRun {
    std::vector<ReplyBytes> taken;
    std::vector<ReplyBytes> sent;
    std::string simOutput;
    bool stillOpen = false;
};

SimRun runOnce(const RateCase& c) {
    SimRun run;
    SensorSim sim(c.baud, c.readingsPerSecond);
    if (!sim.readLines([](const std::string& l) { return l.rfind("ready ", 0) == 0; })) {
        ADD_FAILURE() << "the simulator did not start:\n" << sim.output();
        return run;
    }
    QtSerialPort port;
    port.setSettings(PortSettings{c.baud});
    Receiver receiver(port);
    if (const PortResult opened = openOn(port, sim, 5, c.baud)) {
        ADD_FAILURE() << "open failed: " << failureName(opened->failure);
        return run;
    }
    EXPECT_FALSE(
        port.output(protocol::buildCommandFrame(2, protocol::SensorCommand::ContinuousOutput)));

    const auto expected = std::chrono::milliseconds(1000 * kReplies / c.readingsPerSecond);
    runUntil([&] { return receiver.taken.size() >= static_cast<std::size_t>(kReplies); },
             std::chrono::seconds(5) + 2 * expected);

    run.taken = receiver.taken;
    run.sent = sim.sentReplies();
    run.simOutput = sim.output();
    run.stillOpen = port.portOpen();
    return run;
}

class SensorSimLink : public ::testing::TestWithParam<RateCase> {};

TEST_P(SensorSimLink, ARunOfRepliesIsTakenWholeNoneLostOrSplit) {
    const SimRun run = runOnce(GetParam());
    if (::testing::Test::HasFailure()) {
        return;
    }
    ASSERT_EQ(run.sent.size(), static_cast<std::size_t>(kReplies)) << run.simOutput;
    for (const ReplyBytes& r : run.sent) {
        ASSERT_TRUE(protocol::decodeReply(r).checkOk) << run.simOutput;
    }
    EXPECT_EQ(run.taken, run.sent) << run.simOutput;
    EXPECT_TRUE(run.stillOpen);  // no read notification was taken for a hang-up
}

INSTANTIATE_TEST_SUITE_P(Rates, SensorSimLink,
                         ::testing::Values(RateCase{"B1200", 1200, 5}, RateCase{"B2400", 2400, 10},
                                           RateCase{"B4800", 4800, 25}, RateCase{"B9600", 9600, 25},
                                           RateCase{"B19200", 19200, 50},
                                           RateCase{"B38400", 38400, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SensorSimHangUp, StoppingTheSimulatorClosesThePortAndSaysSoOnce) {
    SensorSim sim(9600, 25);
    ASSERT_TRUE(sim.readLines([](const std::string& l) { return l.rfind("ready ", 0) == 0; }))
        << sim.output();
    ::setenv("TILTCAL_COM6", sim.link().c_str(), 1);
    QtSerialPort port;
    PortPanel panel;
    int changed = 0;
    SystemClock clock;
    PortControl control(port, panel, clock, [&] { ++changed; });
    control.portTextChanged(U"6");
    control.openCloseClicked();
    ASSERT_TRUE(testing::pumpUntil([&] { return !control.lookingUp(); }));
    ::unsetenv("TILTCAL_COM6");
    ASSERT_TRUE(port.portOpen()) << toUtf8(panel.label.text());
    changed = 0;  // the open itself, when it came after the click
    ASSERT_FALSE(
        port.output(protocol::buildCommandFrame(2, protocol::SensorCommand::ContinuousOutput)));

    sim.stop();

    ASSERT_TRUE(testing::pumpUntil([&] { return changed > 0; }));
    testing::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(port.portOpen());
    EXPECT_EQ(toUtf8(panel.caption), toUtf8(kCaptionOpen));
    EXPECT_EQ(panel.lamp, kLampMenuText);
    EXPECT_EQ(toUtf8(panel.label.text()), toUtf8(messages::kPortHungUp));
}

TEST(SensorSimHangUp, AfterAHangUpTheNextOpenTakesReadingsAgain) {
    QtSerialPort port;
    Receiver receiver(port);
    {
        SensorSim first(9600, 25);
        ASSERT_TRUE(
            first.readLines([](const std::string& l) { return l.rfind("ready ", 0) == 0; }));
        ASSERT_FALSE(openOn(port, first, 7, 9600));
        first.stop();  // the adapter is pulled
        runUntil([&] { return !port.portOpen(); }, std::chrono::seconds(10));
        ASSERT_FALSE(port.portOpen());
    }
    SensorSim second(9600, 25);  // plugged in again
    ASSERT_TRUE(second.readLines([](const std::string& l) { return l.rfind("ready ", 0) == 0; }));
    ASSERT_FALSE(openOn(port, second, 7, 9600));
    ASSERT_FALSE(
        port.output(protocol::buildCommandFrame(2, protocol::SensorCommand::ContinuousOutput)));

    runUntil([&] { return receiver.taken.size() >= static_cast<std::size_t>(kReplies); },
             std::chrono::seconds(10));

    EXPECT_EQ(receiver.taken, second.sentReplies()) << second.output();
    EXPECT_TRUE(port.portOpen());
}

}  // namespace
}  // namespace tiltcal::serial
