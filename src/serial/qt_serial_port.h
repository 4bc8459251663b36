// SPDX-License-Identifier: MIT
#pragma once
// The serial port over QSerialPort.
//
// Port number n opens COMn on Windows; elsewhere the device that port_map.h finds for n, by its
// real path. The event loop collects
// received bytes as they come and the arrival handler is called (QSerialPort's readyRead); the
// count and the take give what has been collected, and never read the device themselves: a
// read of our own would leave the event loop's next read notification with nothing, which the
// driver reports as a failed read.
//
// A failed read ends the port only when the device confirms it is gone (faultEndsPort): a USB
// adapter pulled, the far end of a pseudo-terminal closed. Then it is closed once, the hang-up
// is reported once, and nothing is left running for it. A failed read on a device that stays
// means another program took the bytes (faultIsReadElsewhere): that is told once per open, and
// the port keeps listening, for QSerialPort stops listening after such a read. On Linux the
// open asks the driver for low-latency mode, so that a USB adapter hands over what it received
// at once.

//
// The lookup of the device (lookUpPort) runs on a worker thread of the port's own: numbering
// the station's adapters may wait up to 5 s for another console's lock, and reads the station
// file, which may hold thousands of entries. The click waits for the worker kLookupGrace at
// most, which is all it takes when nobody else is numbering, so that the open is done within the
// click as before; beyond that the window goes on and the open follows when the worker is done.
// The worker is told to stop and joined when the port goes: its only wait checks that every
// 20 ms.
//
// An open refused because the device is "in use" is looked at once more: when its lock file
// names a process that no longer runs, the failure is PortFailure::LockStale, not
// PortFailure::InUse.

#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "serial/serial_port.h"

namespace tiltcal::serial {

class QtSerialPort final : public SerialPort {
  public:
    /// How long a click waits for the lookup before the window goes on without it.
    static constexpr std::chrono::milliseconds kLookupGrace{50};

    QtSerialPort();
    ~QtSerialPort() override;
    QtSerialPort(const QtSerialPort&) = delete;
    QtSerialPort& operator=(const QtSerialPort&) = delete;

    int commPort() const override { return commPort_; }
    void setCommPort(int number) override { commPort_ = number; }
    PortSettings settings() const override { return settings_; }
    void setSettings(const PortSettings& settings) override;
    bool portOpen() const override;
    PortResult open() override;
    bool lookUpPort() override;
    /// Numbers the station's USB adapters on the worker (at start-up); nothing waits for it.
    void numberAdaptersSoon();
    Text failureDetail(const PortError& failure) const override;
    Text describeNumber(int number) const override;
    void close() override;
    int inBufferCount() override;
    std::size_t input(std::vector<std::uint8_t>& out) override;
    /// Stops reading the device for `rest` (whole milliseconds, rounded down: never longer),
    /// then reads what came meanwhile at once. Linux only: on Windows QSerialPort reads by
    /// overlapped requests and the rest is ignored.
    void restArrivals(std::chrono::nanoseconds rest) override;
    using SerialPort::output;
    PortResult output(const std::uint8_t* data, std::size_t size) override;

    /// What the device says about itself after a driver error, made from the device's own
    /// answer: a test hands in answers a pseudo-terminal cannot give (empty: the device's own).
    using DeviceProbe = std::function<DeviceCheck(const DeviceCheck& device)>;
    void setDeviceProbe(DeviceProbe probe) { probe_ = std::move(probe); }
    /// QSerialPort reports `error` as its driver would, and stops reading the device first for a
    /// resource error, as it does then (for tests: the faults a pseudo-terminal cannot make).
    void driverReports(QSerialPort::SerialPortError error);

  private:
    void errorOccurred(QSerialPort::SerialPortError error);
    /// What the device says about itself right now.
    DeviceCheck checkDevice() const;
    void askForLowLatency();
    void endLostPort();
    /// QSerialPort's reading of the device, on or off.
    void listen(bool on);
    /// settings_ onto QSerialPort.
    void applySettings();
    struct Lookup {
        int number = 0;
        PortResult failure;
        QString path;
    };
    void startLookup(int number);
    void lookupDone();
    /// The worker's result, when it has come: the worker is joined and it is the lookup's end.
    std::optional<Lookup> takeResult();

    QSerialPort serial_;
    QTimer rest_;         // while it runs, the device is not read
    QString openedPath_;  // the device path of the last open
    int commPort_ = 1;
    PortSettings settings_;
    // Set at the first read or resource error of the open port, until it has been closed.
    bool lost_ = false;
    // Set while a driver error is handled: what the handling makes QSerialPort report (the
    // NoError of clearError()) is not handled again.
    bool handlingError_ = false;
    DeviceProbe probe_;

    std::thread worker_;
    std::atomic<bool> stopWorker_{false};
    std::mutex lookupMutex_;
    std::condition_variable lookupDoneSignal_;
    std::optional<Lookup> workerResult_;  // written by the worker, taken on the port's thread
    bool looking_ = false;
    int wanted_ = 0;               // the number a lookUpPort() waits for; 0: none
    std::optional<Lookup> found_;  // for the next open of that number
};

}  // namespace tiltcal::serial
