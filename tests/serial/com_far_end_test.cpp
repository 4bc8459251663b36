// SPDX-License-Identifier: MIT
// The real port on Windows against a far end the test run controls: COM1 mapped (by
// scripts/test-windows, under wine) to a pseudo-terminal held by a helper that answers the
// first byte it receives with "abc" and goes away after the second. Skipped when COM1 is not
// such a port (TILTCAL_TEST_FAR_END unset).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <cstdint>
#include <vector>

#include "messages/label_messages.h"
#include "serial/qt_serial_port.h"

namespace tiltcal::serial {
namespace {

constexpr int kDeadlineMs = 20'000;

TEST(ComFarEnd, ReadsWhatArrivesAndALostFarEndEndsThePortOnce) {
    if (qEnvironmentVariableIsEmpty("TILTCAL_TEST_FAR_END")) {
        GTEST_SKIP() << "COM1 is not mapped to a far end this test can end";
    }
    QtSerialPort port;
    int reports = 0;
    PortError reported;
    port.setHangUpHandler([&](const PortError& e) {
        ++reports;
        reported = e;
    });
    port.setCommPort(1);
    ASSERT_FALSE(port.open());
    const std::uint8_t first = '1';
    ASSERT_FALSE(port.output(&first, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return port.inBufferCount() == 3; }, kDeadlineMs));
    std::vector<std::uint8_t> in;
    port.input(in);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{'a', 'b', 'c'}));

    const std::uint8_t second = '2';
    ASSERT_FALSE(port.output(&second, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports > 0; }, kDeadlineMs));
    QTest::qWait(200);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported.failure, PortFailure::HungUp);
    EXPECT_EQ(toUtf8(reported.text), toUtf8(messages::kPortHungUp));
    EXPECT_FALSE(port.portOpen());
}

}  // namespace
}  // namespace tiltcal::serial

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
