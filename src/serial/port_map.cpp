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

#include "messages/label_messages.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace tiltcal::serial {

namespace {

constexpr int kFirstAdapterNumber = 3;

const QString kGroup = QStringLiteral("ports");
const QString kVariablePrefix = QStringLiteral("TILTCAL_COM");
const QString kByIdFolder = QStringLiteral("/dev/serial/by-id");

const Text& kTextNoSuchPort = messages::kNoSuchPort;
const Text& kTextSystemConsole = messages::kPortSystemConsole;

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
    const int index = name.mid(prefix.size()).toInt(&ok);
    return ok && index >= 0 ? index : -1;
}

bool isAdapterName(const QString& name) {
    return indexAfter(name, QStringLiteral("ttyUSB")) >= 0 ||
           indexAfter(name, QStringLiteral("ttyACM")) >= 0;
}

}  // namespace

PortMap::PortMap(QString root, QString stationFile, QProcessEnvironment environment,
                 std::chrono::milliseconds lockWait)
    : root_(root.isEmpty() ? QString() : QFileInfo(root).canonicalFilePath()),
      stationFile_(std::move(stationFile)),
      environment_(std::move(environment)),
      lockWait_(lockWait) {}

QString PortMap::inTree(const QString& path) const {
    return root_ + path;
}

QString PortMap::fromTree(const QString& path) const {
    if (root_.isEmpty()) {
        return path;
    }
    return path.startsWith(root_ + QLatin1Char('/')) ? path.mid(root_.size()) : QString();
}

QString PortMap::realPathOf(const QString& path) const {
    if (path.isEmpty()) {
        return {};
    }
    const QString canonical = QFileInfo(inTree(path)).canonicalFilePath();
    return canonical.isEmpty() ? QString() : fromTree(canonical);
}

bool PortMap::isBoardUart(int index) const {
    const QString name = QStringLiteral("ttyS%1").arg(index);
    if (!QFileInfo::exists(inTree(QStringLiteral("/dev/") + name))) {
        return false;
    }
    // serial_core's "type" is the UART it found there; 0 (PORT_UNKNOWN) when there is none.
    bool ok = false;
    const int type =
        readLine(inTree(QStringLiteral("/sys/class/tty/%1/type").arg(name))).toInt(&ok);
    return ok && type != 0;
}

bool PortMap::isConsole(const QString& realPath) const {
    if (!realPath.startsWith(QLatin1String("/dev/"))) {
        return false;
    }
    const QString name = realPath.mid(5);
    const QStringList active = readLine(inTree(QStringLiteral("/sys/class/tty/console/active")))
                                   .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return active.contains(name);
}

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

std::vector<std::pair<int, QString>> PortMap::stationEntries() const {
    std::vector<std::pair<int, QString>> entries;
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
            entries.emplace_back(number, device);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool PortMap::numberAdapters() {
    // The adapters present, each by the name it is kept under.
    std::vector<std::pair<QString, QString>> adapters;  // (kept name, real path)
    const QDir dev(inTree(QStringLiteral("/dev")));
    for (const QString& name : dev.entryList(QDir::System | QDir::Files, QDir::Name)) {
        if (!isAdapterName(name)) {
            continue;
        }
        const QString realPath = realPathOf(QStringLiteral("/dev/") + name);
        if (realPath.isEmpty()) {
            continue;
        }
        const QString byId = byIdOf(realPath);
        adapters.emplace_back(byId.isEmpty() ? realPath : byId, realPath);
    }
    if (adapters.empty() || stationFile_.isEmpty()) {
        return true;
    }

    QDir().mkpath(QFileInfo(stationFile_).absolutePath());
    QLockFile lock(lockPath());
    if (!lock.tryLock(static_cast<int>(lockWait_.count()))) {
        return false;
    }
    // Read again under the lock: what another console numbered meanwhile counts.
    const auto entries = stationEntries();
    std::set<int> taken;
    std::set<QString> known;  // kept names and real paths already numbered
    for (const auto& [number, device] : entries) {
        taken.insert(number);
        known.insert(device);
        if (const QString real = realPathOf(device); !real.isEmpty()) {
            known.insert(real);
        }
    }
    std::map<int, QString> added;
    for (const auto& [kept, realPath] : adapters) {
        if (known.count(kept) != 0 || known.count(realPath) != 0) {
            continue;
        }
        int number = kFirstAdapterNumber;
        while (taken.count(number) != 0 || isBoardUart(number - 1)) {
            ++number;
        }
        taken.insert(number);
        known.insert(kept);
        added[number] = kept;
    }
    if (added.empty()) {
        return true;
    }
    QSettings file(stationFile_, QSettings::IniFormat);
    file.beginGroup(kGroup);
    for (const auto& [number, kept] : added) {
        file.setValue(QString::number(number), kept);
    }
    file.endGroup();
    file.sync();
    return file.status() == QSettings::NoError;
}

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
        for (const auto& [n, device] : stationEntries()) {
            if (n == number) {
                found.mapped = device;
                found.rule = QStringLiteral("配置文件");
                break;
            }
        }
        if (found.mapped.isEmpty() && isBoardUart(number - 1)) {
            found.mapped = QStringLiteral("/dev/ttyS%1").arg(number - 1);
            found.rule = QStringLiteral("板载串口");
        }
    }
    found.realPath = realPathOf(found.mapped);
    if (found.realPath.isEmpty()) {
        return found;
    }
    found.byId = found.mapped.startsWith(kByIdFolder + QLatin1Char('/')) ? found.mapped
                                                                         : byIdOf(found.realPath);
    found.status =
        isConsole(found.realPath) ? PortLookup::Status::SystemConsole : PortLookup::Status::Found;
    return found;
}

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

std::vector<PortEntry> PortMap::ports() const {
    std::set<int> numbers;
    for (const QString& key : environment_.keys()) {
        if (const int n = indexAfter(key, kVariablePrefix); n > 0) {
            numbers.insert(n);
        }
    }
    for (const auto& entry : stationEntries()) {
        numbers.insert(entry.first);
    }
    const QDir dev(inTree(QStringLiteral("/dev")));
    for (const QString& name :
         dev.entryList({QStringLiteral("ttyS*")}, QDir::System | QDir::Files)) {
        if (const int index = indexAfter(name, QStringLiteral("ttyS"));
            index >= 0 && isBoardUart(index)) {
            numbers.insert(index + 1);
        }
    }
    std::vector<PortEntry> entries;
    for (const int n : numbers) {
        PortEntry e;
        e.number = n;
        e.lookup = lookUp(n);
        if (e.lookup.mapped.isEmpty()) {
            continue;  // a variable set to nothing
        }
        e.description = describe(e.lookup);
#ifndef Q_OS_WIN
        if (!e.lookup.realPath.isEmpty()) {
            const QByteArray node = QFile::encodeName(inTree(e.lookup.realPath));
            e.accessible = ::access(node.constData(), R_OK | W_OK) == 0;
        }
#endif
        entries.push_back(std::move(e));
    }
    return entries;
}

QString PortMap::lockPath() const {
    return stationFile_ + QStringLiteral(".ports.lock");
}

PortMap systemPortMap() {
    return PortMap(QString(), settings::programSettingsPath(),
                   QProcessEnvironment::systemEnvironment());
}

QString portListText(PortMap& map) {
#ifdef Q_OS_WIN
    (void)map;
    return comPortListText(systemComPorts());
#else
    const bool written = map.numberAdapters();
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
        } else {
            out << e.lookup.realPath;
            if (!e.lookup.byId.isEmpty()) {
                out << "  " << e.lookup.byId;
            } else if (e.lookup.mapped != e.lookup.realPath) {
                out << "  " << e.lookup.mapped;
            }
            if (!e.description.isEmpty()) {
                out << "  " << e.description;
            }
            if (e.lookup.status == PortLookup::Status::Found) {
                out << (e.accessible ? "  可以打开" : "  无权打开（需加入 dialout 组）");
            }
        }
        out << "  [" << e.lookup.rule << "]\n";
    }
    out << "配置文件: " << QDir::toNativeSeparators(map.stationFile()) << '\n';
    if (!written) {
        out << "配置文件无法写入，新的 USB 串口编号只在本次有效。\n";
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

QString numbersPresent(const PortMap& map) {
    QStringList numbers;
    for (const PortEntry& e : map.ports()) {
        if (e.lookup.realPath.isEmpty()) {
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

QString portNumberText(const PortMap& map, int number) {
    const PortLookup found = map.lookUp(number);
    QString s;
    if (number <= 0) {
        s = QStringLiteral("串口号须为1到32767的整数。");
    } else if (found.mapped.isEmpty()) {
        s = QStringLiteral("串口%1没有对应的设备。").arg(number);
    } else if (found.realPath.isEmpty()) {
        s = QStringLiteral("串口%1对应 %2（%3），现在没有这个设备。")
                .arg(number)
                .arg(found.mapped, found.rule);
    } else {
        s = QStringLiteral("串口%1 = %2（%3）。").arg(number).arg(deviceText(found), found.rule);
        if (found.status == PortLookup::Status::SystemConsole) {
            s += QStringLiteral("这是内核的控制台，本程序不打开它。");
        }
    }
    return s + QLatin1Char('\n') + numbersPresent(map) + QLatin1Char('\n') + kListHint;
}

QString portFailureText(const PortMap& map, int number, const PortError& failure) {
    const PortLookup found = map.lookUp(number);
    const QString port = QStringLiteral("串口%1").arg(number);
    const QString device =
        found.mapped.isEmpty() ? port : port + QStringLiteral("（%1）").arg(deviceText(found));
    switch (failure.number) {
        case kNoSuchPort:
            if (found.status == PortLookup::Status::SystemConsole) {
                return device +
                       QStringLiteral("是内核的控制台，本程序不打开它：请选别的串口号。\n") +
                       numbersPresent(map) + QLatin1Char('\n') + kListHint;
            }
            return portNumberText(map, number);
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
        default:
            return device +
                   QStringLiteral("无法打开或设置：检查 USB 串口和连线，再点“打开串口”。\n") +
                   kListHint;
    }
}

PortResult resolvePort(int number, QString& path) {
    path.clear();
    if (number <= 0) {
        return PortError{kNoSuchPort, kTextNoSuchPort};
    }
#ifdef Q_OS_WIN
    path = QStringLiteral("COM%1").arg(number);
    return std::nullopt;
#else
    PortMap map = systemPortMap();
    map.numberAdapters();
    const PortLookup found = map.lookUp(number);
    switch (found.status) {
        case PortLookup::Status::Found:
            path = found.realPath;
            return std::nullopt;
        case PortLookup::Status::SystemConsole:
            return PortError{kNoSuchPort, kTextSystemConsole};
        case PortLookup::Status::NoSuchPort:
            break;
    }
    return PortError{kNoSuchPort, kTextNoSuchPort};
#endif
}

// QtSerialPort's texts for the window come from the station's port map; they are made here, with
// the map, rather than in the port's own file.
namespace {

Text toText(const QString& s) {
    const QList<uint> ucs4 = s.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

}  // namespace

Text QtSerialPort::failureDetail(const PortError& failure) const {
#ifdef Q_OS_WIN
    (void)failure;
    return {};
#else
    return toText(portFailureText(systemPortMap(), commPort_, failure));
#endif
}

Text QtSerialPort::describeNumber(int number) const {
#ifdef Q_OS_WIN
    return toText(QStringLiteral("串口%1 = COM%1").arg(number));
#else
    return toText(portNumberText(systemPortMap(), number));
#endif
}

}  // namespace tiltcal::serial
