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
#include <functional>
#include <map>
#include <string>

namespace tiltcal::serial {
namespace {

using ::testing::HasSubstr;
using Status = PortLookup::Status;

constexpr int kUart16550A = 4;  // serial_core's type number of a 16550A

const QString kFtdi = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
const QString kCh340 = QStringLiteral("/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0");

// A station's devices as files and links under a temporary root, and its station file.
class FakeStation {
  public:
    FakeStation() {
        QDir(root()).mkpath(QStringLiteral("dev/serial/by-id"));
        QDir(root()).mkpath(QStringLiteral("sys/class/tty/console"));
    }

    QString root() const { return dir_.path(); }
    QString stationFile() const { return dir_.filePath(QStringLiteral("tiltcal.conf")); }

    void node(const QString& name) { write(QStringLiteral("/dev/") + name, {}); }
    void uart(int index, int type = kUart16550A) {
        const QString name = QStringLiteral("ttyS%1").arg(index);
        node(name);
        write(QStringLiteral("/sys/class/tty/%1/type").arg(name), QString::number(type) + '\n');
    }
    void console(const QString& active) { write("/sys/class/tty/console/active", active + '\n'); }
    // A USB adapter at /dev/<name>, reachable under `byId` when that is not empty.
    void adapter(const QString& name, const QString& byId, const QString& product = {}) {
        node(name);
        if (!byId.isEmpty()) {
            link(byId, QStringLiteral("../../") + name);
        }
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
    void unplug(const QString& name, const QString& byId) {
        QFile::remove(root() + QStringLiteral("/dev/") + name);
        if (!byId.isEmpty()) {
            QFile::remove(root() + byId);
        }
    }
    void link(const QString& path, const QString& target) {
        QDir(root()).mkpath(QFileInfo(root() + path).path().mid(root().size() + 1));
        ASSERT_TRUE(QFile::link(target, root() + path)) << path.toStdString();
    }
    void station(int number, const QString& device) {
        QSettings file(stationFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("ports/%1").arg(number), device);
    }
    void variable(int number, const QString& path) {
        environment.insert(QStringLiteral("TILTCAL_COM%1").arg(number), path);
    }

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
    PortMap map(std::chrono::milliseconds lockWait = std::chrono::seconds(5)) const {
        PortMap m(root(), stationFile(), environment, lockWait);
        m.setSerialNodeTest(fakeSerialNode);
        return m;
    }

    QProcessEnvironment environment{QProcessEnvironment::InheritFromParent};

  private:
    void write(const QString& path, const QString& text) {
        QDir(root()).mkpath(QFileInfo(root() + path).path().mid(root().size() + 1));
        QFile f(root() + path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(text.toUtf8());
    }

    QTemporaryDir dir_;
};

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
    FakeStation station;
    c.setUp(station);
    PortMap map = station.map();
    ASSERT_TRUE(map.numberAdapters());
    const PortLookup found = map.lookUp(c.number);
    EXPECT_EQ(found.status, c.status);
    EXPECT_EQ(found.realPath.toStdString(), c.realPath);
    EXPECT_EQ(station.stationEntries(), c.stationAfter);
}

const std::string ftdi = kFtdi.toStdString();
const std::string ch340 = kCh340.toStdString();

INSTANTIATE_TEST_SUITE_P(
    PortMap, Numbering,
    ::testing::Values(
        MapCase{"VariableComesFirst",
                [](FakeStation& s) {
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
                    s.uart(0);
                    s.variable(1, "/dev/ttyUSB7");
                },
                1,
                Status::NoSuchPort,
                "",
                {}},
        MapCase{"StationFileEntryBeforeTheBoardUart",
                [](FakeStation& s) {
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
                    s.station(4, kFtdi);
                    s.adapter("ttyUSB0", kCh340);  // plugged in first this time
                    s.adapter("ttyUSB1", kFtdi);
                },
                4,
                Status::Found,
                "/dev/ttyUSB1",
                {{3, ch340}, {4, ftdi}}},
        MapCase{"UnpluggedAdapterKeepsItsNumberFree",
                [](FakeStation& s) {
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
    for (int round = 0; round < 20; ++round) {
        FakeStation one;
        FakeStation two;
        one.adapter("ttyUSB0", kFtdi);
        two.adapter("ttyUSB0", kCh340);
        const QString shared = one.stationFile();
        QProcess a;
        QProcess b;
        a.start(QStringLiteral(TILTCAL_NUMBER_ADAPTERS), {one.root(), shared});
        b.start(QStringLiteral(TILTCAL_NUMBER_ADAPTERS), {two.root(), shared});
        ASSERT_TRUE(a.waitForStarted(30000) && b.waitForStarted(30000));
        a.write("g");
        b.write("g");
        ASSERT_TRUE(a.waitForBytesWritten(30000) && b.waitForBytesWritten(30000));  // both go now
        ASSERT_TRUE(a.waitForFinished(30000) && b.waitForFinished(30000));
        EXPECT_EQ(a.exitCode(), 0);
        EXPECT_EQ(b.exitCode(), 0);

        QSettings file(shared, QSettings::IniFormat);
        file.beginGroup(QStringLiteral("ports"));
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
    PortMap map = s.map(std::chrono::milliseconds(200));
    QLockFile other(map.lockPath());
    ASSERT_TRUE(other.tryLock(0));
    EXPECT_FALSE(map.numberAdapters());
    EXPECT_TRUE(s.stationEntries().empty());
    other.unlock();
    EXPECT_TRUE(map.numberAdapters());
    EXPECT_EQ(s.stationEntries(), (std::map<int, std::string>{{3, ftdi}}));
}

TEST(PortMap, ListShowsEveryNumberWithDeviceByIdNameAndDescription) {
    FakeStation s;
    s.uart(0);
    s.uart(1);
    s.uart(5, 0);
    s.console("ttyS0");
    s.adapter("ttyUSB0", kFtdi, "FT232R USB UART");
    s.variable(9, "/dev/ttyUSB0");
    PortMap map = s.map();
    const std::string text = portListText(map).toStdString();
    EXPECT_THAT(text, HasSubstr("串口1  /dev/ttyS0  系统控制台，不打开"));
    EXPECT_THAT(text, HasSubstr("串口2  /dev/ttyS1  板载串口  可以打开"));
    EXPECT_THAT(text, HasSubstr("串口3  /dev/ttyUSB0  " + ftdi + "  FT232R USB UART  可以打开"));
    EXPECT_THAT(text, HasSubstr("串口9  /dev/ttyUSB0"));
    EXPECT_THAT(text, HasSubstr("[TILTCAL_COM9]"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("串口6")));
    EXPECT_THAT(text, HasSubstr(s.stationFile().toStdString()));

    const auto ports = map.ports();
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].number, 1);
    EXPECT_EQ(ports[3].number, 9);
    EXPECT_EQ(ports[3].lookup.byId, kFtdi);
}

// What the port box's tool tip and the message label's tool tip say.
TEST(PortMap, ToolTipsNameTheDeviceTheNumbersAndTheFix) {
    FakeStation s;
    s.uart(0);
    s.console("ttyS0");
    s.adapter("ttyUSB0", kFtdi);
    PortMap map = s.map();
    ASSERT_TRUE(map.numberAdapters());

    const std::string three = portNumberText(map, 3).toStdString();
    EXPECT_THAT(three, HasSubstr("串口3 = /dev/ttyUSB0（" + ftdi + "）"));
    EXPECT_THAT(three, HasSubstr("本机串口：1（系统控制台）、3。"));
    EXPECT_THAT(three, HasSubstr("tiltcal --list-ports"));
    EXPECT_THAT(portNumberText(map, 5).toStdString(), HasSubstr("串口5没有对应的设备"));

    const std::string denied =
        portFailureText(map, 3, PortError{kPortAccessDenied, {}}).toStdString();
    EXPECT_THAT(denied, HasSubstr("/dev/ttyUSB0"));
    EXPECT_THAT(denied, HasSubstr("dialout"));
    EXPECT_THAT(portFailureText(map, 3, PortError{kPortInUse, {}}).toStdString(),
                HasSubstr("另一个程序"));
    EXPECT_THAT(portFailureText(map, 1, PortError{kNoSuchPort, {}}).toStdString(),
                HasSubstr("内核的控制台"));
    s.unplug("ttyUSB0", kFtdi);
    EXPECT_THAT(portFailureText(map, 3, PortError{kNoSuchPort, {}}).toStdString(),
                HasSubstr("串口3对应 " + ftdi + "（配置文件），现在没有这个设备"));
}

}  // namespace
}  // namespace tiltcal::serial
