#pragma once
// Port numbers on Linux and other POSIX systems: which device port number n stands for, and the
// numbering of USB adapters that keeps a number on one adapter across re-plugs and reboots.
//
// Port n is, by the first rule that applies:
//   1. the path in $TILTCAL_COM<n>, when set and not empty;
//   2. the device the station file maps to n (settings file, group "ports", key n);
//   3. /dev/ttyS<n-1>, when a UART really is behind that node (sysfs "type" not 0);
// and a USB serial adapter or USB CDC device (ttyUSB*, ttyACM*) gets, the first time it is seen,
// the lowest number from 3 up that is neither a board UART nor in the station file, written
// there under its /dev/serial/by-id/ name. Numbers the variables name are not counted as taken:
// a variable lasts one session, the station file for good.
//
// A UART that is the kernel's console (/sys/class/tty/console/active) is the system's: listed,
// never opened. The device is resolved to its real path before it is opened, so that one device
// under two names is one device for the lock file and exclusive mode.
//
// Everything is read through a root folder ("" for the system itself, a fake /dev + /sys tree in
// the tests); links inside the tree are followed within it. On Windows port n is COMn and none
// of this applies.

#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <vector>

#include "protocol/text.h"
#include "serial/serial_port.h"

namespace tiltcal::serial {

/// What the lookup of one port number found.
struct PortLookup {
    enum class Status {
        Found,          // `realPath` is the device to open
        NoSuchPort,     // nothing for this number, or the device it names is not there
        SystemConsole,  // the kernel's console UART: not opened
    };
    Status status = Status::NoSuchPort;
    QString mapped;    // the path as the rule gave it (variable, station file, /dev/ttyS<k>)
    QString realPath;  // the device node after every link ("/dev/ttyUSB0"); empty when absent
    QString byId;      // its /dev/serial/by-id/ name, when it has one
    QString rule;      // where the mapping came from, in words: "TILTCAL_COM1", "配置文件", ...

    bool found() const { return status == Status::Found; }
};

/// One port number the station has, as --list-ports shows it.
struct PortEntry {
    int number = 0;
    PortLookup lookup;
    QString description;      // "板载串口 16550A", the adapter's product name, ...
    bool accessible = false;  // this user may read and write the node
};

class PortMap {
  public:
    /// `root`: prefix of every device and sysfs path ("" for the system). `stationFile`: the
    /// settings file holding group "ports". `environment`: where TILTCAL_COM<n> is looked up.
    /// `lockWait`: how long numbering waits for another console's lock on the station file.
    PortMap(QString root, QString stationFile, QProcessEnvironment environment,
            std::chrono::milliseconds lockWait = std::chrono::seconds(5));

    /// Gives every present USB adapter without a number its number and writes them to the
    /// station file, under the file's lock, after reading it again (another console of this PC
    /// may be numbering at the same moment). Returns false when the lock stayed held or the file
    /// could not be written: the new adapters then have no number until a later numbering.
    bool numberAdapters();

    /// Port number n by the rules above, as the station file reads now.
    PortLookup lookUp(int number) const;

    /// Every number that stands for something: variables, station file, board UARTs, adapters
    /// numbered so far; ascending.
    std::vector<PortEntry> ports() const;

    /// The path of the lock file that numbering takes.
    QString lockPath() const;
    const QString& stationFile() const { return stationFile_; }

  private:
    QString inTree(const QString& path) const;    // the system path `path` inside the tree
    QString fromTree(const QString& path) const;  // back to a system path
    QString realPathOf(const QString& path) const;
    bool isBoardUart(int index) const;  // /dev/ttyS<index> has a UART behind it
    bool isConsole(const QString& realPath) const;
    QString byIdOf(const QString& realPath) const;
    QString describe(const PortLookup& lookup) const;
    std::vector<std::pair<int, QString>> stationEntries() const;

    QString root_;
    QString stationFile_;
    QProcessEnvironment environment_;
    std::chrono::milliseconds lockWait_;
};

/// The map of this system: root "", the program's settings file, the process's environment.
PortMap systemPortMap();

/// The text of --list-ports. On Windows the COM ports present (systemComPorts()).
QString portListText(PortMap& map);

/// A COM port of Windows as --list-ports shows it: port number n is COMn there.
struct ComPort {
    int number = 0;        // n of COMn
    QString description;   // the driver's name for it, e.g. "USB Serial Port"
    QString manufacturer;  // e.g. "FTDI"; empty when the driver names none
};

/// The COM ports Windows has, by number. None is opened: an open can block on a port held
/// elsewhere and sets the lines of a device that is not the sensor.
std::vector<ComPort> systemComPorts();

/// The text of --list-ports on Windows.
QString comPortListText(const std::vector<ComPort>& ports);

/// For the port box's tool tip: the device number n stands for (real path, by-id name, where
/// the mapping comes from), the numbers present, and where to see them all.
QString portNumberText(const PortMap& map, int number);

/// For the message label's tool tip after a failure of port n: the device and the fix.
QString portFailureText(const PortMap& map, int number, const PortError& failure);

/// Port number n, after numbering the adapters: the error to report when there is nothing to
/// open, else the real path in `path`. COMn on Windows.
PortResult resolvePort(int number, QString& path);

}  // namespace tiltcal::serial
