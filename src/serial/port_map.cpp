/*
 * Maps port numbers to serial device paths and words the messages shown when a number leads
 * nowhere or cannot be opened. numberAdapters gives newly plugged adapters a number under a lock
 * file and stores it in the station file, or in the shared SessionNumbers when the file cannot
 * keep it. lookUp then reads those sources, so an adapter that has no number yet is found only if
 * numbering ran first. A PortMap caches what it has read, while the session numbers outlive single
 * maps. The listing and message functions are built on lookUp, ports and serialLock; on Windows
 * the number is simply put after "COM".
 */
#include "serial/port_map.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSettings>
#include <QTextStream>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "messages/label_messages.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"

#ifndef Q_OS_WIN
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#endif
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h>
#endif

namespace tiltcal::serial {

namespace {

// Fresh numbers start here. By the rule in lookUp, 1 and 2 stand for ttyS0 and ttyS1, so they are
// left alone even where those UARTs are absent.
constexpr int kFirstAdapterNumber = 3;
// How often a numbering looks at another console's lock again while it waits.
constexpr std::chrono::milliseconds kLockPoll{20};

// In this group of the station file each key is a port number and its value a device path.
const QString kGroup = QStringLiteral("ports");
// TILTCAL_COM7=/dev/ttyUSB0 in the environment gives number 7 to that device, ahead of every other
// source.
const QString kVariablePrefix = QStringLiteral("TILTCAL_COM");
// udev names these links after the device's own identity, so they stay the same when ttyUSB0 comes
// back as ttyUSB1.
const QString kByIdFolder = QStringLiteral("/dev/serial/by-id");

const Text& kTextNoSuchPort = messages::kNoSuchPort;
const Text& kTextSystemConsole = messages::kPortSystemConsole;

// Reads the whole file and trims it, which suits one-value sysfs files. A file that cannot be
// opened gives the same empty string as an empty one, so callers treat both as "no value".
QString readLine(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.readAll()).trimmed();
}

// "ttyS12" -> 12, for the names matching `prefix` followed by digits only; -1 otherwise.
int indexAfter(const QString& name, const QString& prefix) {
    if (!name.startsWith(prefix) || name.size() == prefix.size()) {
        return -1;
    }
    bool ok = false;
    // The rest must parse as a whole: "ttySAC0" with prefix "ttyS" leaves "AC0" and gives -1, as
    // does a number too large for int.
    const int index = name.mid(prefix.size()).toInt(&ok);
    return ok && index >= 0 ? index : -1;
}

// The kernel's names for USB serial converters and for CDC ACM devices. Only these get automatic
// numbers; a ttyS port gets its number from its index.
bool isAdapterName(const QString& name) {
    return indexAfter(name, QStringLiteral("ttyUSB")) >= 0 ||
           indexAfter(name, QStringLiteral("ttyACM")) >= 0;
}

// Where serial programs keep a device's lock file, QSerialPort among them: the first that holds
// one is the one that counts.
const char* const kLockFolders[] = {
    "/var/lock",       "/run/lock", "/etc/locks", "/var/spool/locks",
    "/var/spool/uucp", "/tmp",      "/var/tmp",   "/var/lock/lockdev",
};

}  // namespace

// Decides by device number, not by name: the node must be a character device, and on Linux its
// major and minor must also fall in a range that a tty driver has registered. Other Unix systems
// stop at the character device test.
bool isSerialDeviceNode(const QString& node) {
#ifdef Q_OS_WIN
    (void)node;
    return true;
#else
    struct stat st {};
    // stat follows links, so a link is judged by the device it leads to, and a dangling one is
    // refused.
    if (::stat(QFile::encodeName(node).constData(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
#ifdef Q_OS_LINUX
    // "name  /dev/path  major  minors  type", one line a tty driver.
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly)) {
        return true;  // no list to ask: a character device it is
    }
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node.
    const unsigned long majorOf = major(st.st_rdev);
    const unsigned long minorOf = minor(st.st_rdev);
    for (const QByteArray& line : drivers.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // Fields are counted from the end of the line, so extra words at the front do not shift
        // them. The empty piece after the last newline has too few fields and is skipped.
        const auto n = f.size();
        if (n < 5) {
            continue;
        }
        // /dev/tty, /dev/console, /dev/ptmx and the pseudo-terminal masters are no lines.
        const QByteArray& type = f[n - 1];
        if (type.startsWith("system") || type == "pty:master") {
            continue;
        }
        bool ok = false;
        // A failed conversion yields 0, which could equal a real major, so ok is checked as well.
        if (f[n - 3].toULong(&ok) != majorOf || !ok) {
            continue;
        }
        // The minors are a range such as "64-95" or a single number, which then serves as both
        // ends. ttyS1 is 4:65, so a line with major 4 and minors 64-95 accepts it.
        const QList<QByteArray> range = f[n - 2].split('-');
        const unsigned long low = range[0].toULong();
        const unsigned long high = range.size() > 1 ? range[1].toULong() : low;
        if (minorOf >= low && minorOf <= high) {
            return true;
        }
    }
    // Character devices no tty driver claims, such as /dev/null, end here.
    return false;
#else
    return true;
#endif
#endif
}

// Returns a copy made under the mutex, so a caller can walk it while another map sharing this
// object changes the numbers.
std::map<int, QString> SessionNumbers::numbers() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return numbers_;
}

// Merges: a number already held moves to the new device, and numbers not mentioned stay.
void SessionNumbers::keep(const std::map<int, QString>& numbers) {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [number, device] : numbers) {
        numbers_[number] = device;
    }
}

// Forgets numbers the station file now holds, leaving the file as their one source. Numbers not
// held here are ignored.
void SessionNumbers::written(const std::map<int, QString>& numbers) {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& entry : numbers) {
        numbers_.erase(entry.first);
    }
}

// An empty root means the real file system. A given root is made canonical because fromTree
// compares it with canonical paths; a root reached through a link would otherwise never match.
PortMap::PortMap(QString root, QString stationFile, QProcessEnvironment environment,
                 std::chrono::milliseconds lockWait)
    : root_(root.isEmpty() ? QString() : QFileInfo(root).canonicalFilePath()),
      stationFile_(std::move(stationFile)),
      environment_(std::move(environment)),
      lockWait_(lockWait),
      isSerialNode_(isSerialDeviceNode) {}

QString PortMap::inTree(const QString& path) const {
    return root_ + path;
}

// The inverse of inTree: with root /tmp/t, "/tmp/t/dev/ttyS0" becomes "/dev/ttyS0". The added
// slash keeps "/tmp/t2/dev" from matching, and a path outside the root gives an empty string.
QString PortMap::fromTree(const QString& path) const {
    if (root_.isEmpty()) {
        return path;
    }
    return path.startsWith(root_ + QLatin1Char('/')) ? path.mid(root_.size()) : QString();
}

// Listed on first use and kept for the life of the map, so a link that appears later is not seen
// by this map. QDir::System is needed because the links lead to device nodes, not to regular
// files.
const std::set<QString>& PortMap::byIdNames() const {
    if (!byIdNames_) {
        const QStringList names =
            QDir(inTree(kByIdFolder)).entryList(QDir::Files | QDir::System, QDir::Name);
        byIdNames_.emplace(names.begin(), names.end());
    }
    return *byIdNames_;
}

// Follows all links and gives the device's path as seen inside the tree. Empty means the device is
// absent, the link dangles or it leads out of the tree; callers take an empty result as "not
// present".
QString PortMap::realPathOf(const QString& path) const {
    if (path.isEmpty()) {
        return {};
    }
    // An adapter of the station file that is not plugged in costs no system call: the by-id
    // names are listed once per map.
    if (const QString folder = kByIdFolder + QLatin1Char('/');
        path.startsWith(folder) && path.indexOf(QLatin1Char('/'), folder.size()) < 0 &&
        byIdNames().count(path.mid(folder.size())) == 0) {
        return {};
    }
    const QString canonical = QFileInfo(inTree(path)).canonicalFilePath();
    return canonical.isEmpty() ? QString() : fromTree(canonical);
}

// Takes the kernel's index, which is one below the port number: number 1 is asked about as index
// 0.
bool PortMap::isBoardUart(int index) const {
    return boardUarts().count(index) != 0;
}

const std::set<int>& PortMap::boardUarts() const {
    if (boardUarts_) {
        return *boardUarts_;
    }
    // Set before the scan, so a machine without any UART is also remembered as scanned.
    boardUarts_.emplace();
    const QDir dev(inTree(QStringLiteral("/dev")));
    for (const QString& name :
         dev.entryList({QStringLiteral("ttyS*")}, QDir::System | QDir::Files)) {
        const int index = indexAfter(name, QStringLiteral("ttyS"));
        if (index < 0) {
            continue;
        }
        // serial_core's "type" is the UART it found there; 0 (PORT_UNKNOWN) when there is none.
        bool ok = false;
        // A missing or unreadable type file reads as an empty string, fails to convert and leaves
        // the port out.
        const int type =
            readLine(inTree(QStringLiteral("/sys/class/tty/%1/type").arg(name))).toInt(&ok);
        if (ok && type != 0) {
            boardUarts_->insert(index);
        }
    }
    return *boardUarts_;
}

// The kernel lists its active consoles in one line of bare names, such as "tty0 ttyS0", so the
// path loses its "/dev/" before the comparison.
bool PortMap::isConsole(const QString& realPath) const {
    if (!realPath.startsWith(QLatin1String("/dev/"))) {
        return false;
    }
    const QString name = realPath.mid(5);
    // Split into words so that whole names are compared: ttyS1 must not match an active ttyS10.
    const QStringList active = readLine(inTree(QStringLiteral("/sys/class/tty/console/active")))
                                   .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return active.contains(name);
}

// Finds the by-id link that leads to a device by resolving each link in turn. When several lead to
// the same device the first in name order wins, which keeps the choice the same from run to run.
// Empty when there is none.
QString PortMap::byIdOf(const QString& realPath) const {
    if (realPath.isEmpty()) {
        return {};
    }
    const QDir dir(inTree(kByIdFolder));
    const QStringList names = dir.entryList(QDir::Files | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString link = kByIdFolder + QLatin1Char('/') + name;
        if (realPathOf(link) == realPath) {
            return link;
        }
    }
    return {};
}

// Entries whose key is not a positive number or whose device is blank are dropped without a
// message. If two keys mean the same number, such as "3" and "03", the one read first stays.
std::map<int, QString> PortMap::readStationFile() const {
    std::map<int, QString> entries;
    if (stationFile_.isEmpty()) {
        return entries;
    }
    QSettings file(stationFile_, QSettings::IniFormat);
    file.beginGroup(kGroup);
    for (const QString& key : file.childKeys()) {
        bool ok = false;
        const int number = key.toInt(&ok);
        const QString device = file.value(key).toString().trimmed();
        if (ok && number > 0 && !device.isEmpty()) {
            entries.emplace(number, device);
        }
    }
    return entries;
}

// Read once, then reused until numberAdapters replaces it with what it reads under the lock.
const std::map<int, QString>& PortMap::stationEntries() const {
    if (!station_) {
        station_ = readStationFile();
    }
    return *station_;
}

// Called after a write has failed, to find the likeliest reason. The checks go from the folder to
// the file, and a full disk is named only when none of them explains the failure.
QString PortMap::whyNotWritable() const {
    const QFileInfo file(stationFile_);
    const QString folder = QDir::toNativeSeparators(file.absolutePath());
#ifndef Q_OS_WIN
    const QByteArray folderName = QFile::encodeName(file.absolutePath());
    if (!QFileInfo::exists(file.absolutePath())) {
        return QStringLiteral("无法建立文件夹 %1").arg(folder);
    }
    if (::access(folderName.constData(), W_OK) != 0) {
        // errno still belongs to the access call above; another system call in between could
        // overwrite it.
        return errno == EROFS ? QStringLiteral("文件夹 %1 所在的文件系统只读").arg(folder)
                              : QStringLiteral("本用户不能在文件夹 %1 中建文件").arg(folder);
    }
    if (file.exists() && ::access(QFile::encodeName(stationFile_).constData(), W_OK) != 0) {
        return QStringLiteral("文件 %1 只读").arg(QDir::toNativeSeparators(stationFile_));
    }
#endif
    // On Windows this is the only check made before the disk is blamed.
    if (!QFileInfo(file.absolutePath()).isWritable()) {
        return QStringLiteral("本用户不能在文件夹 %1 中建文件").arg(folder);
    }
    return QStringLiteral("写入 %1 失败（磁盘已满？）").arg(QDir::toNativeSeparators(stationFile_));
}

// Gives every adapter present that has no number yet the lowest free one. Reading, choosing,
// writing and reading back all happen under one lock, so two consoles cannot give the same number
// to different adapters. Running it again changes nothing for adapters already numbered. A set
// stop flag ends the wait for the lock early.
Numbering PortMap::numberAdapters(const std::atomic<bool>* stop) {
    // The adapters present, each by the name it is kept under.
    std::vector<std::pair<QString, QString>> adapters;  // (kept name, real path)
    const QDir dev(inTree(QStringLiteral("/dev")));
    for (const QString& name : dev.entryList(QDir::System | QDir::Files, QDir::Name)) {
        if (!isAdapterName(name)) {
            continue;
        }
        const QString realPath = realPathOf(QStringLiteral("/dev/") + name);
        if (realPath.isEmpty() || !isSerialNode_(inTree(realPath))) {
            continue;
        }
        // The by-id link is preferred because the number then follows the adapter itself. Without
        // one the number is tied to the node name, which can pass to another adapter after
        // replugging.
        const QString byId = byIdOf(realPath);
        adapters.emplace_back(byId.isEmpty() ? realPath : byId, realPath);
    }
    // With nothing to number or nowhere to write, return before a folder or lock file is created.
    if (adapters.empty() || stationFile_.isEmpty()) {
        return {};
    }

    // The lock file needs the folder too. The result is not checked here: without the folder the
    // lock attempt below fails with an error other than LockFailedError, and the numbers go to the
    // session.
    QDir().mkpath(QFileInfo(stationFile_).absolutePath());
    QLockFile lock(lockPath());
    bool locked = false;
    const auto until = std::chrono::steady_clock::now() + lockWait_;
    for (;;) {
        // A zero timeout makes each attempt return at once, so the stop flag is looked at between
        // attempts. The lock is released when this object goes out of scope, at any return below.
        if (lock.tryLock(0)) {
            locked = true;
            break;
        }
        if (lock.error() != QLockFile::LockFailedError) {
            break;  // the folder takes no lock file, so it takes no station file either
        }
        // Checked after an attempt, so even a wait of zero tries the lock once.
        if ((stop != nullptr && stop->load()) || std::chrono::steady_clock::now() >= until) {
            return {Numbering::Outcome::LockHeld, QDir::toNativeSeparators(lockPath())};
        }
        std::this_thread::sleep_for(kLockPoll);
    }
    // Read again under the lock: what another console numbered meanwhile counts.
    if (locked) {
        station_ = readStationFile();
    }
    const std::map<int, QString> entries = stationEntries();
    std::set<int> taken;
    std::set<QString> known;  // kept names and real paths already numbered
    for (const auto& [number, device] : entries) {
        // The number stays reserved even if its adapter is unplugged, so the adapter finds it
        // again on return.
        taken.insert(number);
        known.insert(device);
        // Both forms are needed: if the file has 5=/dev/ttyUSB0 and the adapter's kept name is its
        // by-id link, only the real path shows that it already has a number.
        if (const QString real = realPathOf(device); !real.isEmpty()) {
            known.insert(real);
        }
    }
    // Numbers this session gave while the file could not keep them stay on their adapters,
    // unless the file has given the number away meanwhile.
    std::map<QString, int> sessionNumber;
    for (const auto& [number, device] : session_->numbers()) {
        // The file wins on both counts: a number it uses, or a device it lists, is not taken from
        // the session.
        if (taken.count(number) == 0 && known.count(device) == 0) {
            taken.insert(number);
            sessionNumber[device] = number;
        }
    }
    std::map<int, QString> added;
    int next = kFirstAdapterNumber;  // the numbers below it are all taken by now
    for (const auto& [kept, realPath] : adapters) {
        if (known.count(kept) != 0 || known.count(realPath) != 0) {
            continue;
        }
        int number = 0;
        if (const auto it = sessionNumber.find(kept); it != sessionNumber.end()) {
            number = it->second;
        } else {
            // A number whose UART exists is skipped, since an adapter stored there would hide the
            // onboard port in lookUp. With 3 taken and ttyS3 present, next goes from 3 to 4, is
            // refused because index 3 is a UART, and ends at 5.
            while (taken.count(next) != 0 || isBoardUart(next - 1)) {
                ++next;
            }
            number = next;
        }
        // Marking the number as taken is what moves next on for the following adapter. Marking the
        // name as known keeps a second /dev name for the same device from getting a number of its
        // own.
        taken.insert(number);
        known.insert(kept);
        added[number] = kept;
    }
    if (added.empty()) {
        return {};
    }
    if (locked) {
        {
            // The inner block destroys this object before the file is read back. Only the new keys
            // are set, so the entries already in the file are not rewritten from the copy held
            // here.
            QSettings file(stationFile_, QSettings::IniFormat);
            file.beginGroup(kGroup);
            for (const auto& [number, kept] : added) {
                file.setValue(QString::number(number), kept);
            }
            file.endGroup();
            file.sync();
        }
        // Read back: a full disk can leave a file that Qt reported as written.
        std::map<int, QString> readBack = readStationFile();
        // Every new number must come back with the same device; one missing or different entry
        // counts the whole write as failed.
        bool whole = true;
        for (const auto& entry : added) {
            const auto it = readBack.find(entry.first);
            whole = whole && it != readBack.end() && it->second == entry.second;
        }
        if (whole) {
            // The file has the numbers now, so the session drops them and this map takes over the
            // fresh contents for later lookups.
            session_->written(added);
            station_ = std::move(readBack);
            return {};
        }
        // What the file lost on the way is this session's now, with the new numbers.
        std::map<int, QString> lost = added;
        // insert does not replace, so the new numbers stay as they are. Later maps will read the
        // damaged file, and without this they would no longer find the adapters it used to list.
        for (const auto& entry : entries) {
            if (readBack.count(entry.first) == 0) {
                lost.insert(entry);
            }
        }
        session_->keep(lost);
        return {Numbering::Outcome::NotKept, whyNotWritable()};
    }
    // No lock file could be made, so no write is tried; the numbers live only as long as the
    // shared session object.
    session_->keep(added);
    return {Numbering::Outcome::NotKept, whyNotWritable()};
}

// The first source that names a device decides: environment, station file, session, then the
// onboard UART. There is no falling back when that device is absent. If 1 is assigned to an
// unplugged adapter, ttyS0 is not used instead; mapped and rule are filled and realPath stays
// empty, which lets the messages say what is missing.
PortLookup PortMap::lookUp(int number) const {
    PortLookup found;
    if (number <= 0) {
        return found;
    }
    const QString variable = kVariablePrefix + QString::number(number);
    // A variable set to an empty string counts as not set, and the other sources are asked.
    if (const QString named = environment_.value(variable); !named.isEmpty()) {
        found.mapped = named;
        found.rule = variable;
    } else {
        if (const auto it = stationEntries().find(number); it != stationEntries().end()) {
            found.mapped = it->second;
            found.rule = QStringLiteral("配置文件");
        } else {
            const std::map<int, QString> session = session_->numbers();
            if (const auto kept = session.find(number); kept != session.end()) {
                found.mapped = kept->second;
                found.rule = QStringLiteral("本次编号");
            }
        }
        // Number n stands for ttyS(n-1), so 1 gives /dev/ttyS0, but only if a UART was found
        // there.
        if (found.mapped.isEmpty() && isBoardUart(number - 1)) {
            found.mapped = QStringLiteral("/dev/ttyS%1").arg(number - 1);
            found.rule = QStringLiteral("板载串口");
        }
    }
    found.realPath = realPathOf(found.mapped);
    if (found.realPath.isEmpty()) {
        return found;
    }
    // A mapping that is itself a by-id link is used as it stands; any other needs the search
    // through the folder.
    found.byId = found.mapped.startsWith(kByIdFolder + QLatin1Char('/')) ? found.mapped
                                                                         : byIdOf(found.realPath);
    if (!isSerialNode_(inTree(found.realPath))) {
        found.status = PortLookup::Status::NotSerial;
    } else {
        found.status = isConsole(found.realPath) ? PortLookup::Status::SystemConsole
                                                 : PortLookup::Status::Found;
    }
    return found;
}

// Looks for the lock file other serial programs leave for this device and returns the first one
// found. It only reads; nothing is locked or removed here.
SerialLock PortMap::serialLock(const QString& realPath) const {
    SerialLock lock;
#ifndef Q_OS_WIN
    if (!realPath.startsWith(QLatin1String("/dev/"))) {
        return lock;
    }
    // "/dev/pts/3" is locked as "LCK..pts_3".
    const QString name = QStringLiteral("LCK..") + realPath.mid(5).replace(QLatin1Char('/'), '_');
    for (const char* folder : kLockFolders) {
        const QString path = inTree(QLatin1String(folder)) + QLatin1Char('/') + name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link with the lock's name is passed over and
        // only a regular file counts.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // /var/lock is often a link to /run/lock, so the path is resolved to show where the file
        // really is. If it resolves to nothing inside the tree, the folder as listed is used.
        const QString canonical = fromTree(QFileInfo(path).canonicalFilePath());
        lock.path =
            canonical.isEmpty() ? QLatin1String(folder) + QLatin1Char('/') + name : canonical;
        // Chooses between "rm" and "sudo rm" in the command shown to the user.
        lock.ownedByMe = st.st_uid == ::geteuid();
        // The process id as text on the first line (Qt's and the UUCP form alike); a file in
        // another form names no process we can ask about, and counts as held.
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            bool ok = false;
            // The UUCP form pads the number with blanks, so "      1234" is trimmed to 1234. The
            // limit of 64 keeps a file without a newline from being read whole.
            const long long pid = f.readLine(64).trimmed().toLongLong(&ok);
            if (ok && pid > 0) {
                lock.pid = pid;
                // Signal 0 delivers nothing and only tests for the process. Only ESRCH proves it
                // gone; EPERM means it runs under another user, so the lock is still held.
                lock.stale = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
            }
        }
        return lock;
    }
#else
    (void)realPath;
#endif
    return lock;
}

// A short text for the listing, empty when nothing is known. The console is answered first, since
// it may also be a ttyS port and that text would hide the reason it stays closed.
QString PortMap::describe(const PortLookup& lookup) const {
    if (lookup.status == PortLookup::Status::SystemConsole) {
        return QStringLiteral("系统控制台，不打开");
    }
    if (!lookup.realPath.startsWith(QLatin1String("/dev/"))) {
        return {};
    }
    const QString name = lookup.realPath.mid(5);
    if (indexAfter(name, QStringLiteral("ttyS")) >= 0) {
        return QStringLiteral("板载串口");
    }
    // The USB device's product name, a few levels above the tty's device in sysfs.
    QString at =
        QFileInfo(inTree(QStringLiteral("/sys/class/tty/%1/device").arg(name))).canonicalFilePath();
    // Climbs until a folder has a product file. For ttyUSB0 the start may be
    // ".../1-2/1-2:1.0/ttyUSB0"; the interface 1-2:1.0 above it has none, and the USB device 1-2,
    // reached at level 2, does.
    for (int level = 0; level < 4 && !at.isEmpty(); ++level) {
        const QString product = readLine(at + QStringLiteral("/product"));
        if (!product.isEmpty()) {
            const QString maker = readLine(at + QStringLiteral("/manufacturer"));
            return maker.isEmpty() ? product : maker + QLatin1Char(' ') + product;
        }
        at = QFileInfo(at).path();
    }
    if (isAdapterName(name)) {
        return QStringLiteral("USB 串口");
    }
    return {};
}

// Collects every number any source knows and passes each through lookUp, so the list follows the
// same precedence as opening. The set removes duplicates and gives ascending order.
std::vector<PortEntry> PortMap::ports() const {
    std::set<int> numbers;
    for (const QString& key : environment_.keys()) {
        // The prefix followed by 0 or by something that is not a number names no port.
        if (const int n = indexAfter(key, kVariablePrefix); n > 0) {
            numbers.insert(n);
        }
    }
    for (const auto& entry : stationEntries()) {
        numbers.insert(entry.first);
    }
    for (const auto& entry : session_->numbers()) {
        numbers.insert(entry.first);
    }
    for (const int index : boardUarts()) {
        numbers.insert(index + 1);
    }
    std::vector<PortEntry> entries;
    for (const int n : numbers) {
        PortEntry e;
        e.number = n;
        e.lookup = lookUp(n);
        if (e.lookup.mapped.isEmpty()) {
            continue;  // a variable set to nothing
        }
        // Kept in the list so that the wrong mapping can be seen, but not examined further:
        // description, access and lock only matter for a serial line.
        if (e.lookup.status == PortLookup::Status::NotSerial) {
            entries.push_back(std::move(e));
            continue;
        }
        e.description = describe(e.lookup);
#ifndef Q_OS_WIN
        if (!e.lookup.realPath.isEmpty()) {
            const QByteArray node = QFile::encodeName(inTree(e.lookup.realPath));
            // Checks permission without opening the device, since opening a serial port can change
            // its modem lines.
            e.accessible = ::access(node.constData(), R_OK | W_OK) == 0;
            e.lock = serialLock(e.lookup.realPath);
        }
#endif
        entries.push_back(std::move(e));
    }
    return entries;
}

// Derived from the station file's path, so consoles sharing that file also share the lock.
QString PortMap::lockPath() const {
    return stationFile_ + QStringLiteral(".ports.lock");
}

// Each call builds a map with empty caches, so adapters plugged in since the last call are
// noticed. The static session object is shared by all these maps; without it, numbers the file
// could not keep would be lost between calls.
PortMap systemPortMap() {
    static const auto session = std::make_shared<SessionNumbers>();
    PortMap map(QString(), settings::programSettingsPath(),
                QProcessEnvironment::systemEnvironment());
    map.shareSessionNumbers(session);
    return map;
}

namespace {

// Only text for the user to copy; the program does not run it.
QString removeCommand(const SerialLock& lock) {
    return (lock.ownedByMe ? QStringLiteral("rm ") : QStringLiteral("sudo rm ")) + lock.path;
}

#ifndef Q_OS_WIN
// What --list-ports says after the device: whether this user can open it now (Windows lists its
// COM ports without opening them).
QString openability(const PortEntry& e) {
    // Tested before the general case, because a stale lock exists too and would otherwise be
    // reported as a port in use.
    if (e.lock.exists() && e.lock.stale) {
        return QStringLiteral("串口锁文件残留（%1，进程 %2 已结束）：%3")
            .arg(e.lock.path)
            .arg(e.lock.pid)
            .arg(removeCommand(e.lock));
    }
    if (e.lock.exists()) {
        return e.lock.pid > 0
                   ? QStringLiteral("串口被占用（进程 %1，%2）").arg(e.lock.pid).arg(e.lock.path)
                   : QStringLiteral("串口被占用（%1）").arg(e.lock.path);
    }
    return e.accessible ? QStringLiteral("可以打开")
                        : QStringLiteral("无权打开（需加入 dialout 组）");
}
#endif

}  // namespace

QString portListText(PortMap& map) {
#ifdef Q_OS_WIN
    (void)map;
    return comPortListText(systemComPorts());
#else
    // Must come before ports(), or adapters plugged in just now would be missing from the list.
    // The outcome is reported at the end, after the numbers it affects.
    const Numbering numbering = map.numberAdapters();
    QString s;
    QTextStream out(&s);
    const auto entries = map.ports();
    if (entries.empty()) {
        out << "没有找到串口。USB 串口插上后会从 3 起自动编号。\n";
    }
    for (const PortEntry& e : entries) {
        out << "串口" << e.number << "  ";
        if (e.lookup.realPath.isEmpty()) {
            out << e.lookup.mapped << "  不存在";
        } else if (e.lookup.status == PortLookup::Status::NotSerial) {
            out << e.lookup.mapped << "  不是串口设备，不能打开";
        } else {
            out << e.lookup.realPath;
            // The by-id link is the more useful second name. Failing that, the mapping is shown if
            // it reached the device through some other link.
            if (!e.lookup.byId.isEmpty()) {
                out << "  " << e.lookup.byId;
            } else if (e.lookup.mapped != e.lookup.realPath) {
                out << "  " << e.lookup.mapped;
            }
            if (!e.description.isEmpty()) {
                out << "  " << e.description;
            }
            if (e.lookup.status == PortLookup::Status::Found) {
                out << "  " << openability(e);
            }
        }
        // The rule tells the user where the number comes from, and so which place to change.
        out << "  [" << e.lookup.rule << "]\n";
    }
    out << "配置文件: " << QDir::toNativeSeparators(map.stationFile()) << '\n';
    switch (numbering.outcome) {
        case Numbering::Outcome::Kept:
            break;
        case Numbering::Outcome::NotKept:
            out << "配置文件无法写入（" << numbering.why
                << "）：USB 串口的编号只在本次有效，下次可能不同。\n";
            break;
        case Numbering::Outcome::LockHeld:
            out << "另一个 tiltcal 正在给 USB 串口编号（锁文件 " << numbering.why
                << "），新插上的 USB 串口暂时没有编号：稍后再试。\n";
            break;
    }
    out.flush();
    return s;
#endif
}

std::vector<ComPort> systemComPorts() {
    std::vector<ComPort> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const int number = indexAfter(info.portName(), QStringLiteral("COM"));
        if (number <= 0) {
            continue;  // not a COMn name: no port number stands for it
        }
        ComPort port;
        port.number = number;
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        ports.push_back(std::move(port));
    }
    // Sorted as numbers, so COM10 comes after COM2; sorting by name would put it before.
    std::sort(ports.begin(), ports.end(),
              [](const ComPort& a, const ComPort& b) { return a.number < b.number; });
    return ports;
}

QString comPortListText(const std::vector<ComPort>& ports) {
    QString s;
    QTextStream out(&s);
    if (ports.empty()) {
        out << "没有找到串口（COM 口）。USB 串口插上后由 Windows 分配 COM 号，"
               "见设备管理器的“端口 (COM 和 LPT)”。\n";
    }
    for (const ComPort& p : ports) {
        out << "串口" << p.number << "  COM" << p.number;
        // Empty fields are left out with their separator, so a port without details is just number
        // and name.
        if (!p.description.isEmpty()) {
            out << "  " << p.description;
        }
        if (!p.manufacturer.isEmpty()) {
            out << "  " << p.manufacturer;
        }
        out << '\n';
    }
    out.flush();
    return s;
}

namespace {

const QString kListHint = QStringLiteral("本机所有串口及其设备：在终端运行 tiltcal --list-ports。");

// "/dev/ttyUSB0（/dev/serial/by-id/...）", or what the number was mapped to when it is absent.
QString deviceText(const PortLookup& lookup) {
    if (lookup.realPath.isEmpty()) {
        return lookup.mapped;
    }
    QString s = lookup.realPath;
    if (!lookup.byId.isEmpty()) {
        s += QStringLiteral("（%1）").arg(lookup.byId);
    } else if (lookup.mapped != lookup.realPath) {
        s += QStringLiteral("（%1）").arg(lookup.mapped);
    }
    return s;
}

// Names only the devices that are present and serial. The console is listed with a remark, because
// it exists but will be refused.
QString numbersPresent(const PortMap& map) {
    QStringList numbers;
    for (const PortEntry& e : map.ports()) {
        if (e.lookup.realPath.isEmpty() || e.lookup.status == PortLookup::Status::NotSerial) {
            continue;
        }
        numbers << (e.lookup.status == PortLookup::Status::SystemConsole
                        ? QStringLiteral("%1（系统控制台）").arg(e.number)
                        : QString::number(e.number));
    }
    return numbers.isEmpty() ? QStringLiteral("本机没有找到串口。")
                             : QStringLiteral("本机串口：") + numbers.join(QStringLiteral("、")) +
                                   QStringLiteral("。");
}

}  // namespace

// Only reads the map, so an adapter that has not been numbered yet does not appear. lookUp accepts
// any number, and one of zero or less gives an empty result that the first branch explains.
QString portNumberText(const PortMap& map, int number) {
    const PortLookup found = map.lookUp(number);
    QString s;
    if (number <= 0) {
        s = QStringLiteral("串口号须为1到32767的整数。");
    } else if (found.mapped.isEmpty()) {
        s = QStringLiteral("串口%1没有对应的设备。").arg(number);
    } else if (found.realPath.isEmpty()) {
        // Path and rule go in through one arg call, so a "%1" inside the device path is not taken
        // for a placeholder.
        s = QStringLiteral("串口%1对应 %2（%3），现在没有这个设备。")
                .arg(number)
                .arg(found.mapped, found.rule);
    } else {
        s = QStringLiteral("串口%1 = %2（%3）。").arg(number).arg(deviceText(found), found.rule);
        if (found.status == PortLookup::Status::NotSerial) {
            // Replaces the sentence above, while the console case below adds to it.
            s = QStringLiteral("串口%1对应 %2（%3），它不是串口设备。")
                    .arg(number)
                    .arg(found.mapped, found.rule);
        }
        if (found.status == PortLookup::Status::SystemConsole) {
            s += QStringLiteral("这是内核的控制台，本程序不打开它。");
        }
    }
    return s + QLatin1Char('\n') + numbersPresent(map) + QLatin1Char('\n') + kListHint;
}

// Looks the number up again at the time of the message, so the text shows the present state, which
// may have changed since the failure.
QString portFailureText(const PortMap& map, int number, const PortError& failure) {
    const PortLookup found = map.lookUp(number);
    const QString port = QStringLiteral("串口%1").arg(number);
    const QString device =
        found.mapped.isEmpty() ? port : port + QStringLiteral("（%1）").arg(deviceText(found));
    switch (failure.number) {
        case kNoSuchPort:
            // resolvePort gives the console the same error number as a missing port, so the status
            // has to tell them apart.
            if (found.status == PortLookup::Status::SystemConsole) {
                return device +
                       QStringLiteral("是内核的控制台，本程序不打开它：请选别的串口号。\n") +
                       numbersPresent(map) + QLatin1Char('\n') + kListHint;
            }
            return portNumberText(map, number);
        case kPortLockStale: {
            // The lock is read again to name its file and process; it may have been removed since
            // the failure, and then trying again is enough.
            const SerialLock lock = map.serialLock(found.realPath);
            if (lock.exists()) {
                return device + QStringLiteral(
                                    "的锁文件 %1 是已结束的进程 %2 留下的，串口其实没有被占用%3。"
                                    "删除它：%4，再点“打开串口”。")
                                    .arg(lock.path)
                                    .arg(lock.pid)
                                    .arg(lock.ownedByMe
                                             ? QString()
                                             : QStringLiteral("（它属于别的用户，本用户不能删除）"))
                                    .arg(removeCommand(lock));
            }
            return device + QStringLiteral("的锁文件已不在：再点“打开串口”。");
        }
        case kPortInUse:
            return device + QStringLiteral(
                                "正被另一个程序使用（另一个标定程序或终端程序）：关掉它，"
                                "再点“打开串口”。");
        case kPortAccessDenied:
            return QStringLiteral("本用户无权打开") + device +
                   QStringLiteral(
                       "。串口设备属于 dialout 组：sudo usermod -aG dialout $USER，"
                       "注销后重新登录，再点“打开串口”。");
        case kPortHungUp:
            return device + QStringLiteral(
                                "已断开（USB 串口被拔出，或对端已结束）：插回后再点"
                                "“打开串口”。");
        case kPortReadElsewhere:
            return device + QStringLiteral(
                                "收到的数据有一部分被另一个程序读走（如 ModemManager "
                                "或终端程序），那部分读数丢失：关掉那个程序。串口仍然打开。");
        default:
            return device +
                   QStringLiteral("无法打开或设置：检查 USB 串口和连线，再点“打开串口”。\n") +
                   kListHint;
    }
}

// Without a stop flag the wait for the numbering lock can end only by success, failure or the time
// limit.
PortResult resolvePort(int number, QString& path) {
    return resolvePort(number, path, nullptr);
}

// On success path holds the device to open and no error is returned; on failure path is empty, so
// an old value cannot be opened by mistake.
PortResult resolvePort(int number, QString& path, const std::atomic<bool>* stop) {
    path.clear();
    if (number <= 0) {
        return PortError{kNoSuchPort, kTextNoSuchPort};
    }
#ifdef Q_OS_WIN
    (void)stop;
    path = QStringLiteral("COM%1").arg(number);
    return std::nullopt;
#else
    PortMap map = systemPortMap();
    // The outcome is ignored on purpose of the lookup that follows: the number may already be
    // known from the environment, the file, the session or a UART even when numbering failed.
    map.numberAdapters(stop);
    const PortLookup found = map.lookUp(number);
    switch (found.status) {
        case PortLookup::Status::Found:
            path = found.realPath;
            return std::nullopt;
        case PortLookup::Status::SystemConsole:
            return PortError{kNoSuchPort, kTextSystemConsole};
        // Both end in the same error; portNumberText later tells an absent device from one that is
        // not serial.
        case PortLookup::Status::NoSuchPort:
        case PortLookup::Status::NotSerial:
            break;
    }
    return PortError{kNoSuchPort, kTextNoSuchPort};
#endif
}

// QtSerialPort's texts for the window come from the station's port map; they are made here, with
// the map, rather than in the port's own file.
namespace {

// Converts through UCS-4, so a character that takes two units in QString becomes one element of
// the Text.
Text toText(const QString& s) {
    const QList<uint> ucs4 = s.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

}  // namespace

// Uses a fresh map, which still knows this session's unsaved numbers through the shared object. On
// Windows the detail is empty.
Text QtSerialPort::failureDetail(const PortError& failure) const {
#ifdef Q_OS_WIN
    (void)failure;
    return {};
#else
    return toText(portFailureText(systemPortMap(), commPort_, failure));
#endif
}

// On Windows the number maps straight to its COM name, so the text is made without checking that
// the port exists.
Text QtSerialPort::describeNumber(int number) const {
#ifdef Q_OS_WIN
    return toText(QStringLiteral("串口%1 = COM%1").arg(number));
#else
    return toText(portNumberText(systemPortMap(), number));
#endif
}

}  // namespace tiltcal::serial
