// SPDX-License-Identifier: MIT
// The station file's folder as a POSIX system sees it, and port n as the device the map gives.
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include "messages/label_messages.h"
#include "serial/port_map.h"
#include "serial/port_map_detail.h"

namespace tiltcal::serial {

// Puts into words why the system refuses the station file, and turns a port number into the device
// path to open. resolvePort makes a new map for each call, numbers the adapters and only then
// looks the number up.
QString detail::stationFileRefusal(const QString& stationFile) {
    const QFileInfo file(stationFile);
    const QString folder = QDir::toNativeSeparators(file.absolutePath());
    const QByteArray folderName = QFile::encodeName(file.absolutePath());
    if (!QFileInfo::exists(file.absolutePath())) {
        return QStringLiteral("无法建立文件夹 %1").arg(folder);
    }
    if (::access(folderName.constData(), W_OK) != 0) {
        // errno is read straight after access, before another call can change it. A read-only file
        // system is told apart because folder permissions would not help there.
        return errno == EROFS ? QStringLiteral("文件夹 %1 所在的文件系统只读").arg(folder)
                              : QStringLiteral("本用户不能在文件夹 %1 中建文件").arg(folder);
    }
    // A file that does not exist yet is no refusal: the folder check above has covered creating
    // it.
    if (file.exists() && ::access(QFile::encodeName(stationFile).constData(), W_OK) != 0) {
        return QStringLiteral("文件 %1 只读").arg(QDir::toNativeSeparators(stationFile));
    }
    return {};
}

PortResult resolvePort(int number, QString& path, const std::atomic<bool>* stop) {
    path.clear();
    if (number <= 0) {
        return PortError{PortFailure::NoSuchPort, messages::kNoSuchPort};
    }
    PortMap map = systemPortMap();
    // The outcome is not needed here: numbers that could not be written are found through the
    // session.
    map.numberAdapters(stop);
    const PortLookup found = map.lookUp(number);
    switch (found.status) {
        case PortLookup::Status::Found:
            path = found.realPath;
            return std::nullopt;
        case PortLookup::Status::SystemConsole:
            return PortError{PortFailure::NoSuchPort, messages::kPortSystemConsole};
        case PortLookup::Status::NoSuchPort:
        case PortLookup::Status::NotSerial:
            break;
    }
    return PortError{PortFailure::NoSuchPort, messages::kNoSuchPort};
}

}  // namespace tiltcal::serial
