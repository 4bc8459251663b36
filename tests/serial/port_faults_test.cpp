// Which faults a port's driver reports end the port: only those the device confirms. The
// in-memory port runs the same rule as the real one.
#include <gtest/gtest.h>

#include <string>

#include "serial/fakes.h"

namespace tiltcal::serial {
namespace {

struct FaultCase {
    const char* name;
    PortFault fault;
    DeviceCheck device;
    bool ends;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class PortFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PortFaults, EndThePortOnlyWhenTheDeviceConfirmsIt) {
    FakeSerialPort port;
    int reports = 0;
    port.setHangUpHandler([&](const PortError& e) {
        ++reports;
        EXPECT_EQ(e.number, kPortHungUp);
    });
    ASSERT_FALSE(port.open());
    port.pushInput({1, 2, 3});

    port.deliverFault(GetParam().fault, GetParam().device);
    port.deliverFault(GetParam().fault, GetParam().device);  // the driver says it again

    EXPECT_EQ(port.portOpen(), !GetParam().ends);
    EXPECT_EQ(reports, GetParam().ends ? 1 : 0);
    // An ended port counts nothing at once; a kept one still has its bytes.
    EXPECT_EQ(port.inBufferCount(), GetParam().ends ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PortFaults,
    ::testing::Values(
        // A read notification for bytes already taken reads nothing: no hang-up.
        FaultCase{"EmptyReadHealthyDevice", PortFault::ReadFailed, {}, false},
        FaultCase{"EmptyReadStatusFails", PortFault::ReadFailed, {false, true, false}, true},
        FaultCase{"EmptyReadPollHangUp", PortFault::ReadFailed, {true, false, false}, true},
        FaultCase{"EmptyReadNodeGone", PortFault::ReadFailed, {false, false, true}, true},
        // A USB adapter pulled: the node is gone and the status request fails.
        FaultCase{"ResourceErrorAdapterPulled", PortFault::ResourceError, {true, true, true}, true},
        // A stale errno makes an empty read look like a resource error.
        FaultCase{"ResourceErrorHealthyDevice", PortFault::ResourceError, {}, false},
        FaultCase{"OtherFaultNeverEnds", PortFault::Other, {true, true, true}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiltcal::serial
