#pragma once
// The serial port over QSerialPort.
//
// Port number n opens COMn on Windows; elsewhere the device that port_map.h finds for n, by its
// real path. The count of waiting bytes
// and the take of them first collect, without waiting, whatever the device holds at that
// moment; the event loop also collects received bytes as it runs. Nothing here reacts to
// arriving bytes: they wait until a poller takes them.
//
// A read or resource error of an open port (a USB adapter pulled, the far end of a
// pseudo-terminal gone) ends that port: it is closed once, the hang-up is reported once, and
// nothing is left running for it.

#include <QSerialPort>
#include <QString>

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
    void close() override;
    int inBufferCount() override;
    std::size_t input(std::vector<std::uint8_t>& out) override;
    using SerialPort::output;
    PortResult output(const std::uint8_t* data, std::size_t size) override;

  private:
    void takeFromDevice();
    void errorOccurred(QSerialPort::SerialPortError error);
    void endLostPort();

    QSerialPort serial_;
    int commPort_ = 1;
    Text settings_ = U"9600,N,8,1";
    // Set at the first read or resource error of the open port, until it has been closed.
    bool lost_ = false;
};

}  // namespace tiltcal::serial
