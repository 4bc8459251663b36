// SPDX-License-Identifier: MIT
// The port map's texts: --list-ports, the port box's tool tip and the fix after a failure.
#include <QDir>
#include <QSerialPortInfo>
#include <QStringList>
#include <QTextStream>
#include <algorithm>

#include "serial/port_map.h"
#include "serial/port_map_detail.h"

namespace tiltcal::serial {

namespace {

// Puts what a port map finds into the texts of --list-ports, the tool tip and the failure
// messages. portListText numbers the adapters before it lists them, while portNumberText and
// portFailureText take a const map and only look up, so the caller must have numbered new adapters
// for them to appear there. On Windows the list comes from QSerialPortInfo instead, and the map
// gives only the settings file's path. The device, holder and removal wordings are shared helpers,
// so the same lock or device reads alike in them.
QString removeCommand(const SerialLock& lock) {
    return (lock.ownedByMe ? QStringLiteral("rm ") : QStringLiteral("sudo rm ")) + lock.path;
}

// "进程 1234 minicom": who holds the port, as its lock file names it.
QString holderText(const SerialLock& lock) {
    // Both callers check that pid is above 0 first; a lock that names no process would read as
    // process 0 here.
    const QString pid = QStringLiteral("进程 %1").arg(lock.pid);
    return lock.program.isEmpty() ? pid : pid + QLatin1Char(' ') + lock.program;
}

#ifndef Q_OS_WIN
// What --list-ports says after the device: whether this user can open it now (Windows lists its
// COM ports without opening them).
QString openability(const PortEntry& e) {
    // Stale comes before the plain check for a lock: a stale lock file also exists, and would
    // otherwise be reported as a port in use.
    if (e.lock.exists() && e.lock.stale) {
        return QStringLiteral("串口锁文件残留（%1，进程 %2 已结束）：%3")
            .arg(e.lock.path)
            .arg(e.lock.pid)
            .arg(removeCommand(e.lock));
    }
    if (e.lock.exists()) {
        // The two-argument arg() fills both places in one pass, so a "%2" inside a program name is
        // not taken for a place to fill.
        return e.lock.pid > 0
                   ? QStringLiteral("串口被占用（%1，%2）").arg(holderText(e.lock), e.lock.path)
                   : QStringLiteral("串口被占用（%1）").arg(e.lock.path);
    }
    // Reached only when there is no lock file, so access rights alone decide.
    return e.accessible ? QStringLiteral("可以打开")
                        : QStringLiteral("无权打开（需加入 dialout 组）");
}
#endif

}  // namespace

QString portListText(PortMap& map) {
#ifdef Q_OS_WIN
    // The settings file's path last, as on Linux: where a station's [records] and [station]
    // settings go.
    return comPortListText(systemComPorts()) + QStringLiteral("配置文件: ") +
           QDir::toNativeSeparators(map.stationFile()) + QLatin1Char('\n');
#else
    // Must run before ports(), or adapters plugged in since the last numbering would be missing
    // from the list. Its outcome is kept and reported after the list.
    const Numbering numbering = map.numberAdapters();
    QString s;
    QTextStream out(&s);
    const auto entries = map.ports();
    if (entries.empty()) {
        out << "没有找到串口。USB 串口插上后会从 3 起自动编号。\n";
    }
    for (const PortEntry& e : entries) {
        out << "串口" << e.number << "  ";
        // An absent device is tested first, since it has no real path to print; the path it was
        // mapped to is shown instead.
        if (e.lookup.realPath.isEmpty()) {
            out << e.lookup.mapped << "  不存在";
        } else if (e.lookup.status == PortLookup::Status::NotSerial) {
            out << e.lookup.mapped << "  不是串口设备，不能打开";
        } else {
            out << e.lookup.realPath;
            // The second name is the by-id name when there is one, else the mapped path, but only
            // when that differs from the real path: a plain /dev/ttyS0 is not printed twice.
            if (!e.lookup.byId.isEmpty()) {
                out << "  " << e.lookup.byId;
            } else if (e.lookup.mapped != e.lookup.realPath) {
                out << "  " << e.lookup.mapped;
            }
            if (!e.description.isEmpty()) {
                out << "  " << e.description;
            }
            // A system console is listed without this remark, because the program never opens it.
            if (e.lookup.status == PortLookup::Status::Found) {
                out << "  " << openability(e);
            }
        }
        out << "  [" << e.lookup.rule << "]\n";
    }
    out << "配置文件: " << QDir::toNativeSeparators(map.stationFile()) << '\n';
    // Kept adds nothing. In the other two cases `why` has a different meaning: the reason for
    // NotKept, the lock file's path for LockHeld.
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
        // "COM7" gives 7. A name with another prefix or with something other than digits after it
        // gives -1 and is skipped below, as is COM0.
        const int number = detail::indexAfter(info.portName(), QStringLiteral("COM"));
        if (number <= 0) {
            continue;  // not a COMn name: no port number stands for it
        }
        ComPort port;
        port.number = number;
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        ports.push_back(std::move(port));
    }
    // Compared as numbers, so COM10 comes after COM9; a sort by name would put it before.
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
    // Also covers a number without any mapping: the result is then empty.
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

// Lists only numbers whose device is there and is serial. The console stays in, marked as such, so
// that its number does not seem to be free.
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

QString portNumberText(const PortMap& map, int number) {
    const PortLookup found = map.lookUp(number);
    QString s;
    // Must come first: lookUp gives no mapping for such a number, so the next branch would report
    // a missing device instead of the allowed range.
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
        // Replaces the sentence just built, which would present the path as a usable port. The
        // console case below adds to that sentence instead, since its device is a real one.
        if (found.status == PortLookup::Status::NotSerial) {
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

QString portFailureText(const PortMap& map, int number, const PortError& failure) {
    const PortLookup found = map.lookUp(number);
    const QString port = QStringLiteral("串口%1").arg(number);
    // With nothing mapped, deviceText would be empty and leave a pair of empty brackets, so the
    // port number stands alone.
    const QString device =
        found.mapped.isEmpty() ? port : port + QStringLiteral("（%1）").arg(deviceText(found));
    switch (failure.failure) {
        case PortFailure::NoSuchPort:
            // The tool tip's text would only state that this is the console; this one also tells
            // the user to pick another number.
            if (found.status == PortLookup::Status::SystemConsole) {
                return device +
                       QStringLiteral("是内核的控制台，本程序不打开它：请选别的串口号。\n") +
                       numbersPresent(map) + QLatin1Char('\n') + kListHint;
            }
            // For the other causes the tool tip's text already says which one it is: no mapping,
            // an absent device or one that is not serial.
            return portNumberText(map, number);
        case PortFailure::LockStale: {
            // The lock is looked up at the time of the message, not taken from the failure. It may
            // have gone since, and then the text only asks for another try.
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
        case PortFailure::InUse: {
            const SerialLock lock = map.serialLock(found.realPath);
            // A holder is named only when the lock file gives a process that still runs. With no
            // lock file, no process in it or an ended one, the general wording below is used.
            if (lock.exists() && lock.pid > 0 && !lock.stale) {
                return device + QStringLiteral(
                                    "正被另一个程序使用（%1，锁文件 %2）：关掉它，"
                                    "再点“打开串口”。")
                                    .arg(holderText(lock), lock.path);
            }
            return device + QStringLiteral(
                                "正被另一个程序使用（另一个标定程序或终端程序）：关掉它，"
                                "再点“打开串口”。");
        }
        case PortFailure::AccessDenied:
            // The new group counts only from the next login, which is why the text asks the user
            // to log out and in.
            return QStringLiteral("本用户无权打开") + device +
                   QStringLiteral(
                       "。串口设备属于 dialout 组：sudo usermod -aG dialout $USER，"
                       "注销后重新登录，再点“打开串口”。");
        case PortFailure::HungUp:
            return device + QStringLiteral(
                                "已断开（USB 串口被拔出，或对端已结束）：插回后再点"
                                "“打开串口”。");
        case PortFailure::ReadElsewhere:
            // The one case that does not ask the user to open the port again: it is still open,
            // and only part of the data was lost.
            return device + QStringLiteral(
                                "收到的数据有一部分被另一个程序读走（如 ModemManager "
                                "或终端程序），那部分读数丢失：关掉那个程序。串口仍然打开。");
        // Takes every failure without a case of its own, so a new PortFailure value gets this
        // general advice until it is given one.
        default:
            return device +
                   QStringLiteral("无法打开或设置：检查 USB 串口和连线，再点“打开串口”。\n") +
                   kListHint;
    }
}
}  // namespace tiltcal::serial
