/*
 * Weighs a driver fault against the device's own answer, so that one fault never counts as both
 * port lost and bytes read elsewhere.
 */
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
    // Reached only by a value outside the enumerators.
    return false;
}

bool faultIsReadElsewhere(PortFault fault, const DeviceCheck& device) {
    // ReadFailed with all three flags false gives true; any flag set gives false.
    return fault != PortFault::Other && !faultEndsPort(fault, device);
}

}  // namespace tiltcal::serial
