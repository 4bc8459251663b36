// SPDX-License-Identifier: MIT
// The port map's look at the device tree: real paths inside the tree, the board's UARTs, the
// kernel's console, the by-id names and what sysfs says a device is.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "serial/port_map.h"
#include "serial/port_map_detail.h"

namespace tiltcal::serial {

using detail::indexAfter;
using detail::isAdapterName;
using detail::kByIdFolder;

namespace {

QString readLine(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.readAll()).trimmed();
}

}  // namespace

QString PortMap::inTree(const QString& path) const {
    return root_ + path;
}

QString PortMap::fromTree(const QString& path) const {
    if (root_.isEmpty()) {
        return path;
    }
    return path.startsWith(root_ + QLatin1Char('/')) ? path.mid(root_.size()) : QString();
}

const std::set<QString>& PortMap::byIdNames() const {
    if (!byIdNames_) {
        const QStringList names =
            QDir(inTree(kByIdFolder)).entryList(QDir::Files | QDir::System, QDir::Name);
        byIdNames_.emplace(names.begin(), names.end());
    }
    return *byIdNames_;
}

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

bool PortMap::isBoardUart(int index) const {
    return boardUarts().count(index) != 0;
}

const std::set<int>& PortMap::boardUarts() const {
    if (boardUarts_) {
        return *boardUarts_;
    }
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
        const int type =
            readLine(inTree(QStringLiteral("/sys/class/tty/%1/type").arg(name))).toInt(&ok);
        if (ok && type != 0) {
            boardUarts_->insert(index);
        }
    }
    return *boardUarts_;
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
}  // namespace tiltcal::serial
