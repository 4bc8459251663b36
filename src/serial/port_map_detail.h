// SPDX-License-Identifier: MIT
#pragma once
// What the port map's files share: the names a device or a variable goes by, and the one
// platform check the station file's numbering asks for.
#include <QString>

namespace tiltcal::serial::detail {

inline const QString kVariablePrefix = QStringLiteral("TILTCAL_COM");
inline const QString kByIdFolder = QStringLiteral("/dev/serial/by-id");

// "ttyS12" -> 12, for the names matching `prefix` followed by digits only; -1 otherwise.
inline int indexAfter(const QString& name, const QString& prefix) {
    if (!name.startsWith(prefix) || name.size() == prefix.size()) {
        return -1;
    }
    bool ok = false;
    const int index = name.mid(prefix.size()).toInt(&ok);
    return ok && index >= 0 ? index : -1;
}

inline bool isAdapterName(const QString& name) {
    return indexAfter(name, QStringLiteral("ttyUSB")) >= 0 ||
           indexAfter(name, QStringLiteral("ttyACM")) >= 0;
}

// Why the folder or the file refuses the station file, as the system tells it; empty when the
// system has nothing to say (then the folder's permissions and a full disk are what is left).
QString stationFileRefusal(const QString& stationFile);

}  // namespace tiltcal::serial::detail
