#include "serial/qt_serial_port.h"

#include <QByteArray>
#include <QFileInfo>
#include <QMetaObject>
#include <QtGlobal>
#include <algorithm>

#include "serial/pollers.h"
#include "serial/port_map.h"

#ifndef Q_OS_WIN
#include <unistd.h>

#include <cerrno>
#endif

namespace tiltcal::serial {

namespace {

constexpr int kLargestCount = 32767;  // the count is a 16-bit signed number

const Text kTextNoSuchPort = U"串口不存在";
const Text kTextInUse = U"串口被占用";
const Text kTextAccessDenied = U"无权使用串口";
const Text kTextSetupFailed = U"串口无法打开";
const Text kTextNotOpen = U"串口未打开";
const Text kTextWriteFailed = U"串口发送失败";
const Text kTextHungUp = U"串口已断开";

}  // namespace

QtSerialPort::QtSerialPort() {
    serial_.setBaudRate(QSerialPort::Baud9600);
    serial_.setDataBits(QSerialPort::Data8);
    serial_.setParity(QSerialPort::NoParity);
    serial_.setStopBits(QSerialPort::OneStop);
    serial_.setFlowControl(QSerialPort::NoFlowControl);
    QObject::connect(&serial_, &QSerialPort::errorOccurred,
                     [this](QSerialPort::SerialPortError error) { errorOccurred(error); });
}

QtSerialPort::~QtSerialPort() {
    QObject::disconnect(&serial_, nullptr, nullptr, nullptr);
    serial_.close();
}

void QtSerialPort::setSettings(const Text& settings) {
    settings_ = settings;
    // Applied to an open port at once; a closed one takes it at the next open.
    serial_.setBaudRate(baudOfSettings(settings));
}

bool QtSerialPort::portOpen() const {
    return serial_.isOpen() && !lost_;
}

PortResult QtSerialPort::open() {
    if (portOpen()) {
        return PortError{kPortInUse, kTextInUse};
    }
    if (lost_) {
        lost_ = false;
        serial_.close();
    }
    // The real path: one device under two names is one device for the lock and exclusive mode.
    QString path;
    if (PortResult missing = resolvePort(commPort_, path)) {
        return missing;
    }
#ifndef Q_OS_WIN
    // QSerialPort reports a held device and a forbidden one alike; tell them apart here.
    const QByteArray local = path.toLocal8Bit();
    if (::access(local.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        return PortError{kPortAccessDenied, kTextAccessDenied};
    }
#endif
    serial_.setPortName(path);
    serial_.setBaudRate(baudOfSettings(settings_));
    if (serial_.open(QIODevice::ReadWrite)) {
        // What reached the device while nobody had it open is not received.
        serial_.clear(QSerialPort::Input);
        return std::nullopt;
    }
    switch (serial_.error()) {
        case QSerialPort::DeviceNotFoundError:
            return PortError{kNoSuchPort, kTextNoSuchPort};
        case QSerialPort::PermissionError:  // Qt's lock file or the device's exclusive mode
        case QSerialPort::OpenError:
            return PortError{kPortInUse, kTextInUse};
        default:
            return PortError{kPortSetupFailed, kTextSetupFailed};
    }
}

void QtSerialPort::close() {
    lost_ = false;
    serial_.close();
}

int QtSerialPort::inBufferCount() {
    if (!portOpen()) {
        return 0;
    }
    takeFromDevice();
    if (!portOpen()) {
        return 0;
    }
    return static_cast<int>(std::min<qint64>(serial_.bytesAvailable(), kLargestCount));
}

std::size_t QtSerialPort::input(std::vector<std::uint8_t>& out) {
    out.clear();
    if (!portOpen()) {
        return 0;
    }
    takeFromDevice();
    // Straight into the caller's buffer, which keeps its room from one take to the next.
    out.resize(static_cast<std::size_t>(std::max<qint64>(serial_.bytesAvailable(), 0)));
    const qint64 n = out.empty() ? 0
                                 : serial_.read(reinterpret_cast<char*>(out.data()),
                                                static_cast<qint64>(out.size()));
    out.resize(static_cast<std::size_t>(std::max<qint64>(n, 0)));
    return out.size();
}

PortResult QtSerialPort::output(const std::uint8_t* data, std::size_t size) {
    if (!portOpen()) {
        return PortError{kPortNotOpen, kTextNotOpen};
    }
    const qint64 written =
        serial_.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    if (written != static_cast<qint64>(size)) {
        return PortError{kPortWriteFailed, kTextWriteFailed};
    }
    // Hand the bytes to the device now, without waiting for the event loop or for the line.
    serial_.flush();
    return std::nullopt;
}

void QtSerialPort::takeFromDevice() {
    // Without waiting: whatever the device holds right now joins the receive queue, so that the
    // count is that of this moment, not of the last pass of the event loop.
    if (portOpen()) {
        serial_.waitForReadyRead(0);
    }
}

void QtSerialPort::errorOccurred(QSerialPort::SerialPortError error) {
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError) {
        return;
    }
    if (!serial_.isOpen() || lost_) {
        return;
    }
    // The port is done. It is closed from the event loop rather than from inside QSerialPort's
    // own read handling; until then it counts as closed and further errors are ignored.
    lost_ = true;
    QMetaObject::invokeMethod(
        &serial_, [this] { endLostPort(); }, Qt::QueuedConnection);
}

void QtSerialPort::endLostPort() {
    if (!lost_) {
        return;  // closed or re-opened by its owner meanwhile
    }
    lost_ = false;
    serial_.close();
    reportHangUp(PortError{kPortHungUp, kTextHungUp});
}

}  // namespace tiltcal::serial
