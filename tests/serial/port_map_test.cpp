// SPDX-License-Identifier: MIT
// Port numbers over a fake /dev + /sys tree: which device a number stands for, the numbering of
// USB adapters in the station file, and the kernel's console UART.
#include "serial/port_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/owned_child.h"
#include "../support/scratch_mount.h"
#include "pty.h"

namespace tiltcal::serial {
namespace {

using ::testing::HasSubstr;
using Status = PortLookup::Status;

constexpr int kUart16550A = 4;  // serial_core's type number of a 16550A

// Stored without the temporary root, just as the station file is expected to hold them; link()
// puts the root in front when it makes them on disk.
const QString kFtdi = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
const QString kCh340 = QStringLiteral("/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0");

// A station's devices as files and links under a temporary root, and its station file.
class FakeStation {
  public:
    // The by-id folder is there but empty, and the console folder has no active file until
    // console() writes one. Paths given to mkpath have no leading slash, so they stay below the
    // root.
    FakeStation() {
        QDir(root()).mkpath(QStringLiteral("dev/serial/by-id"));
        QDir(root()).mkpath(QStringLiteral("sys/class/tty/console"));
    }

    // Has no slash at its end; the helpers append paths that begin with one.
    QString root() const { return dir_.path(); }
    QString stationFile() const { return dir_.filePath(QStringLiteral("tiltcal.conf")); }

    void node(const QString& name) { write(QStringLiteral("/dev/") + name, {}); }
    // Board UART ttyS<index> is port index + 1, so uart(0) is port 1 and uart(4) is port 5. Type 0
    // makes a node the cases expect to be no port and to hold no number.
    void uart(int index, int type = kUart16550A) {
        const QString name = QStringLiteral("ttyS%1").arg(index);
        node(name);
        write(QStringLiteral("/sys/class/tty/%1/type").arg(name), QString::number(type) + '\n');
    }
    void console(const QString& active) { write("/sys/class/tty/console/active", active + '\n'); }
    // A USB adapter at /dev/<name>, reachable under `byId` when that is not empty.
    void adapter(const QString& name, const QString& byId, const QString& product = {}) {
        node(name);
        // The link is relative, from /dev/serial/by-id up to /dev, so it resolves inside the
        // temporary tree. An absolute /dev/ttyUSB0 would lead to the machine's own devices.
        if (!byId.isEmpty()) {
            link(byId, QStringLiteral("../../") + name);
        }
        // The product file sits on one USB device, 1-1, whatever the tty's name: a second adapter
        // given a product would overwrite the first one's text.
        if (!product.isEmpty()) {
            // As sysfs has it: the tty's device is an interface below the USB device.
            const QString usb = QStringLiteral("/sys/devices/usb1/1-1");
            write(usb + QStringLiteral("/product"), product + '\n');
            QDir(root()).mkpath(QStringLiteral("sys/devices/usb1/1-1/1-1:1.0/") + name);
            QDir(root()).mkpath(QStringLiteral("sys/class/tty/") + name);
            link(QStringLiteral("/sys/class/tty/%1/device").arg(name),
                 root() + usb + QStringLiteral("/1-1:1.0/") + name);
        }
    }
    // Takes away the node and its by-id link but leaves the sysfs entries. The link has to go
    // before the same adapter is plugged in under another name, because link() fails on a path
    // that exists.
    void unplug(const QString& name, const QString& byId) {
        QFile::remove(root() + QStringLiteral("/dev/") + name);
        if (!byId.isEmpty()) {
            QFile::remove(root() + byId);
        }
    }
    // The folder is made relative to the root: for /dev/console-uart the parent is root + /dev,
    // and cutting the root and one slash leaves dev. A failed assertion ends this helper, not the
    // test that called it.
    void link(const QString& path, const QString& target) {
        QDir(root()).mkpath(QFileInfo(root() + path).path().mid(root().size() + 1));
        ASSERT_TRUE(QFile::link(target, root() + path)) << path.toStdString();
    }
    // The local QSettings writes its change out when it is destroyed at the end of this call, so a
    // map made afterwards finds the entry on disk.
    void station(int number, const QString& device) {
        QSettings file(stationFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("ports/%1").arg(number), device);
    }
    // Goes into the station's own environment object, not into that of the process. map() hands
    // over the object as it is at that moment, so set variables before making the map.
    void variable(int number, const QString& path) {
        environment.insert(QStringLiteral("TILTCAL_COM%1").arg(number), path);
    }

    // Reads the file afresh and returns the whole ports group, so a comparison also catches
    // entries that should not have been written. Without a file the result is empty.
    std::map<int, std::string> stationEntries() const {
        std::map<int, std::string> entries;
        QSettings file(stationFile(), QSettings::IniFormat);
        file.beginGroup(QStringLiteral("ports"));
        for (const QString& key : file.childKeys()) {
            entries[key.toInt()] = file.value(key).toString().toStdString();
        }
        return entries;
    }

    // The tree's device nodes are plain files: they stand in for serial devices, a folder does
    // not.
    static bool fakeSerialNode(const QString& node) { return QFileInfo(node).isFile(); }
    // Builds a new map on each call; what two maps share is the tree and the station file. The
    // node test must be replaced because the tree's nodes are plain files, which
    // OnlySerialDevicesArePorts expects the built-in test to turn down.
    PortMap map(std::chrono::milliseconds lockWait = std::chrono::seconds(5)) const {
        PortMap m(root(), stationFile(), environment, lockWait);
        m.setSerialNodeTest(fakeSerialNode);
        return m;
    }

    // Qt stores no variables in an object made this way, so it holds just what variable() inserts,
    // not a TILTCAL_COM setting from the shell that runs the tests.
    QProcessEnvironment environment{QProcessEnvironment::InheritFromParent};

  private:
    // Makes the missing parent folders and replaces earlier content. With an empty text it still
    // creates the file, which is how node() makes a device.
    void write(const QString& path, const QString& text) {
        QDir(root()).mkpath(QFileInfo(root() + path).path().mid(root().size() + 1));
        QFile f(root() + path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(text.toUtf8());
    }

    // The tree is deleted with this member, so a station has to outlive the use of its maps.
    QTemporaryDir dir_;
};

// One lookup after one numbering. Paths are written without the temporary root, and stationAfter
// is the complete ports group, so an unexpected extra number fails the case too.
struct MapCase {
    const char* name;
    std::function<void(FakeStation&)> setUp;
    int number;
    Status status;
    const char* realPath;  // "" when nothing is found
    std::map<int, std::string> stationAfter;
};

class Numbering : public ::testing::TestWithParam<MapCase> {};

// A start-up, a click of the open button or --list-ports: number the adapters, then look up.
TEST_P(Numbering, FindsTheDeviceOfTheNumber) {
    const MapCase& c = GetParam();
    // Devices, entries and variables are all set up before map() is called, since the map receives
    // the environment at that point.
    FakeStation station;
    c.setUp(station);
    PortMap map = station.map();
    ASSERT_TRUE(map.numberAdapters());
    const PortLookup found = map.lookUp(c.number);
    EXPECT_EQ(found.status, c.status);
    // The path found must not show the temporary root: a node at root + /dev/ttyS0 is reported as
    // /dev/ttyS0.
    EXPECT_EQ(found.realPath.toStdString(), c.realPath);
    EXPECT_EQ(station.stationEntries(), c.stationAfter);
}

// Copies for comparing with std::string entries. They stand below the QStrings because objects of
// one file are initialised in the order of their definitions.
const std::string ftdi = kFtdi.toStdString();
const std::string ch340 = kCh340.toStdString();

// The order of precedence these cases fix is variable, station file entry, board UART. Adapters
// take the lowest free number from 3 on, even when no board UART holds 1 or 2.
INSTANTIATE_TEST_SUITE_P(
    PortMap, Numbering,
    ::testing::Values(
        MapCase{"VariableComesFirst",
                [](FakeStation& s) {
                    // Three devices claim port 1 and the variable wins. A variable does not count
                    // as the adapter's number: ttyUSB0 still gets 3 in the file, and the entry for
                    // 1 stays as it was.
                    s.uart(0);
                    s.node("ttyUSB0");
                    s.station(1, "/dev/ttyS0");
                    s.variable(1, "/dev/ttyUSB0");
                },
                1,
                Status::Found,
                "/dev/ttyUSB0",
                {{1, "/dev/ttyS0"}, {3, "/dev/ttyUSB0"}}},
        MapCase{"VariableThroughALinkOpensTheRealPath",
                [](FakeStation& s) {
                    s.adapter("ttyUSB0", kFtdi);
                    s.variable(2, kFtdi);
                },
                2,
                Status::Found,
                "/dev/ttyUSB0",
                {{3, ftdi}}},
        MapCase{"EmptyVariableCountsAsUnset",
                [](FakeStation& s) {
                    s.uart(0);
                    s.variable(1, "");
                },
                1,
                Status::Found,
                "/dev/ttyS0",
                {}},
        MapCase{"VariableNamingNothingIsNoPort",
                [](FakeStation& s) {
                    // A variable that names a missing device hides the board UART: ttyS0 would be
                    // port 1, yet the lookup does not fall back to it.
                    s.uart(0);
                    s.variable(1, "/dev/ttyUSB7");
                },
                1,
                Status::NoSuchPort,
                "",
                {}},
        MapCase{"StationFileEntryBeforeTheBoardUart",
                [](FakeStation& s) {
                    // ttyS1 would be port 2 by its index, but the entry goes first. ttyUSB0 has
                    // its number through that entry, so no 3 is added.
                    s.uart(1);
                    s.node("ttyUSB0");
                    s.station(2, "/dev/ttyUSB0");
                },
                2,
                Status::Found,
                "/dev/ttyUSB0",
                {{2, "/dev/ttyUSB0"}}},
        MapCase{"BoardUart", [](FakeStation& s) { s.uart(1); }, 2, Status::Found, "/dev/ttyS1", {}},
        MapCase{"PhantomTtySIsNoPort",
                [](FakeStation& s) { s.uart(2, 0); },
                3,
                Status::NoSuchPort,
                "",
                {}},
        MapCase{"TtySWithoutSysfsIsNoPort",
                [](FakeStation& s) { s.node("ttyS0"); },
                1,
                Status::NoSuchPort,
                "",
                {}},
        MapCase{"ConsoleUartIsTheSystems",
                [](FakeStation& s) {
                    // The active file can name several consoles in one line; ttyS0 is the second
                    // word here. The lookup still gives the real path, so that messages can name
                    // the device.
                    s.uart(0);
                    s.console("tty0 ttyS0");
                },
                1,
                Status::SystemConsole,
                "/dev/ttyS0",
                {}},
        MapCase{"ConsoleUartMappedByAVariableIsTheSystemsToo",
                [](FakeStation& s) {
                    s.uart(0);
                    s.console("ttyS0");
                    // The variable's own name says nothing of a console. The case passes only if
                    // the link is resolved to ttyS0 before the comparison with the active
                    // consoles.
                    s.link("/dev/console-uart", "ttyS0");
                    s.variable(4, "/dev/console-uart");
                },
                4,
                Status::SystemConsole,
                "/dev/ttyS0",
                {}},
        MapCase{"FirstSightOfAnAdapterGivesThreeUnderItsByIdName",
                [](FakeStation& s) {
                    s.uart(0);
                    s.uart(1);
                    s.adapter("ttyUSB0", kFtdi);
                },
                3,
                Status::Found,
                "/dev/ttyUSB0",
                {{3, ftdi}}},
        MapCase{"AdapterSkipsBoardUartsAndTakenNumbers",
                [](FakeStation& s) {
                    // Counting from 3: 3 belongs to ttyS2, 4 to an entry whose device does not
                    // even exist, 5 to ttyS4, so the adapter gets 6.
                    s.uart(2);  // port 3
                    s.uart(4);  // port 5
                    s.station(4, "/dev/ttyS9");
                    s.adapter("ttyACM0", kCh340);
                },
                6,
                Status::Found,
                "/dev/ttyACM0",
                {{4, "/dev/ttyS9"}, {6, ch340}}},
        MapCase{"PhantomTtySDoesNotHoldANumber",
                [](FakeStation& s) {
                    s.uart(2, 0);
                    s.adapter("ttyUSB0", kFtdi);
                },
                3,
                Status::Found,
                "/dev/ttyUSB0",
                {{3, ftdi}}},
        MapCase{"ReplugUnderAnotherTtyUsbKeepsTheNumber",
                [](FakeStation& s) {
                    // The entry holds the by-id name, which now leads to ttyUSB1, so port 4
                    // follows the adapter. The other one takes 3, the lowest free number, although
                    // its node comes first.
                    s.station(4, kFtdi);
                    s.adapter("ttyUSB0", kCh340);  // plugged in first this time
                    s.adapter("ttyUSB1", kFtdi);
                },
                4,
                Status::Found,
                "/dev/ttyUSB1",
                {{3, ch340}, {4, ftdi}}},
        MapCase{"TwoAdaptersFirstSeenTogetherGetANumberEach",
                [](FakeStation& s) {
                    // Numbers are given in the order of the node names. By-id order would turn the
                    // result round, since usb-1a86 sorts before usb-FTDI.
                    s.adapter("ttyUSB0", kFtdi);
                    s.adapter("ttyUSB1", kCh340);
                },
                4,
                Status::Found,
                "/dev/ttyUSB1",
                {{3, ftdi}, {4, ch340}}},
        MapCase{"UnpluggedAdapterKeepsItsNumberFree",
                [](FakeStation& s) {
                    // An absent adapter's entry still holds its number: port 3 finds nothing, and
                    // the new adapter gets 4 instead of taking 3 over.
                    s.station(3, kFtdi);
                    s.adapter("ttyUSB0", kCh340);
                },
                3,
                Status::NoSuchPort,
                "",
                {{3, ftdi}, {4, ch340}}},
        MapCase{"AdapterWithoutByIdNameIsKeptByItsNode",
                [](FakeStation& s) { s.node("ttyACM0"); },
                3,
                Status::Found,
                "/dev/ttyACM0",
                {{3, "/dev/ttyACM0"}}},
        MapCase{"AdapterKeptByItsNodeIsNotNumberedAgainOnceItHasAByIdName",
                [](FakeStation& s) {
                    // The entry and the by-id link are different texts for one device. Comparing
                    // the texts alone would add a second number, 4, for the same adapter.
                    s.station(3, "/dev/ttyUSB0");
                    s.adapter("ttyUSB0", kFtdi);
                },
                3,
                Status::Found,
                "/dev/ttyUSB0",
                {{3, "/dev/ttyUSB0"}}},
        MapCase{"NumberZero", [](FakeStation& s) { s.uart(0); }, 0, Status::NoSuchPort, "", {}},
        MapCase{"NegativeNumber",
                [](FakeStation& s) { s.variable(-1, "/dev/ttyS0"); },
                -1,
                Status::NoSuchPort,
                "",
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortMap, ANumberedAdapterIsNotNumberedAgain) {
    FakeStation s;
    s.adapter("ttyUSB0", kFtdi);
    // Each call makes a new map, so the number 3 can reach the later ones through the station file
    // alone.
    ASSERT_TRUE(s.map().numberAdapters());
    s.unplug("ttyUSB0", kFtdi);
    s.adapter("ttyUSB3", kFtdi);
    ASSERT_TRUE(s.map().numberAdapters());
    EXPECT_EQ(s.stationEntries(), (std::map<int, std::string>{{3, ftdi}}));
    EXPECT_EQ(s.map().lookUp(3).realPath.toStdString(), "/dev/ttyUSB3");
    EXPECT_EQ(s.map().lookUp(3).byId, kFtdi);
}

// Two consoles of one PC number at the same moment, each seeing an adapter the other does not
// know yet (plugged in between): each adapter ends up with a number of its own.
TEST(PortMap, TwoConsolesNumberingAtOnceGiveEachAdapterItsOwnNumber) {
    // Repeated because the outcome of a race depends on timing; one good round would show little.
    for (int round = 0; round < 20; ++round) {
        FakeStation one;
        FakeStation two;
        one.adapter("ttyUSB0", kFtdi);
        two.adapter("ttyUSB0", kCh340);
        // Each process has its own device tree but both write this one file, which makes the
        // adapters differ while the numbers compete: both would choose 3.
        const QString shared = one.stationFile();
        QProcess a;
        QProcess b;
        // The modifier runs in the child between fork and exec, so it has to be set before
        // start(). The process id is taken here, in the parent, and handed to the child.
        for (QProcess* p : {&a, &b}) {
            p->setChildProcessModifier(
                [parent = ::getpid()] { tiltcal::testing::dieWithParent(parent); });
        }
        a.start(QStringLiteral(TILTCAL_NUMBER_ADAPTERS), {one.root(), shared});
        b.start(QStringLiteral(TILTCAL_NUMBER_ADAPTERS), {two.root(), shared});
        // Both processes must be up before either gets its byte; otherwise the first could be done
        // before the second begins, and nothing would compete.
        ASSERT_TRUE(a.waitForStarted(30000) && b.waitForStarted(30000));
        a.write("g");
        b.write("g");
        ASSERT_TRUE(a.waitForBytesWritten(30000) && b.waitForBytesWritten(30000));  // both go now
        ASSERT_TRUE(a.waitForFinished(30000) && b.waitForFinished(30000));
        EXPECT_EQ(a.exitCode(), 0);
        EXPECT_EQ(b.exitCode(), 0);

        QSettings file(shared, QSettings::IniFormat);
        file.beginGroup(QStringLiteral("ports"));
        // Keyed by device, the reverse of the file. If one process had overwritten the other's
        // entry, a single device would be left and the size check would fail.
        std::map<std::string, std::string> entries;
        for (const QString& key : file.childKeys()) {
            entries[file.value(key).toString().toStdString()] = key.toStdString();
        }
        ASSERT_EQ(entries.size(), 2u) << "round " << round;
        EXPECT_NE(entries[ftdi], entries[ch340]);
    }
}

TEST(PortMap, NumberingWaitsForTheLockThenWritesNothingWhenItStaysHeld) {
    FakeStation s;
    s.adapter("ttyUSB0", kFtdi);
    // A short wait, since the test sits through all of it: the lock is held by this same thread
    // and cannot be released meanwhile.
    PortMap map = s.map(std::chrono::milliseconds(200));
    QLockFile other(map.lockPath());
    // A second QLockFile on the same path is refused even within one process, so this object can
    // play the other console. The 0 means try once without waiting.
    ASSERT_TRUE(other.tryLock(0));
    EXPECT_FALSE(map.numberAdapters());
    EXPECT_TRUE(s.stationEntries().empty());
    other.unlock();
    // The same map object succeeds now: a timeout leaves nothing behind that blocks a later
    // attempt.
    EXPECT_TRUE(map.numberAdapters());
    EXPECT_EQ(s.stationEntries(), (std::map<int, std::string>{{3, ftdi}}));
}

TEST(PortMap, ListShowsEveryNumberWithDeviceByIdNameAndDescription) {
    FakeStation s;
    s.uart(0);
    s.uart(1);
    // ttyS5 would be port 6; with type 0 it must not appear in the list, which the check for 串口6
    // below confirms.
    s.uart(5, 0);
    s.console("ttyS0");
    s.adapter("ttyUSB0", kFtdi, "FT232R USB UART");
    s.variable(9, "/dev/ttyUSB0");
    PortMap map = s.map();
    // Nothing has called numberAdapters() here, yet the adapter must show as port 3: making the
    // list numbers the adapters itself. The ports() check below relies on that too.
    const std::string text = portListText(map).toStdString();
    EXPECT_THAT(text, HasSubstr("串口1  /dev/ttyS0  系统控制台，不打开"));
    EXPECT_THAT(text, HasSubstr("串口2  /dev/ttyS1  板载串口  可以打开"));
    EXPECT_THAT(text, HasSubstr("串口3  /dev/ttyUSB0  " + ftdi + "  FT232R USB UART  可以打开"));
    EXPECT_THAT(text, HasSubstr("串口9  /dev/ttyUSB0"));
    EXPECT_THAT(text, HasSubstr("[TILTCAL_COM9]"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("串口6")));
    EXPECT_THAT(text, HasSubstr(s.stationFile().toStdString()));

    const auto ports = map.ports();
    // Four numbers for three devices: 1 and 2 are the board UARTs, 3 is the adapter's own number
    // and 9 the variable's, for the same adapter.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].number, 1);
    EXPECT_EQ(ports[3].number, 9);
    // The variable names the node, not the link, so the by-id name must be found from the device
    // backwards.
    EXPECT_EQ(ports[3].lookup.byId, kFtdi);
}

// What the port box's tool tip and the message label's tool tip say.
TEST(PortMap, ToolTipsNameTheDeviceTheNumbersAndTheFix) {
    FakeStation s;
    s.uart(0);
    s.console("ttyS0");
    s.adapter("ttyUSB0", kFtdi);
    PortMap map = s.map();
    // Gives the adapter port 3, which the texts below rely on.
    ASSERT_TRUE(map.numberAdapters());

    const std::string three = portNumberText(map, 3).toStdString();
    EXPECT_THAT(three, HasSubstr("串口3 = /dev/ttyUSB0（" + ftdi + "）"));
    EXPECT_THAT(three, HasSubstr("本机串口：1（系统控制台）、3。"));
    EXPECT_THAT(three, HasSubstr("tiltcal --list-ports"));
    EXPECT_THAT(portNumberText(map, 5).toStdString(), HasSubstr("串口5没有对应的设备"));

    const std::string denied =
        portFailureText(map, 3, PortError{PortFailure::AccessDenied, {}}).toStdString();
    EXPECT_THAT(denied, HasSubstr("/dev/ttyUSB0"));
    EXPECT_THAT(denied, HasSubstr("dialout"));
    EXPECT_THAT(portFailureText(map, 3, PortError{PortFailure::InUse, {}}).toStdString(),
                HasSubstr("另一个程序"));
    // The failure is the same NoSuchPort as in the last check, but port 1 is the console, so the
    // text must come from the lookup as well as from the failure.
    EXPECT_THAT(portFailureText(map, 1, PortError{PortFailure::NoSuchPort, {}}).toStdString(),
                HasSubstr("内核的控制台"));
    // The map made before the unplugging is asked again: it must see the device gone, and still
    // name the by-id entry that the file keeps for port 3.
    s.unplug("ttyUSB0", kFtdi);
    EXPECT_THAT(portFailureText(map, 3, PortError{PortFailure::NoSuchPort, {}}).toStdString(),
                HasSubstr("串口3对应 " + ftdi + "（配置文件），现在没有这个设备"));
}

// A process id that ran and has ended.
long long endedProcessId() {
    // The child leaves by _exit, so it runs none of the test program's exit handlers. It must be
    // waited for: until then it stays a zombie whose process id still counts as existing.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// With a station file of ten thousand entries, one gap among them: the first new adapter fills
// the gap, the next one comes after the last entry.
TEST(PortMap, ANewAdapterFindsTheFreeNumbersAmongTenThousandEntries) {
    FakeStation s;
    s.adapter("ttyUSB0", kFtdi);
    s.adapter("ttyUSB1", kCh340);
    {
        QFile f(s.stationFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[ports]\n");
        // Writes 3 to 10002 except 5000, which is 9999 entries; the two adapters make 10001. None
        // of the named devices exists, but each entry still holds its number. The enclosing block
        // closes the file before the map reads it.
        for (int n = 3; n < 10003; ++n) {
            if (n != 5000) {
                f.write(QStringLiteral("%1=/dev/serial/by-id/usb-gone-%1\n").arg(n).toUtf8());
            }
        }
    }
    PortMap map = s.map();
    ASSERT_TRUE(map.numberAdapters());
    EXPECT_EQ(map.lookUp(5000).realPath.toStdString(), "/dev/ttyUSB0");
    EXPECT_EQ(map.lookUp(10003).realPath.toStdString(), "/dev/ttyUSB1");
    const auto entries = s.stationEntries();
    EXPECT_EQ(entries.size(), 10001u);
    EXPECT_EQ(entries.at(5000), ftdi);
    EXPECT_EQ(entries.at(10003), ch340);
}

// A station file in a folder nothing can be written to (a read-only file system when the test
// runs as root, who may write anywhere else; a folder without write permission otherwise): the
// adapters are numbered all the same, for the session, and keep their numbers in it.
TEST(PortMap, AStationFileThatCannotBeWrittenNumbersTheAdaptersForTheSession) {
    FakeStation s;
    // Port 3 is this UART and port 4 an entry written below, so the adapters are expected at 5 and
    // 6.
    s.uart(2);  // port 3
    s.adapter("ttyUSB0", kFtdi);
    s.adapter("ttyUSB1", kCh340);
    const std::filesystem::path folder = s.root().toStdString() + "/config";
    const QString stationFile = QString::fromStdString((folder / "tiltcal.conf").string());
    std::unique_ptr<tiltcal::testing::ScratchMount> mount;
    if (tiltcal::testing::ScratchMount::possible()) {
        mount = std::make_unique<tiltcal::testing::ScratchMount>(folder, "64k");
        ASSERT_TRUE(mount->mounted());
    } else {
        std::filesystem::create_directories(folder);
    }
    // A temporary QSettings, destroyed at the end of the statement, so the entry is on disk before
    // the folder becomes read-only.
    QSettings(stationFile, QSettings::IniFormat).setValue("ports/4", "/dev/ttyS9");
    if (mount) {
        ASSERT_TRUE(mount->makeReadOnly());
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    // The exact bytes, to show at the end that the failed attempts changed nothing in the file.
    const QByteArray before = [&] {
        QFile f(stationFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    // Held outside the maps, since each call below makes a new one and the session's numbers have
    // to pass from one to the next.
    const auto session = std::make_shared<SessionNumbers>();
    const auto mapOfThisSession = [&] {
        PortMap map(s.root(), stationFile, {});
        map.setSerialNodeTest(FakeStation::fakeSerialNode);
        map.shareSessionNumbers(session);
        return map;
    };
    PortMap first = mapOfThisSession();
    // Qualified because the test fixture of the same name hides the plain name here.
    const serial::Numbering numbering = first.numberAdapters();
    EXPECT_EQ(numbering.outcome, serial::Numbering::Outcome::NotKept);
    EXPECT_THAT(numbering.why.toStdString(), HasSubstr(folder.string()));
    EXPECT_EQ(first.lookUp(5).realPath.toStdString(), "/dev/ttyUSB0");
    EXPECT_EQ(first.lookUp(5).rule.toStdString(), "本次编号");
    EXPECT_EQ(first.lookUp(6).realPath.toStdString(), "/dev/ttyUSB1");

    // Later in the session, with the adapters plugged in the other way round.
    s.unplug("ttyUSB0", kFtdi);
    s.unplug("ttyUSB1", kCh340);
    s.adapter("ttyUSB0", kCh340);
    s.adapter("ttyUSB1", kFtdi);
    PortMap later = mapOfThisSession();
    const std::string text = portListText(later).toStdString();
    EXPECT_THAT(text, HasSubstr("串口5  /dev/ttyUSB1  " + ftdi));
    EXPECT_THAT(text, HasSubstr("串口6  /dev/ttyUSB0  " + ch340));
    EXPECT_THAT(text, HasSubstr("配置文件无法写入（"));
    EXPECT_THAT(text, HasSubstr("只在本次有效"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("没有找到串口")));

    QFile f(stationFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    // Without a mount, the folder gets its write permission back; otherwise the temporary tree
    // could not be deleted by an ordinary user.
    if (!mount) {
        ::chmod(folder.c_str(), 0755);
    }
}

// Numbers given for the session only (the station file could not be written), once the file can
// be written: each stays on its adapter and goes into the file, unless the file has meanwhile
// given that number to another adapter (another console of this PC numbered it).
TEST(PortMap, ASessionsNumbersGoIntoTheFileOnceItCanBeWrittenUnlessGivenAwayMeanwhile) {
    struct Case {
        const char* name;
        bool givenAway;
        std::map<int, std::string> stationAfter;
        int ftdiNumber;
    };
    // In both cases the session first gives the FTDI adapter 3. Kept: it goes into the file as 3
    // and the newcomer gets 4, though its node sorts first. Given away: the file has 3 for the
    // newcomer, so the FTDI adapter moves to 4.
    const Case cases[] = {
        {"kept", false, {{3, ftdi}, {4, ch340}}, 3},
        {"given away", true, {{3, ch340}, {4, ftdi}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStation s;
        s.adapter("ttyUSB1", kFtdi);
        // A file where the station file's folder should be: nothing can be written there.
        const QString folder = s.root() + QStringLiteral("/config");
        // Opening creates the file, and the temporary object closes it at once. A plain file in
        // place of a folder stops root as well, so no mount is needed here.
        ASSERT_TRUE(QFile(folder).open(QIODevice::WriteOnly));
        const QString stationFile = folder + QStringLiteral("/tiltcal.conf");
        const auto session = std::make_shared<SessionNumbers>();
        const auto mapOfThisSession = [&] {
            PortMap map(s.root(), stationFile, {});
            map.setSerialNodeTest(FakeStation::fakeSerialNode);
            map.shareSessionNumbers(session);
            return map;
        };
        // The map is dropped after this line; the next lookup knows number 3 only from the shared
        // session, as no file could be written.
        ASSERT_EQ(mapOfThisSession().numberAdapters().outcome, serial::Numbering::Outcome::NotKept);
        ASSERT_EQ(mapOfThisSession().lookUp(3).realPath.toStdString(), "/dev/ttyUSB1");

        // The plain file has to go before a folder can take its name; from here on the station
        // file can be written.
        ASSERT_TRUE(QFile::remove(folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        s.adapter("ttyUSB0", kCh340);  // plugged in meanwhile: it comes first by name
        if (c.givenAway) {
            QSettings(stationFile, QSettings::IniFormat).setValue("ports/3", kCh340);
        }
        ASSERT_TRUE(mapOfThisSession().numberAdapters());
        std::map<int, std::string> entries;
        // Read directly, because stationEntries() looks at the station's default file and not at
        // the one in this folder.
        QSettings file(stationFile, QSettings::IniFormat);
        file.beginGroup(QStringLiteral("ports"));
        for (const QString& key : file.childKeys()) {
            entries[key.toInt()] = file.value(key).toString().toStdString();
        }
        EXPECT_EQ(entries, c.stationAfter);
        EXPECT_EQ(mapOfThisSession().lookUp(c.ftdiNumber).realPath.toStdString(), "/dev/ttyUSB1");
    }
}

// Only a serial device is a port: a folder, a plain file and /dev/zero are none, whatever names
// them; a pseudo-terminal is one.
TEST(PortMap, OnlySerialDevicesArePorts) {
    testing::Pty pty;
    QTemporaryDir dir;
    const QString plain = dir.filePath("plain");
    QFile(plain).open(QIODevice::WriteOnly);
    QProcessEnvironment environment;
    environment.insert("TILTCAL_COM11", "/tmp");
    environment.insert("TILTCAL_COM12", "/dev/zero");
    environment.insert("TILTCAL_COM13", plain);
    environment.insert("TILTCAL_COM14", QString::fromStdString(pty.slavePath()));
    // An empty root means the machine's real /dev, and the built-in serial test stays in place,
    // unlike in the other maps here. The station file lies in the temporary folder, so the user's
    // own is not touched.
    PortMap map(QString(), dir.filePath("tiltcal.conf"), environment);
    const std::pair<int, Status> expected[] = {{11, Status::NotSerial},
                                               {12, Status::NotSerial},
                                               {13, Status::NotSerial},
                                               {14, Status::Found}};
    for (const auto& [number, status] : expected) {
        EXPECT_EQ(map.lookUp(number).status, status) << "port " << number;
    }
    const std::string text = portListText(map).toStdString();
    EXPECT_THAT(text, HasSubstr("串口11  /tmp  不是串口设备"));
    EXPECT_THAT(text, HasSubstr("串口12  /dev/zero  不是串口设备"));
    EXPECT_THAT(text, HasSubstr("串口14  " + pty.slavePath()));
    // (Whether it can be opened depends on lock files this machine may have left for it.)
    EXPECT_THAT(text, ::testing::Not(::testing::ContainsRegex("串口14 [^\n]*不是串口设备")));
    // The pattern stops at the end of a line, so the words for an openable port in another port's
    // line do not count against 11, 12 or 13.
    EXPECT_THAT(text, ::testing::Not(::testing::ContainsRegex("串口1[123] [^\n]*可以打开")));
}

// The process id comes from a function, so it is obtained when the test runs and not when the
// cases are listed. A %1 in the expected text stands for that id.
struct LockCase {
    const char* name;
    std::function<long long()> pid;  // the process id in the lock file; 0: no lock file
    std::string says;
    const char* program = "";  // the lock file's lines after the process id
};

// This process's name as the system gives it (what a lock file without a name is told by).
std::string ownName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

class SerialLockFile : public ::testing::TestWithParam<LockCase> {};

// What --list-ports says of a port with a lock file: in use while its process runs, left
// behind (with the command that removes it) once that process has ended.
TEST_P(SerialLockFile, ListSaysWhetherThePortIsHeld) {
    const LockCase& c = GetParam();
    FakeStation s;
    s.adapter("ttyUSB0", kFtdi);
    // Called once and kept: for an ended process each call would fork another child with another
    // id.
    const long long pid = c.pid();
    if (pid != 0) {
        QDir(s.root()).mkpath("run/lock");
        QFile lock(s.root() + "/run/lock/LCK..ttyUSB0");
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        // The id is padded to ten columns and ended by a newline, the usual text form of a serial
        // lock file; the program's lines follow, if the case has them.
        lock.write(QByteArray::number(pid).rightJustified(10, ' ') + '\n' + c.program);
    }
    PortMap map = s.map();
    // For the case without a lock file there is no %1 to fill, and Qt returns the text unchanged.
    const std::string says = QString::fromStdString(c.says).arg(pid).toStdString();
    EXPECT_THAT(portListText(map).toStdString(),
                HasSubstr("串口3  /dev/ttyUSB0  " + ftdi + "  USB 串口  " + says));
    // Stale means a lock file whose process has ended: false for no file (0) and for this running
    // process, true for the child that was waited for.
    EXPECT_EQ(map.serialLock("/dev/ttyUSB0").stale, pid != 0 && pid != ::getpid());
}

// The two held cases differ in the source of the name: minicom is taken from the lock file
// although the id is this test's own, and a file with just an id falls back to the system's name
// for the process.
INSTANTIATE_TEST_SUITE_P(
    PortMap, SerialLockFile,
    ::testing::Values(LockCase{"None", [] { return 0LL; }, "可以打开"},
                      LockCase{"HeldByARunningProcessQtNamed",
                               [] { return static_cast<long long>(::getpid()); },
                               "串口被占用（进程 %1 minicom，/run/lock/LCK..ttyUSB0）",
                               "minicom\nstation7\n"},
                      LockCase{"HeldByARunningProcessNamedBySystem",
                               [] { return static_cast<long long>(::getpid()); },
                               "串口被占用（进程 %1 " + ownName() + "，/run/lock/LCK..ttyUSB0）"},
                      LockCase{"LeftByAnEndedProcess", endedProcessId,
                               "串口锁文件残留（/run/lock/LCK..ttyUSB0，进程 %1 已结束）：rm "
                               "/run/lock/LCK..ttyUSB0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiltcal::serial
