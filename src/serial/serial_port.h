// SPDX-License-Identifier: MIT
#pragma once
// The serial port as the console uses it: port number, line settings, open/close, count of
// waiting bytes, take all waiting bytes, write a whole byte array, and a call when bytes arrive.
// Failures come back as a PortFailure with a text of their own; the window tells "no such port"
// and "in use" apart from the rest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/text.h"
#include "serial/port_settings.h"

namespace tiltcal::serial {

/// What went wrong with the port.
enum class PortFailure {
    NoSuchPort,        // no device for the number (or the kernel's console, never opened)
    InUse,             // another program holds the device
    LockStale,         // "in use" by a lock file whose process has ended
    AccessDenied,      // the device node may not be opened by this user
    SetupFailed,       // any other failure to open or set up the device
    NotOpen,           // a write while the port is closed
    WriteFailed,       // the device refused the bytes
    HungUp,            // the open port was lost (adapter pulled, far end gone)
    ReadElsewhere,     // another program takes received bytes from the device
    NumberOutOfRange,  // a port number outside 16 bits: nothing was asked of the port
};

/// A short name of the failure, for logs ("no-such-port").
const char* failureName(PortFailure failure);

struct PortError {
    PortFailure failure = PortFailure::SetupFailed;
    Text text;  // what went wrong, in words the operator can act on (may be empty)
};

/// Empty on success.
using PortResult = std::optional<PortError>;

/// What a port's driver says went wrong while reading.
enum class PortFault {
    ReadFailed,     // a read gave no bytes or failed
    ResourceError,  // the system says the device is unavailable
    Other,          // anything that is no matter of the line (a write, a setting)
};

/// What the device itself says when a read went wrong: whether it is really gone.
struct DeviceCheck {
    bool hungUp = false;      // poll() reports POLLHUP, POLLERR or POLLNVAL
    bool statusLost = false;  // the modem-status request (TIOCMGET) fails with EIO or ENODEV
    bool nodeGone = false;    // the device node no longer exists
};

/// True when `fault` ends the open port. A read that gives nothing is not enough on its own:
/// a notification can come for bytes that were taken already, and a stale errno can make it
/// look like a resource error. Only the device's own word ends the port.
bool faultEndsPort(PortFault fault, const DeviceCheck& device);

/// True when `fault` on a device that stays means that another program took the bytes the port
/// was told of (a modem manager probing a new adapter, a terminal left open on it): readings
/// go missing while it reads.
bool faultIsReadElsewhere(PortFault fault, const DeviceCheck& device);

class SerialPort {
  public:
    virtual ~SerialPort() = default;

    /// Port number used by the next open. Set only while closed.
    virtual int commPort() const = 0;
    virtual void setCommPort(int number) = 0;

    /// Initially 9600 baud, no parity, 8 data bits, 1 stop bit. Takes effect at once, open or
    /// closed; never fails.
    virtual PortSettings settings() const = 0;
    virtual void setSettings(const PortSettings& settings) = 0;

    virtual bool portOpen() const = 0;
    /// Opens with the current number and settings.
    virtual PortResult open() = 0;
    /// Closes the port; does nothing when it is closed.
    virtual void close() = 0;

    /// Received bytes waiting; 0 when none or when the port is closed.
    virtual int inBufferCount() = 0;
    /// Moves all waiting bytes, in arrival order, into `out` (replacing its content); returns
    /// how many. Nothing when the port is closed.
    virtual std::size_t input(std::vector<std::uint8_t>& out) = 0;
    /// Queues all `size` bytes for sending, in order, in one write; the caller does not wait.
    /// Fails (and sends nothing) while the port is closed.
    virtual PortResult output(const std::uint8_t* data, std::size_t size) = 0;
    PortResult output(const protocol::CommandFrame& frame) {
        return output(frame.data(), frame.size());
    }
    /// Nothing that arrives within `rest` from now can complete anything: the port may hold
    /// back its arrival report until then, and report once what came meanwhile (a line that
    /// hands a reply over byte by byte then costs a wake-up every few bytes, not every byte).
    /// A port that cannot hold its reports back ignores it.
    virtual void restArrivals(std::chrono::nanoseconds rest) { (void)rest; }

    /// The whole story of a failure of this port, for a tool tip: the device the number stood
    /// for and what to do. Empty when the port has nothing to add to the failure's text.
    virtual Text failureDetail(const PortError& failure) const {
        (void)failure;
        return {};
    }
    /// What port number `number` stands for on this station (device, other numbers present),
    /// for a tool tip. Empty when the port has nothing to tell.
    virtual Text describeNumber(int number) const {
        (void)number;
        return {};
    }

    /// Finds the device of port commPort() for the next open. True when open() can go ahead at
    /// once; false when the lookup goes on elsewhere (it may wait for another console of this PC
    /// that is numbering the station's adapters): the lookup handler is then called on the
    /// port's thread when it is done, and open() opens what it found.
    virtual bool lookUpPort() { return true; }
    using LookupHandler = std::function<void()>;
    void setLookupHandler(LookupHandler handler) { lookedUp_ = std::move(handler); }

    /// Called when received bytes are waiting to be taken (the port's ready-read), on the
    /// thread that owns the port. Not called while the port is closed.
    using ArrivalHandler = std::function<void()>;
    void setArrivalHandler(ArrivalHandler handler) { arrival_ = std::move(handler); }

    /// Called once when an open port is lost (adapter unplugged, far end gone): the port has
    /// then already been closed. Nothing re-opens it.
    using HangUpHandler = std::function<void(const PortError&)>;
    void setHangUpHandler(HangUpHandler handler) { hangUp_ = std::move(handler); }

    /// Called when another program reads the device too (faultIsReadElsewhere): once per open,
    /// and once more after each readElsewhereOver(). The port stays open and goes on receiving
    /// what it is given.
    using ReadElsewhereHandler = std::function<void(const PortError&)>;
    void setReadElsewhereHandler(ReadElsewhereHandler handler) {
        readElsewhere_ = std::move(handler);
    }
    /// Readings have come through since another reader was told: the next fault of that kind is
    /// told again.
    void readElsewhereOver() { readElsewhereTold_ = false; }

  protected:
    void reportHangUp(const PortError& error) {
        if (hangUp_) {
            hangUp_(error);
        }
    }
    void reportArrival() {
        if (arrival_) {
            arrival_();
        }
    }
    /// Another program read the device: told unless told already (see setReadElsewhereHandler).
    void reportReadElsewhere(const PortError& error) {
        if (readElsewhereTold_) {
            return;
        }
        readElsewhereTold_ = true;
        if (readElsewhere_) {
            readElsewhere_(error);
        }
    }
    /// The port was opened: another reader of this open is told.
    void openedAfresh() { readElsewhereTold_ = false; }
    void reportLookedUp() {
        if (lookedUp_) {
            lookedUp_();
        }
    }

  private:
    LookupHandler lookedUp_;
    HangUpHandler hangUp_;
    ReadElsewhereHandler readElsewhere_;
    ArrivalHandler arrival_;
    bool readElsewhereTold_ = false;
};

}  // namespace tiltcal::serial
