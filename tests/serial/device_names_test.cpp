// SPDX-License-Identifier: MIT
// One device under two names (a link and its target, two links) is one device: the second port
// to open it finds it in use, and its failure leaves the first one's hold as it was.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "pty.h"
#include "serial/qt_serial_port.h"

namespace tiltcal::serial {
namespace {

using testing::Pty;
using testing::pumpUntil;

bool exclusive(int fd) {
    int on = 0;
    return ::ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}

struct NamesCase {
    const char* name;
    const char* first;  // "target", "link" or "other link"
    const char* second;
};

class OneDeviceTwoNames : public ::testing::TestWithParam<NamesCase> {
  protected:
    void SetUp() override {
        ASSERT_EQ(::symlink(pty.slavePath().c_str(), path("link").c_str()), 0);
        ASSERT_EQ(::symlink(path("link").c_str(), path("other link").c_str()), 0);
    }
    void TearDown() override {
        ::unsetenv("TILTCAL_COM7");
        ::unsetenv("TILTCAL_COM8");
    }
    std::string path(const std::string& which) {
        return which == "target" ? pty.slavePath()
                                 : dir.filePath(QString::fromStdString(which)).toStdString();
    }

    Pty pty;
    QTemporaryDir dir;
};

TEST_P(OneDeviceTwoNames, SecondPortFindsItInUseAndLeavesTheFirstAsItWas) {
    ::setenv("TILTCAL_COM7", path(GetParam().first).c_str(), 1);
    ::setenv("TILTCAL_COM8", path(GetParam().second).c_str(), 1);
    QtSerialPort first;
    QtSerialPort second;
    first.setCommPort(7);
    second.setCommPort(8);
    ASSERT_FALSE(first.open());
    ASSERT_TRUE(exclusive(pty.slaveFd()));

    const PortResult failure = second.open();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failure, PortFailure::InUse);
    second.close();

    // The first port still holds the line alone, and still receives.
    EXPECT_TRUE(exclusive(pty.slaveFd()));
    EXPECT_TRUE(first.portOpen());
    pty.write({0x5A, 0xA5});
    EXPECT_TRUE(pumpUntil([&] { return first.inBufferCount() == 2; }));

    first.close();
    EXPECT_FALSE(second.open()) << "free again once the first port closed";
}

INSTANTIATE_TEST_SUITE_P(RealPath, OneDeviceTwoNames,
                         ::testing::Values(NamesCase{"LinkThenTarget", "link", "target"},
                                           NamesCase{"TargetThenLink", "target", "link"},
                                           NamesCase{"TwoLinks", "other link", "link"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiltcal::serial
