// SPDX-License-Identifier: MIT
// A serial device's lock file as another account meets it: the open click over the real port
// says 串口锁文件残留 with the file and the command that removes it when the file's process has
// ended, and 串口被占用 while it runs. The file is root's, in the system's lock folder, and the
// click runs as another account (the test's effective user becomes nobody for it), as on a
// station where a console run as root was killed; so the test needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cstdlib>
#include <functional>
#include <string>

#include "protocol/text.h"
#include "pty.h"
#include "serial/port_control.h"
#include "serial/qt_serial_port.h"

namespace tiltcal::serial {
namespace {

using ::testing::HasSubstr;
using testing::Pty;
using testing::pumpUntil;

constexpr uid_t kNobody = 65534;

// For as long as it lives, file access and signals are checked as for nobody.
class AsNobody {
  public:
    AsNobody() : ok_(::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0) {}
    ~AsNobody() {
        [[maybe_unused]] const int user = ::seteuid(0);
        [[maybe_unused]] const int group = ::setegid(0);
    }
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

long long endedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

struct LockCase {
    const char* name;
    std::function<long long()> pid;
    const Text* message;
    const char* toolTip;  // with %1 for the lock file
};

class ForeignLockFile : public ::testing::TestWithParam<LockCase> {};

TEST_P(ForeignLockFile, TheOpenClickSaysWhetherThePortIsReallyHeld) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the lock file must be another account's";
    }
    const LockCase& c = GetParam();
    Pty pty;
    ASSERT_EQ(::chown(pty.slavePath().c_str(), kNobody, kNobody), 0);
    // As QSerialPort names it: the device's path below /dev, '/' as '_'.
    std::string name = pty.slavePath().substr(5);
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string lockPath = "/run/lock/LCK.." + name;
    {
        QFile lock(QString::fromStdString(lockPath));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(c.pid()).rightJustified(10, ' ') + '\n');
    }
    ::setenv("TILTCAL_COM7", pty.slavePath().c_str(), 1);

    PortPanel panel;
    panel.portText.assign(1, U'7');
    {
        AsNobody nobody;
        ASSERT_TRUE(nobody.ok());
        QtSerialPort port;
        SystemClock clock;
        PortControl control(port, panel, clock);
        control.openCloseClicked();
        ASSERT_TRUE(pumpUntil([&] { return !control.lookingUp(); }, std::chrono::seconds(30)));
        EXPECT_FALSE(port.portOpen());
    }
    ::unsetenv("TILTCAL_COM7");
    QFile::remove(QString::fromStdString(lockPath));

    EXPECT_EQ(toUtf8(panel.label.text()), toUtf8(*c.message));
    EXPECT_EQ(panel.caption, kCaptionOpen);  // as after any failed open
    EXPECT_THAT(
        toUtf8(panel.label.story()),
        HasSubstr(
            QString::fromUtf8(c.toolTip).arg(QString::fromStdString(lockPath)).toStdString()));
}

INSTANTIATE_TEST_SUITE_P(
    QtPort, ForeignLockFile,
    ::testing::Values(LockCase{"LeftByAnEndedProcess", endedProcessId, &messages::kPortLockStale,
                               "删除它：sudo rm %1"},
                      LockCase{"HeldByARunningProcess",
                               [] { return static_cast<long long>(::getpid()); },
                               &messages::kPortInUse, "，锁文件 %1）：关掉它"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiltcal::serial
