#include "serial/serial_port.h"

namespace tiltcal::serial {

bool faultEndsPort(PortFault fault, const DeviceCheck& device) {
    switch (fault) {
        case PortFault::ReadFailed:
        case PortFault::ResourceError:
            return device.hungUp || device.statusLost || device.nodeGone;
        case PortFault::Other:
            return false;
    }
    return false;
}

}  // namespace tiltcal::serial
