// SPDX-License-Identifier: MIT
// What every SerialPort does, checked on the in-memory port and on the real port over a
// pseudo-terminal alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/command_frame.h"
#include "pty.h"
#include "serial/fakes.h"
#include "serial/qt_serial_port.h"

namespace tiltcal::serial {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::pumpFor;
using testing::pumpUntil;
using Bytes = std::vector<std::uint8_t>;

// The line as the tests see it, with the in-memory port at one end. Writes and pushed bytes take
// effect at once, so nothing here has to wait and settle() is empty.
struct FakeLine {
    FakeSerialPort port;

    void farEndSends(const Bytes& bytes) { port.pushInput(bytes); }
    Bytes farEndReceived(std::size_t) {
        Bytes all;
        for (const auto& w : port.writes()) {
            all.insert(all.end(), w.begin(), w.end());
        }
        return all;
    }
    bool nothingArrived() { return port.writes().empty(); }
    bool waitForCount(int n) { return port.inBufferCount() == n; }
    void cut() { port.hangUp(); }
    void settle() {}
};

// The same operations over a pseudo-terminal. The environment variable points port 1 at the slave
// side and is set before a test can open the port. Members are destroyed in reverse order, so the
// port goes before the terminal it was opened on.
struct PtyLine {
    PtyLine() { ::setenv("TILTCAL_COM1", pty.slavePath().c_str(), 1); }
    ~PtyLine() { ::unsetenv("TILTCAL_COM1"); }

    testing::Pty pty;
    QtSerialPort port;

    void farEndSends(const Bytes& bytes) { pty.write(bytes); }
    Bytes farEndReceived(std::size_t n) { return pty.read(n); }
    // Absence can only be shown by waiting: no byte within 100 ms counts as nothing sent.
    bool nothingArrived() { return pty.read(1, std::chrono::milliseconds(100)).empty(); }
    bool waitForCount(int n) {
        // Pumping stops at n or more, so a surplus byte fails the equality at once instead of
        // running into the timeout.
        return pumpUntil([&] { return port.inBufferCount() >= n; }) && port.inBufferCount() == n;
    }
    void cut() { pty.hangUp(); }
    void settle() { pumpFor(std::chrono::milliseconds(100)); }
};

// Each test below runs once per line type. The port is reached through a SerialPort reference, so
// the tests can use only what the interface offers; line must stay declared before it, as the
// reference is bound to its member.
template <typename Line>
class PortContract : public ::testing::Test {
  protected:
    Line line;
    SerialPort& port = line.port;
};

using Lines = ::testing::Types<FakeLine, PtyLine>;
TYPED_TEST_SUITE(PortContract, Lines);

TYPED_TEST(PortContract, StartsClosedOnPortOneAt9600) {
    EXPECT_FALSE(this->port.portOpen());
    EXPECT_EQ(this->port.commPort(), 1);
    EXPECT_EQ(toUtf8(this->port.settings().text()), "9600,N,8,1");
    EXPECT_EQ(this->port.inBufferCount(), 0);
}

// A PortResult is empty on success, which is why ASSERT_FALSE around open() or output() means that
// the call worked.
TYPED_TEST(PortContract, OpensClosesAndOpensAgain) {
    ASSERT_FALSE(this->port.open());
    EXPECT_TRUE(this->port.portOpen());
    this->port.close();
    EXPECT_FALSE(this->port.portOpen());
    this->port.close();  // closing a closed port does nothing
    ASSERT_FALSE(this->port.open());
    EXPECT_TRUE(this->port.portOpen());
}

TYPED_TEST(PortContract, OpeningAnOpenPortFailsAndLeavesItOpen) {
    ASSERT_FALSE(this->port.open());
    const PortResult failure = this->port.open();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failure, PortFailure::InUse);
    EXPECT_TRUE(this->port.portOpen());
}

// setCommPort takes the 0 without complaint; the failure shows only when the port is opened.
TYPED_TEST(PortContract, PortZeroDoesNotExist) {
    this->port.setCommPort(0);
    const PortResult failure = this->port.open();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failure, PortFailure::NoSuchPort);
    EXPECT_FALSE(this->port.portOpen());
}

// A rate set while closed survives the open, and one set while open neither closes the port nor
// waits for the next open.
TYPED_TEST(PortContract, SettingsStickOpenOrClosed) {
    this->port.setSettings(serial::PortSettings{1200});
    ASSERT_FALSE(this->port.open());
    EXPECT_EQ(toUtf8(this->port.settings().text()), "1200,N,8,1");
    this->port.setSettings(serial::PortSettings{19200});
    EXPECT_TRUE(this->port.portOpen());
    EXPECT_EQ(toUtf8(this->port.settings().text()), "19200,N,8,1");
}

TYPED_TEST(PortContract, WritesReachTheFarEndWholeAndInOrder) {
    ASSERT_FALSE(this->port.open());
    const auto a = protocol::buildCommandFrame(2, protocol::SensorCommand::ContinuousOutput);
    const auto b = protocol::buildAddressFrame(9);
    ASSERT_FALSE(this->port.output(a));
    ASSERT_FALSE(this->port.output(b));
    // The far end sees a stream of bytes without frame borders, so the two frames are compared as
    // one joined sequence.
    Bytes expected = a.toVector();
    expected.insert(expected.end(), b.begin(), b.end());

    EXPECT_THAT(this->line.farEndReceived(expected.size()), ElementsAreArray(expected));
}

TYPED_TEST(PortContract, AWriteWhileClosedFailsAndSendsNothing) {
    const PortResult failure =
        this->port.output(protocol::buildCommandFrame(2, protocol::SensorCommand::Speed3));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failure, PortFailure::NotOpen);
    EXPECT_TRUE(this->line.nothingArrived());
}

// The count adds up over separate arrivals, 3 and then 5, until input() takes everything. input()
// replaces what the vector held: the eight nines give way to five bytes, and the second call
// leaves it empty.
TYPED_TEST(PortContract, WaitingBytesAreCountedAndTakenAllInArrivalOrder) {
    ASSERT_FALSE(this->port.open());
    this->line.farEndSends({0xAA, 0x55, 0x00});
    ASSERT_TRUE(this->line.waitForCount(3));
    this->line.farEndSends({0xFF, 0x01});
    ASSERT_TRUE(this->line.waitForCount(5));

    std::vector<std::uint8_t> taken{9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(this->port.input(taken), 5u);
    EXPECT_THAT(taken, ElementsAre(0xAA, 0x55, 0x00, 0xFF, 0x01));
    EXPECT_EQ(this->port.inBufferCount(), 0);
    EXPECT_EQ(this->port.input(taken), 0u);
    EXPECT_TRUE(taken.empty());
}

// The three bytes are known to be waiting before the close, so the zero comes from closing and not
// from a slow line.
TYPED_TEST(PortContract, AClosedPortCountsAndGivesNothing) {
    ASSERT_FALSE(this->port.open());
    this->line.farEndSends({1, 2, 3});
    ASSERT_TRUE(this->line.waitForCount(3));
    this->port.close();

    std::vector<std::uint8_t> taken;
    EXPECT_EQ(this->port.inBufferCount(), 0);
    EXPECT_EQ(this->port.input(taken), 0u);
}

TYPED_TEST(PortContract, WhatArrivesWhileClosedIsNotReceived) {
    ASSERT_FALSE(this->port.open());
    this->port.close();
    this->line.farEndSends({1, 2, 3});
    // Gives the bytes time to arrive while the port is still closed; otherwise they could come in
    // after the reopen and be received rightly.
    this->line.settle();
    ASSERT_FALSE(this->port.open());
    this->line.farEndSends({4});

    // Leftovers from the closed time would make the count 4 instead of 1 and fail here.
    ASSERT_TRUE(this->line.waitForCount(1));
    std::vector<std::uint8_t> taken;
    this->port.input(taken);
    EXPECT_THAT(taken, ElementsAre(4));
}

// Only the fact of an announcement is checked, not how many there are, since three bytes may be
// announced in one go or in several.
TYPED_TEST(PortContract, ArrivingBytesAreAnnouncedWhileOpen) {
    int arrivals = 0;
    this->port.setArrivalHandler([&] { ++arrivals; });
    this->line.farEndSends({1});  // closed: not received, not announced
    this->line.settle();
    EXPECT_EQ(arrivals, 0);
    ASSERT_FALSE(this->port.open());

    this->line.farEndSends({0xAA, 0xAA, 0x0C});

    ASSERT_TRUE(pumpUntil([&] { return arrivals > 0; }));
    EXPECT_EQ(this->port.inBufferCount(), 3);
}

TYPED_TEST(PortContract, ALostLineClosesThePortAndIsReportedOnce) {
    int reports = 0;
    this->port.setHangUpHandler([&](const PortError& e) {
        ++reports;
        EXPECT_EQ(e.failure, PortFailure::HungUp);
    });
    ASSERT_FALSE(this->port.open());
    this->line.farEndSends({1, 2, 3});
    ASSERT_TRUE(this->line.waitForCount(3));

    this->line.cut();

    ASSERT_TRUE(pumpUntil([&] { return reports > 0; }));
    // Leaves time for a second report to turn up before the count is checked.
    this->line.settle();
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(this->port.portOpen());
    EXPECT_EQ(this->port.inBufferCount(), 0);  // what waited went with the line
}

}  // namespace
}  // namespace tiltcal::serial
