// SPDX-License-Identifier: MIT
#include "serial/serial_port.h"

namespace tiltcal::serial {

// Sorts a failed read by what the device itself reports: one sign of loss in DeviceCheck is enough
// to end the port, and a read fault without one is put down to another reader. PortFault::Other
// belongs to neither group, so the two predicates are never both true.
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

const char* failureName(PortFailure failure) {
    switch (failure) {
        case PortFailure::NoSuchPort:
            return "no-such-port";
        case PortFailure::InUse:
            return "in-use";
        case PortFailure::LockStale:
            return "lock-stale";
        case PortFailure::AccessDenied:
            return "access-denied";
        case PortFailure::SetupFailed:
            return "setup-failed";
        case PortFailure::NotOpen:
            return "not-open";
        case PortFailure::WriteFailed:
            return "write-failed";
        case PortFailure::HungUp:
            return "hung-up";
        case PortFailure::ReadElsewhere:
            return "read-elsewhere";
        case PortFailure::NumberOutOfRange:
            return "number-out-of-range";
    }
    return "unknown";
}

bool faultIsReadElsewhere(PortFault fault, const DeviceCheck& device) {
    // ReadFailed with all three flags false gives true; the same fault with nodeGone set gives
    // false, because the port then ends.
    return fault != PortFault::Other && !faultEndsPort(fault, device);
}

}  // namespace tiltcal::serial
