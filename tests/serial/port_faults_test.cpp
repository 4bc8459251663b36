// SPDX-License-Identifier: MIT
// Which faults a port's driver reports end the port: only those the device confirms. A failed
// read on a device that stays is another program reading it: told once, the port kept. The
// in-memory port and the real one over a pseudo-terminal run the same table; the real one is
// handed the driver's error and the device's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pty.h"
#include "serial/fakes.h"
#include "serial/qt_serial_port.h"

namespace tiltcal::serial {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using Bytes = std::vector<std::uint8_t>;

struct FaultCase {
    const char* name;
    PortFault fault;
    DeviceCheck device;
    bool ends;
    bool readElsewhere;  // told as another program reading the device
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// One port under test and its far end.
class FaultLine {
  public:
    virtual ~FaultLine() = default;
    virtual SerialPort& port() = 0;
    virtual void farEndSends(const Bytes& bytes) = 0;
    /// The driver reports `fault` and the device, asked, answers `device`.
    virtual void deliver(PortFault fault, const DeviceCheck& device) = 0;
    bool waitForCount(int n) {
        return pumpUntil([&] { return port().inBufferCount() >= n; }) &&
               port().inBufferCount() == n;
    }
};

class InMemory final : public FaultLine {
  public:
    SerialPort& port() override { return port_; }
    void farEndSends(const Bytes& bytes) override { port_.pushInput(bytes); }
    void deliver(PortFault fault, const DeviceCheck& device) override {
        port_.deliverFault(fault, device);
    }

  private:
    FakeSerialPort port_;
};

class OverPty final : public FaultLine {
  public:
    OverPty() { ::setenv("TILTCAL_COM1", pty_.slavePath().c_str(), 1); }
    ~OverPty() override { ::unsetenv("TILTCAL_COM1"); }
    SerialPort& port() override { return port_; }
    void farEndSends(const Bytes& bytes) override { pty_.write(bytes); }
    void deliver(PortFault fault, const DeviceCheck& device) override {
        port_.setDeviceProbe([device](const DeviceCheck&) { return device; });
        switch (fault) {
            case PortFault::ReadFailed:
                port_.driverReports(QSerialPort::ReadError);
                break;
            case PortFault::ResourceError:
                port_.driverReports(QSerialPort::ResourceError);
                break;
            case PortFault::Other:
                port_.driverReports(QSerialPort::WriteError);
                break;
        }
    }

  private:
    testing::Pty pty_;
    QtSerialPort port_;
};

enum class Port { InMemory, Real };

class PortFaults : public ::testing::TestWithParam<std::tuple<Port, FaultCase>> {
  protected:
    std::unique_ptr<FaultLine> line = std::get<0>(GetParam()) == Port::InMemory
                                          ? std::unique_ptr<FaultLine>(new InMemory)
                                          : std::unique_ptr<FaultLine>(new OverPty);
    const FaultCase& fault = std::get<1>(GetParam());
};

TEST_P(PortFaults, EndThePortOnlyWhenTheDeviceConfirmsIt) {
    SerialPort& port = line->port();
    int hangUps = 0;
    int toldElsewhere = 0;
    port.setHangUpHandler([&](const PortError& e) {
        ++hangUps;
        EXPECT_EQ(e.failure, PortFailure::HungUp);
    });
    port.setReadElsewhereHandler([&](const PortError& e) {
        ++toldElsewhere;
        EXPECT_EQ(e.failure, PortFailure::ReadElsewhere);
        EXPECT_EQ(e.text, messages::kPortReadElsewhere);
    });
    ASSERT_FALSE(port.open());
    line->farEndSends({1, 2, 3});
    ASSERT_TRUE(line->waitForCount(3));

    line->deliver(fault.fault, fault.device);
    line->deliver(fault.fault, fault.device);  // the driver says it again

    EXPECT_EQ(port.portOpen(), !fault.ends);
    if (fault.ends) {
        ASSERT_TRUE(pumpUntil([&] { return hangUps > 0; }));
    }
    pumpFor(std::chrono::milliseconds(50));  // nothing more is reported
    EXPECT_EQ(hangUps, fault.ends ? 1 : 0);
    EXPECT_EQ(toldElsewhere, fault.readElsewhere ? 1 : 0);
    // An ended port counts nothing at once; a kept one still has its bytes and receives more.
    if (fault.ends) {
        EXPECT_EQ(port.inBufferCount(), 0);
    } else {
        line->farEndSends({4});
        EXPECT_TRUE(line->waitForCount(4));
    }
}

const FaultCase kFaults[] = {
    // A read notification for bytes another program took reads nothing: no hang-up.
    {"EmptyReadHealthyDevice", PortFault::ReadFailed, {}, false, true},
    {"EmptyReadStatusFails", PortFault::ReadFailed, {false, true, false}, true, false},
    {"EmptyReadPollHangUp", PortFault::ReadFailed, {true, false, false}, true, false},
    {"EmptyReadNodeGone", PortFault::ReadFailed, {false, false, true}, true, false},
    // A USB adapter pulled: the node is gone and the status request fails.
    {"ResourceErrorAdapterPulled", PortFault::ResourceError, {true, true, true}, true, false},
    {"ResourceErrorNodeGone", PortFault::ResourceError, {false, false, true}, true, false},
    // The same empty read, when errno was EAGAIN, is a resource error to QSerialPort, which
    // then stops reading the device: the kept port must listen again.
    {"ResourceErrorHealthyDevice", PortFault::ResourceError, {}, false, true},
    {"OtherFaultNeverEnds", PortFault::Other, {true, true, true}, false, false},
};

INSTANTIATE_TEST_SUITE_P(
    Faults, PortFaults,
    ::testing::Combine(::testing::Values(Port::InMemory, Port::Real), ::testing::ValuesIn(kFaults)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Port::InMemory ? "InMemory_" : "Real_") +
               std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace tiltcal::serial
