// SPDX-License-Identifier: MIT
// On Windows a port number is COMn: the device tree's questions have no answer to give.
#include "serial/port_map.h"

namespace tiltcal::serial {

bool isSerialDeviceNode(const QString& node) {
    (void)node;
    return true;
}

SerialLock PortMap::serialLock(const QString& realPath) const {
    (void)realPath;
    return {};
}

void PortMap::probeOpen(PortEntry& e) const {
    (void)e;
}

}  // namespace tiltcal::serial
