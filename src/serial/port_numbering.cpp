// SPDX-License-Identifier: MIT
// Port numbers: the rules that give number n its device, the USB adapters' numbering and the
// station file that keeps it.
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "serial/port_map.h"
#include "serial/port_map_detail.h"
#include "settings/program_settings.h"

namespace tiltcal::serial {

using detail::indexAfter;
using detail::isAdapterName;
using detail::kByIdFolder;
using detail::kVariablePrefix;

namespace {

// Decides which device a port number stands for and gives USB adapters numbers that last.
// numberAdapters collects the adapters present, takes the lock file, reads the station file again,
// picks free numbers and writes them; lookUp and ports then answer from the environment, the
// entries held in station_ and the session's numbers. A newly plugged adapter is found by number
// only after a numbering, so numberAdapters must come before lookUp. Numbers the file could not
// keep go to SessionNumbers, which is guarded by a mutex and shared by the maps that systemPortMap
// makes.
constexpr int kFirstAdapterNumber = 3;
// How often a numbering looks at another console's lock again while it waits.
constexpr std::chrono::milliseconds kLockPoll{20};

const QString kGroup = QStringLiteral("ports");

}  // namespace

// Returns a copy, so that callers can loop over it without the mutex while another thread changes
// the numbers.
std::map<int, QString> SessionNumbers::numbers() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return numbers_;
}

void SessionNumbers::keep(const std::map<int, QString>& numbers) {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [number, device] : numbers) {
        numbers_[number] = device;
    }
}

// Erases by number alone: the device is not compared, and a number that is not held is no error.
void SessionNumbers::written(const std::map<int, QString>& numbers) {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& entry : numbers) {
        numbers_.erase(entry.first);
    }
}

PortMap::PortMap(QString root, QString stationFile, QProcessEnvironment environment,
                 std::chrono::milliseconds lockWait)
    : root_(root.isEmpty() ? QString() : QFileInfo(root).canonicalFilePath()),
      stationFile_(std::move(stationFile)),
      environment_(std::move(environment)),
      lockWait_(lockWait),
      isSerialNode_(isSerialDeviceNode) {}
// Keeps only keys that read as positive integers and have a value left after trimming; the rest
// are skipped without an error.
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
            // Of two keys that read as the same number, such as "03" and "3", emplace keeps the
            // first one met.
            entries.emplace(number, device);
        }
    }
    return entries;
}

// Fills station_ at the first call, without a lock of its own. The reference refers to the map
// inside station_, whose contents numberAdapters replaces.
const std::map<int, QString>& PortMap::stationEntries() const {
    if (!station_) {
        station_ = readStationFile();
    }
    return *station_;
}

QString PortMap::whyNotWritable() const {
    const QFileInfo file(stationFile_);
    const QString folder = QDir::toNativeSeparators(file.absolutePath());
    // The system's own answer comes first. Where stationFileRefusal returns an empty text, as on
    // Windows, the folder check and the general write failure below have to serve.
    if (const QString refusal = detail::stationFileRefusal(stationFile_); !refusal.isEmpty()) {
        return refusal;
    }
    if (!QFileInfo(file.absolutePath()).isWritable()) {
        return QStringLiteral("本用户不能在文件夹 %1 中建文件").arg(folder);
    }
    return QStringLiteral("写入 %1 失败（磁盘已满？）").arg(QDir::toNativeSeparators(stationFile_));
}

Numbering PortMap::numberAdapters(const std::atomic<bool>* stop) {
    // The adapters present, each by the name it is kept under.
    std::vector<std::pair<QString, QString>> adapters;  // (kept name, real path)
    const QDir dev(inTree(QStringLiteral("/dev")));
    // Sorted by name, so when ttyUSB0 and ttyUSB1 are both new, ttyUSB0 gets the lower number.
    for (const QString& name : dev.entryList(QDir::System | QDir::Files, QDir::Name)) {
        if (!isAdapterName(name)) {
            continue;
        }
        const QString realPath = realPathOf(QStringLiteral("/dev/") + name);
        if (realPath.isEmpty() || !isSerialNode_(inTree(realPath))) {
            continue;
        }
        const QString byId = byIdOf(realPath);
        // Without a by-id name the number is tied to the node's path, and so goes to whatever
        // adapter has that node next time.
        adapters.emplace_back(byId.isEmpty() ? realPath : byId, realPath);
    }
    // Nothing to number or nowhere to keep it: this returns Kept before any folder or lock file is
    // made.
    if (adapters.empty() || stationFile_.isEmpty()) {
        return {};
    }

    // The lock file lies in this folder, so the folder must exist first. A failure here shows up
    // as a lock error below.
    QDir().mkpath(QFileInfo(stationFile_).absolutePath());
    QLockFile lock(lockPath());
    bool locked = false;
    const auto until = std::chrono::steady_clock::now() + lockWait_;
    // tryLock(0) returns at once, so `stop` and the deadline are looked at between tries. Even a
    // wait of zero gets one try.
    for (;;) {
        if (lock.tryLock(0)) {
            locked = true;
            break;
        }
        if (lock.error() != QLockFile::LockFailedError) {
            break;  // the folder takes no lock file, so it takes no station file either
        }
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
        taken.insert(number);
        known.insert(device);
        // Both forms count as known: an entry written by hand as /dev/ttyUSB0 also covers the
        // adapter that would be kept under its by-id name.
        if (const QString real = realPathOf(device); !real.isEmpty()) {
            known.insert(real);
        }
    }
    // Numbers this session gave while the file could not keep them stay on their adapters,
    // unless the file has given the number away meanwhile.
    std::map<QString, int> sessionNumber;
    for (const auto& [number, device] : session_->numbers()) {
        if (taken.count(number) == 0 && known.count(device) == 0) {
            // Reserved even when its adapter is unplugged now, so that no other adapter gets the
            // number meanwhile.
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
        // An adapter numbered earlier in this session enters `added` again with its old number, so
        // each numbering that gets the lock tries again to write it to the file.
        if (const auto it = sessionNumber.find(kept); it != sessionNumber.end()) {
            number = it->second;
        } else {
            // Port n is ttyS<n-1>, hence next - 1. With 3 taken and a UART behind ttyS3, `next`
            // goes from 3 past 4 to 5, and the adapter gets 5.
            while (taken.count(next) != 0 || isBoardUart(next - 1)) {
                ++next;
            }
            number = next;
        }
        taken.insert(number);
        known.insert(kept);
        added[number] = kept;
    }
    if (added.empty()) {
        return {};
    }
    if (locked) {
        {
            // The inner block ends this QSettings before the file is read back.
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
        bool whole = true;
        for (const auto& entry : added) {
            const auto it = readBack.find(entry.first);
            whole = whole && it != readBack.end() && it->second == entry.second;
        }
        if (whole) {
            // Now that the file holds them, the session drops these numbers, and the cache takes
            // what was really read.
            session_->written(added);
            station_ = std::move(readBack);
            return {};
        }
        // What the file lost on the way is this session's now, with the new numbers.
        std::map<int, QString> lost = added;
        // Entries present before the write and missing after it join the new ones. insert leaves a
        // number already in `lost` as it is. station_ still holds the entries read under the lock,
        // so this map finds them there; later maps find them through the session.
        for (const auto& entry : entries) {
            if (readBack.count(entry.first) == 0) {
                lost.insert(entry);
            }
        }
        session_->keep(lost);
        return {Numbering::Outcome::NotKept, whyNotWritable()};
    }
    // Without the lock the file is left alone, and the numbers live in the session only.
    session_->keep(added);
    return {Numbering::Outcome::NotKept, whyNotWritable()};
}

// The first source that names a device wins: variable, station file, session, board UART. There is
// no falling back when that device is absent: a variable naming an unplugged adapter hides the
// station file's entry for the same number.
PortLookup PortMap::lookUp(int number) const {
    PortLookup found;
    if (number <= 0) {
        return found;
    }
    const QString variable = kVariablePrefix + QString::number(number);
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
        if (found.mapped.isEmpty() && isBoardUart(number - 1)) {
            found.mapped = QStringLiteral("/dev/ttyS%1").arg(number - 1);
            found.rule = QStringLiteral("板载串口");
        }
    }
    found.realPath = realPathOf(found.mapped);
    // Status stays NoSuchPort, but `mapped` and `rule` are filled when a rule applied, so the
    // texts can name the device that is missing.
    if (found.realPath.isEmpty()) {
        return found;
    }
    // A by-id name given by the mapping is kept as written; byIdOf is asked only for other paths.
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
std::vector<PortEntry> PortMap::ports() const {
    // The set removes numbers that several sources name and gives the ascending order.
    std::set<int> numbers;
    for (const QString& key : environment_.keys()) {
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
        // ttyS indices start at 0 and port numbers at 1: ttyS0 is port 1.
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
        // Listed without a description and without probeOpen, since the path is no serial device.
        if (e.lookup.status == PortLookup::Status::NotSerial) {
            entries.push_back(std::move(e));
            continue;
        }
        e.description = describe(e.lookup);
        probeOpen(e);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Derived from the station file's path, so consoles that use the same file compete for the same
// lock.
QString PortMap::lockPath() const {
    return stationFile_ + QStringLiteral(".ports.lock");
}

PortMap systemPortMap() {
    // One object for the whole process: a map made by a later call still finds the numbers an
    // earlier one could not write.
    static const auto session = std::make_shared<SessionNumbers>();
    PortMap map(QString(), settings::programSettingsPath(),
                QProcessEnvironment::systemEnvironment());
    map.shareSessionNumbers(session);
    return map;
}
PortResult resolvePort(int number, QString& path) {
    return resolvePort(number, path, nullptr);
}
}  // namespace tiltcal::serial
