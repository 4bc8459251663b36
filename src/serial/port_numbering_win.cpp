// SPDX-License-Identifier: MIT
// On Windows port n is COMn, and the station file's folder says nothing beyond its permissions.
#include "messages/label_messages.h"
#include "serial/port_map.h"
#include "serial/port_map_detail.h"

namespace tiltcal::serial {

QString detail::stationFileRefusal(const QString& stationFile) {
    (void)stationFile;
    return {};
}

PortResult resolvePort(int number, QString& path, const std::atomic<bool>* stop) {
    (void)stop;
    path.clear();
    if (number <= 0) {
        return PortError{PortFailure::NoSuchPort, messages::kNoSuchPort};
    }
    path = QStringLiteral("COM%1").arg(number);
    return std::nullopt;
}

}  // namespace tiltcal::serial
