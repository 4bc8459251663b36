// SPDX-License-Identifier: MIT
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
// When the station file cannot be written (a read-only folder or file, a full disk), adapters
// are numbered all the same, in memory, by the same rule: the numbers hold for this session
// (SessionNumbers) and --list-ports says that they cannot be kept, and why.
//
// The station file is read once per map (and once more under the lock by a numbering, which
// writes it once): a station file of thousands of entries costs one pass, not one pass per entry.
//
// A path that is no serial device (a folder, a file, /dev/zero) is no port. A serial device's
// lock file (LCK..<name> in /var/lock or wherever Qt keeps it) left behind by a process that no
// longer runs is named as such, with the command that removes it; nothing here removes it.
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
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
        NotSerial,      // the path names something that is no serial device (/tmp, /dev/zero)
    };
    Status status = Status::NoSuchPort;
    QString mapped;    // the path as the rule gave it (variable, station file, /dev/ttyS<k>)
    QString realPath;  // the device node after every link ("/dev/ttyUSB0"); empty when absent
    QString byId;      // its /dev/serial/by-id/ name, when it has one
    QString rule;      // where the mapping came from, in words: "TILTCAL_COM1", "配置文件", ...

    bool found() const { return status == Status::Found; }
};

/// A serial device's lock file (UUCP style, as QSerialPort and other serial programs keep it).
struct SerialLock {
    QString path;            // "/run/lock/LCK..ttyUSB0"; empty when the device has none
    long long pid = 0;       // the process named in it; 0 when it names none
    bool stale = false;      // that process no longer runs (or the file names none)
    bool ownedByMe = false;  // this account owns the file (and so may remove it)
    QString program;         // the holder's name: the file's second line (Qt writes it), else
                             // what the system says of that process; empty when unknown

    bool exists() const { return !path.isEmpty(); }
};

/// One port number the station has, as --list-ports shows it.
struct PortEntry {
    int number = 0;
    PortLookup lookup;
    QString description;      // "板载串口 16550A", the adapter's product name, ...
    bool accessible = false;  // this user may read and write the node
    SerialLock lock;          // the device's lock file, when it has one
};

/// Adapter numbers given in this session that the station file could not keep. Shared by every
/// map of one process (systemPortMap), so that a number stays on its adapter until the end.
class SessionNumbers {
  public:
    std::map<int, QString> numbers() const;
    void keep(const std::map<int, QString>& numbers);
    /// The station file now holds these: they are no longer only this session's.
    void written(const std::map<int, QString>& numbers);

  private:
    mutable std::mutex mutex_;
    std::map<int, QString> numbers_;
};

/// What a numbering did.
struct Numbering {
    enum class Outcome {
        Kept,      // every present adapter has a number the station file holds
        NotKept,   // the station file could not be written: new numbers hold for this session
        LockHeld,  // another console held the lock all the wait: new adapters have no number yet
    };
    Outcome outcome = Outcome::Kept;
    QString why;  // NotKept: why the file cannot keep them; LockHeld: the lock file

    explicit operator bool() const { return outcome == Outcome::Kept; }
};

class PortMap {
  public:
    /// `root`: prefix of every device and sysfs path ("" for the system). `stationFile`: the
    /// settings file holding group "ports". `environment`: where TILTCAL_COM<n> is looked up.
    /// `lockWait`: how long numbering waits for another console's lock on the station file.
    PortMap(QString root, QString stationFile, QProcessEnvironment environment,
            std::chrono::milliseconds lockWait = std::chrono::seconds(5));

    /// Whether a device node (a path inside the tree, links followed) is a serial device. The
    /// system's test: a character device that a tty driver of /proc/tty/drivers serves (no
    /// pseudo-terminal master, no /dev/tty or /dev/console). A fake tree's nodes are plain files:
    /// its tests give a test of their own.
    using SerialNodeTest = std::function<bool(const QString& node)>;
    void setSerialNodeTest(SerialNodeTest test) { isSerialNode_ = std::move(test); }
    /// Numbers this session keeps in memory; a map has its own unless it is given one to share.
    void shareSessionNumbers(std::shared_ptr<SessionNumbers> session) {
        session_ = std::move(session);
    }

    /// Gives every present USB adapter without a number its number and writes them to the
    /// station file once, under the file's lock, after reading it again (another console of this
    /// PC may be numbering at the same moment). When the file cannot be written the numbers are
    /// kept for this session. While another console holds the lock, waits up to the map's wait,
    /// or until `stop` becomes true.
    Numbering numberAdapters(const std::atomic<bool>* stop = nullptr);

    /// Port number n by the rules above, as the station file read at the map's first use (or at
    /// its last numbering).
    PortLookup lookUp(int number) const;

    /// The lock file of the device at `realPath`, when there is one.
    SerialLock serialLock(const QString& realPath) const;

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
    void probeOpen(PortEntry& e) const;  // whether this user may open it now, and its lock file
    std::map<int, QString> readStationFile() const;
    const std::map<int, QString>& stationEntries() const;  // read at the first call
    const std::set<int>& boardUarts() const;               // ttyS indices with a UART behind
    const std::set<QString>& byIdNames() const;            // the names in /dev/serial/by-id
    QString whyNotWritable() const;

    QString root_;
    QString stationFile_;
    QProcessEnvironment environment_;
    std::chrono::milliseconds lockWait_;
    SerialNodeTest isSerialNode_;
    std::shared_ptr<SessionNumbers> session_ = std::make_shared<SessionNumbers>();
    mutable std::optional<std::map<int, QString>> station_;
    mutable std::optional<std::set<int>> boardUarts_;
    mutable std::optional<std::set<QString>> byIdNames_;
};

/// The system's serial-device test of PortMap::SerialNodeTest.
bool isSerialDeviceNode(const QString& node);

/// The map of this system: root "", the program's settings file, the process's environment, the
/// process's session numbers.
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
/// The same; a wait for another console's numbering lock ends early once `stop` is true.
PortResult resolvePort(int number, QString& path, const std::atomic<bool>* stop);

}  // namespace tiltcal::serial
