// SPDX-License-Identifier: MIT
// The real port over pseudo-terminals.
#include "serial/qt_serial_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "protocol/command_frame.h"
#include "pty.h"

namespace tiltcal::serial {
namespace {

using ::testing::ElementsAreArray;
using testing::Pty;
using testing::pumpFor;
using testing::pumpUntil;

class PortNumber {
  public:
    PortNumber(int n, const std::string& path) : name_("TILTCAL_COM" + std::to_string(n)) {
        ::setenv(name_.c_str(), path.c_str(), 1);
    }
    ~PortNumber() { ::unsetenv(name_.c_str()); }

  private:
    std::string name_;
};

class QtPort : public ::testing::Test {
  protected:
    QtPort() { port.setCommPort(7); }

    Pty pty;
    PortNumber number{7, pty.slavePath()};
    QtSerialPort port;
};

TEST_F(QtPort, OpensAndClosesAgainAndAgain) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(port.open()) << "round " << round;
        EXPECT_TRUE(port.portOpen());
        port.close();
        EXPECT_FALSE(port.portOpen());
    }
}

TEST_F(QtPort, OpensThroughASymbolicLink) {
    QTemporaryDir dir;
    const std::string link = dir.filePath("sensor").toStdString();
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), link.c_str()), 0);
    PortNumber eight(8, link);
    port.setCommPort(8);

    EXPECT_FALSE(port.open());
    EXPECT_TRUE(port.portOpen());
}

TEST(QtPortFailures, AMissingDeviceIsNoSuchPort) {
    QtSerialPort port;
    PortNumber missing(9, "/nonexistent/tiltcal-port");
    for (int n : {9, 0, -4}) {
        port.setCommPort(n);
        const PortResult failure = port.open();
        ASSERT_TRUE(failure) << "port " << n;
        EXPECT_EQ(failure->failure, PortFailure::NoSuchPort) << "port " << n;
        EXPECT_FALSE(port.portOpen());
    }
}

TEST_F(QtPort, ADeviceHeldByAnotherPortIsInUse) {
    ASSERT_FALSE(port.open());
    QtSerialPort second;
    second.setCommPort(7);

    const PortResult failure = second.open();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failure, PortFailure::InUse);
    EXPECT_FALSE(second.portOpen());
    EXPECT_TRUE(port.portOpen());

    port.close();
    EXPECT_FALSE(second.open());
}

TEST_F(QtPort, CommandFramesArriveByteExact) {
    ASSERT_FALSE(port.open());
    const protocol::CommandFrame frames[] = {
        protocol::buildCommandFrame(2, protocol::SensorCommand::SingleOutput),
        protocol::buildAddressFrame(7),
        protocol::buildParameterFrame(2, protocol::ParameterBlock{2024, 3, 7, 12, 34, 56789}),
    };
    std::vector<std::uint8_t> expected;
    for (const auto& frame : frames) {
        ASSERT_FALSE(port.output(frame));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }

    EXPECT_THAT(pty.read(expected.size()), ElementsAreArray(expected));
    EXPECT_TRUE(pty.read(1, std::chrono::milliseconds(50)).empty());
}

TEST_F(QtPort, WritingWhileClosedFailsAndSendsNothing) {
    const auto frame = protocol::buildCommandFrame(2, protocol::SensorCommand::SingleOutput);
    const PortResult failure = port.output(frame);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failure, PortFailure::NotOpen);
    EXPECT_FALSE(failure->text.empty());

    ASSERT_FALSE(port.open());
    port.close();
    EXPECT_TRUE(port.output(frame));
    EXPECT_TRUE(pty.read(1, std::chrono::milliseconds(50)).empty());
}

speed_t lineSpeed(int fd) {
    termios t{};
    ::tcgetattr(fd, &t);
    return ::cfgetospeed(&t);
}

TEST_F(QtPort, SettingsTakeEffectAtOnceOpenOrClosed) {
    port.setSettings(serial::PortSettings{2400});
    ASSERT_FALSE(port.open());
    EXPECT_EQ(lineSpeed(pty.slaveFd()), B2400);

    port.setSettings(serial::PortSettings{38400});
    EXPECT_EQ(lineSpeed(pty.slaveFd()), B38400);
    EXPECT_TRUE(port.portOpen());
    EXPECT_EQ(toUtf8(port.settings().text()), "38400,N,8,1");
}

TEST_F(QtPort, AFarEndThatGoesAwayEndsThePortOnce) {
    int reports = 0;
    PortError reported;
    port.setHangUpHandler([&](const PortError& e) {
        ++reports;
        reported = e;
    });
    ASSERT_FALSE(port.open());
    pty.write({1, 2, 3});
    ASSERT_TRUE(pumpUntil([&] { return port.inBufferCount() == 3; }));

    pty.hangUp();

    ASSERT_TRUE(pumpUntil([&] { return reports > 0; }));
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported.failure, PortFailure::HungUp);
    EXPECT_FALSE(port.portOpen());
    EXPECT_EQ(port.inBufferCount(), 0);
    EXPECT_TRUE(port.output(protocol::buildCommandFrame(2, protocol::SensorCommand::Speed1)));
}

// The device check's own look at the opened node, the line's other answers left out: a read
// error keeps the port while the node is there and ends it once the node is gone (the far end of
// a pseudo-terminal takes its node with it).
TEST_F(QtPort, TheDeviceCheckSeesTheOpenedNodeGo) {
    int hangUps = 0;
    port.setHangUpHandler([&](const PortError&) { ++hangUps; });
    port.setDeviceProbe([](DeviceCheck device) {
        device.hungUp = false;
        device.statusLost = false;
        return device;
    });
    ASSERT_FALSE(port.open());

    port.driverReports(QSerialPort::ReadError);
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(port.portOpen());
    EXPECT_EQ(hangUps, 0);

    pty.hangUp();
    port.driverReports(QSerialPort::ReadError);
    EXPECT_FALSE(port.portOpen());
    ASSERT_TRUE(pumpUntil([&] { return hangUps > 0; }));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(hangUps, 1);
}

// A lost port is closed from the event loop; when its owner has closed and opened it again
// before that, or opened it again at once, the new open stays and nothing is reported.
TEST_F(QtPort, AQueuedCloseLeavesAPortOpenedAgainMeanwhile) {
    for (const bool closedFirst : {true, false}) {
        SCOPED_TRACE(closedFirst ? "closed, then opened" : "opened again");
        int hangUps = 0;
        port.setHangUpHandler([&](const PortError&) { ++hangUps; });
        ASSERT_FALSE(port.open());
        port.setDeviceProbe([](const DeviceCheck&) { return DeviceCheck{true, false, false}; });
        port.driverReports(QSerialPort::ReadError);
        ASSERT_FALSE(port.portOpen());
        port.setDeviceProbe({});
        if (closedFirst) {
            port.close();
        }
        ASSERT_FALSE(port.open());

        pty.write({7});
        ASSERT_TRUE(pumpUntil([&] { return port.inBufferCount() == 1; }));
        pumpFor(std::chrono::milliseconds(50));
        EXPECT_TRUE(port.portOpen());
        EXPECT_EQ(hangUps, 0);
        port.close();
    }
}

// Another program reading the same device (here the test's own end of the pseudo-terminal) takes
// bytes the port was told of: that is told once per open, the port stays, and once the other
// reader stops the port receives again.
TEST_F(QtPort, AnotherReaderIsToldOnceAndOnceItStopsThePortReceivesAgain) {
    int told = 0;
    port.setReadElsewhereHandler([&](const PortError& e) {
        ++told;
        EXPECT_EQ(e.failure, PortFailure::ReadElsewhere);
    });
    ASSERT_FALSE(port.open());
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) {
            pollfd p{pty.slaveFd(), POLLIN, 0};
            std::uint8_t buffer[64];
            if (::poll(&p, 1, 5) > 0 && (p.revents & POLLIN) != 0) {
                [[maybe_unused]] const ssize_t n = ::read(pty.slaveFd(), buffer, sizeof buffer);
            }
        }
    });
    // A read that finds nothing leaves errno as it was, and QSerialPort names the error by it:
    // a resource error when it is EAGAIN, as the event loop often leaves it, and then QSerialPort
    // stops listening. The test leaves it so before each turn of the loop, and goes on for a
    // while once told, so that such a read comes too.
    int afterTold = 0;
    const bool seen = pumpUntil(
        [&] {
            pty.write({1, 2, 3, 4, 5});
            errno = EAGAIN;
            pumpFor(std::chrono::milliseconds(2));
            return told > 0 && ++afterTold >= 50;
        },
        std::chrono::seconds(20));
    stop = true;
    other.join();
    ASSERT_TRUE(seen) << "the other reader was never noticed";
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(port.portOpen());

    std::vector<std::uint8_t> taken;
    port.input(taken);
    pty.write({9, 8, 7});
    ASSERT_TRUE(pumpUntil([&] { return port.inBufferCount() >= 3; }));
    port.input(taken);
    EXPECT_THAT(taken, ElementsAreArray({9, 8, 7}));
}

}  // namespace
}  // namespace tiltcal::serial
