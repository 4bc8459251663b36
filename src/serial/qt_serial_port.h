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

#include <QSerialPort>
#include <QString>
#include <functional>

#include "serial/serial_port.h"

namespace tiltcal::serial {

class QtSerialPort final : public SerialPort {
  public:
    QtSerialPort();
    ~QtSerialPort() override;
    QtSerialPort(const QtSerialPort&) = delete;
    QtSerialPort& operator=(const QtSerialPort&) = delete;

    int commPort() const override { return commPort_; }
    void setCommPort(int number) override { commPort_ = number; }
    Text settings() const override { return settings_; }
    void setSettings(const Text& settings) override;
    bool portOpen() const override;
    PortResult open() override;
    Text failureDetail(const PortError& failure) const override;
    Text describeNumber(int number) const override;
    void close() override;
    int inBufferCount() override;
    std::size_t input(std::vector<std::uint8_t>& out) override;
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

    QSerialPort serial_;
    QString openedPath_;  // the device path of the last open
    int commPort_ = 1;
    Text settings_ = U"9600,N,8,1";
    // Set at the first read or resource error of the open port, until it has been closed.
    bool lost_ = false;
    // Set while a driver error is handled: what the handling makes QSerialPort report (the
    // NoError of clearError()) is not handled again.
    bool handlingError_ = false;
    // Another reader has been told for this open.
    bool readElsewhereTold_ = false;
    DeviceProbe probe_;
};

}  // namespace tiltcal::serial
