// SPDX-License-Identifier: MIT
#include "serial/qt_serial_port.h"

#include <QByteArray>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QtGlobal>
#include <algorithm>

#include "messages/label_messages.h"
#include "serial/port_map.h"

#ifndef Q_OS_WIN
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace tiltcal::serial {

namespace {

constexpr int kLargestCount = 32767;  // the count is a 16-bit signed number

}  // namespace

QtSerialPort::QtSerialPort() {
    applySettings();
    serial_.setFlowControl(QSerialPort::NoFlowControl);
    QObject::connect(&serial_, &QSerialPort::errorOccurred,
                     [this](QSerialPort::SerialPortError error) { errorOccurred(error); });
    QObject::connect(&serial_, &QSerialPort::readyRead, [this] {
        if (portOpen()) {
            reportArrival();
        }
    });
    rest_.setSingleShot(true);
    rest_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&rest_, &QTimer::timeout, [this] {
        if (!lost_) {
            listen(true);
        }
    });
}

QtSerialPort::~QtSerialPort() {
    stopWorker_ = true;
    if (worker_.joinable()) {
        worker_.join();
    }
    QObject::disconnect(&serial_, nullptr, nullptr, nullptr);
    serial_.close();
}

bool QtSerialPort::lookUpPort() {
#ifdef Q_OS_WIN
    return true;  // COMn: nothing to look up
#else
    found_.reset();
    wanted_ = commPort_;
    if (!looking_) {
        startLookup(commPort_);
    }
    {
        std::unique_lock<std::mutex> hold(lookupMutex_);
        lookupDoneSignal_.wait_for(hold, kLookupGrace,
                                   [this] { return workerResult_.has_value(); });
    }
    std::optional<Lookup> result = takeResult();
    if (!result || result->number != wanted_) {
        if (result) {
            startLookup(wanted_);  // that one was a numbering for another number
        }
        return false;  // lookupDone() goes on
    }
    wanted_ = 0;
    found_ = std::move(result);
    return true;
#endif
}

void QtSerialPort::numberAdaptersSoon() {
#ifndef Q_OS_WIN
    if (!looking_) {
        startLookup(commPort_);
    }
#endif
}

void QtSerialPort::startLookup(int number) {
    if (worker_.joinable()) {
        worker_.join();  // done: its result has come
    }
    looking_ = true;
    worker_ = std::thread([this, number] {
        Lookup result;
        result.number = number;
        result.failure = resolvePort(number, result.path, &stopWorker_);
        {
            const std::lock_guard<std::mutex> hold(lookupMutex_);
            workerResult_ = std::move(result);
        }
        lookupDoneSignal_.notify_all();
        // Posted to the port's object: dropped with it, should the port go first.
        QMetaObject::invokeMethod(
            &serial_, [this] { lookupDone(); }, Qt::QueuedConnection);
    });
}

std::optional<QtSerialPort::Lookup> QtSerialPort::takeResult() {
    std::optional<Lookup> result;
    {
        const std::lock_guard<std::mutex> hold(lookupMutex_);
        result.swap(workerResult_);
    }
    if (result) {
        looking_ = false;
        worker_.join();
    }
    return result;
}

void QtSerialPort::lookupDone() {
    std::optional<Lookup> result = takeResult();
    if (!result) {
        return;  // taken by the click already
    }
    if (wanted_ == 0) {
        return;  // a numbering nobody waits for
    }
    if (result->number != wanted_) {
        startLookup(wanted_);  // the number changed while the worker ran
        return;
    }
    wanted_ = 0;
    found_ = std::move(result);
    reportLookedUp();
}

void QtSerialPort::setSettings(const PortSettings& settings) {
    settings_ = settings;
    // Applied to an open port at once; a closed one takes it at the next open.
    applySettings();
}

void QtSerialPort::applySettings() {
    serial_.setBaudRate(settings_.baud);
    serial_.setDataBits(static_cast<QSerialPort::DataBits>(settings_.dataBits));
    switch (settings_.parity) {
        case Parity::None:
            serial_.setParity(QSerialPort::NoParity);
            break;
        case Parity::Even:
            serial_.setParity(QSerialPort::EvenParity);
            break;
        case Parity::Odd:
            serial_.setParity(QSerialPort::OddParity);
            break;
    }
    serial_.setStopBits(settings_.stopBits == StopBits::Two ? QSerialPort::TwoStop
                                                            : QSerialPort::OneStop);
}

bool QtSerialPort::portOpen() const {
    return serial_.isOpen() && !lost_;
}

PortResult QtSerialPort::open() {
    if (portOpen()) {
        return PortError{PortFailure::InUse, messages::kPortInUse};
    }
    if (lost_) {
        lost_ = false;
        serial_.close();
    }
    // The real path: one device under two names is one device for the lock and exclusive mode.
    QString path;
    if (found_ && found_->number == commPort_) {
        const Lookup lookup = std::move(*found_);
        found_.reset();
        if (lookup.failure) {
            return lookup.failure;
        }
        path = lookup.path;
    } else if (PortResult missing = resolvePort(commPort_, path)) {
        return missing;
    }
#ifndef Q_OS_WIN
    // QSerialPort reports a held device and a forbidden one alike; tell them apart here.
    const QByteArray local = path.toLocal8Bit();
    if (::access(local.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        return PortError{PortFailure::AccessDenied, messages::kPortAccessDenied};
    }
#endif
    serial_.setPortName(path);
    openedPath_ = path;
    applySettings();
    if (serial_.open(QIODevice::ReadWrite)) {
        openedAfresh();
        // What reached the device while nobody had it open is not received.
        serial_.clear(QSerialPort::Input);
        askForLowLatency();
        return std::nullopt;
    }
    switch (serial_.error()) {
        case QSerialPort::DeviceNotFoundError:
            return PortError{PortFailure::NoSuchPort, messages::kNoSuchPort};
        case QSerialPort::PermissionError:  // Qt's lock file or the device's exclusive mode
        case QSerialPort::OpenError:
#ifndef Q_OS_WIN
            // A lock file whose process has ended holds the port for nobody.
            if (const SerialLock lock = PortMap(QString(), QString(), {}).serialLock(path);
                lock.exists() && lock.stale) {
                return PortError{PortFailure::LockStale, messages::kPortLockStale};
            }
#endif
            return PortError{PortFailure::InUse, messages::kPortInUse};
        default:
            return PortError{PortFailure::SetupFailed, messages::kPortSetupFailed};
    }
}

void QtSerialPort::close() {
    lost_ = false;
    rest_.stop();
    serial_.close();
}

void QtSerialPort::restArrivals(std::chrono::nanoseconds rest) {
#ifdef Q_OS_WIN
    (void)rest;
#else
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(rest);
    if (!portOpen() || lost_ || ms.count() <= 0) {
        return;
    }
    listen(false);
    rest_.start(ms);
#endif
}

int QtSerialPort::inBufferCount() {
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
        return PortError{PortFailure::NotOpen, messages::kPortNotOpen};
    }
    const qint64 written =
        serial_.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    if (written != static_cast<qint64>(size)) {
        return PortError{PortFailure::WriteFailed, messages::kPortWriteFailed};
    }
    // Hand the bytes to the device now, without waiting for the event loop or for the line.
    serial_.flush();
    return std::nullopt;
}

void QtSerialPort::driverReports(QSerialPort::SerialPortError error) {
    if (error == QSerialPort::ResourceError) {
        listen(false);  // as QSerialPort's own read does before it reports one
    }
    emit serial_.errorOccurred(error);
}

void QtSerialPort::errorOccurred(QSerialPort::SerialPortError error) {
    // clearError() reports NoError through this same signal: no fault, and handling it would
    // come back here without end.
    if (error == QSerialPort::NoError || handlingError_ || !serial_.isOpen() || lost_) {
        return;
    }
    struct Handling {
        bool& on;
        explicit Handling(bool& flag) : on(flag) { on = true; }
        ~Handling() { on = false; }
    } handling(handlingError_);
    PortFault fault = PortFault::Other;
    switch (error) {
        case QSerialPort::ReadError:
            fault = PortFault::ReadFailed;
            break;
        case QSerialPort::ResourceError:
            fault = PortFault::ResourceError;
            break;
#ifdef Q_OS_WIN
        case QSerialPort::UnknownError:  // a wait on the line failing: under wine, a far end gone
            fault = PortFault::ReadFailed;
            break;
#endif
        default:
            break;  // writes report their own failure; settings never fail
    }
    const DeviceCheck device = probe_ ? probe_(checkDevice()) : checkDevice();
    if (!faultEndsPort(fault, device)) {
        serial_.clearError();
        if (faultIsReadElsewhere(fault, device)) {
            // QSerialPort stops listening to the device after a read that found nothing (EAGAIN
            // is a resource error to it): listen again, from the event loop, once it is done.
            QMetaObject::invokeMethod(
                &serial_, [this] { listen(true); }, Qt::QueuedConnection);
            reportReadElsewhere(
                PortError{PortFailure::ReadElsewhere, messages::kPortReadElsewhere});
        }
        return;
    }
    // The port is done. It is closed from the event loop rather than from inside QSerialPort's
    // own read handling; until then it counts as closed and further errors are ignored.
    lost_ = true;
    QMetaObject::invokeMethod(
        &serial_, [this] { endLostPort(); }, Qt::QueuedConnection);
}

DeviceCheck QtSerialPort::checkDevice() const {
    DeviceCheck check;
#ifndef Q_OS_WIN
    const int fd = static_cast<int>(serial_.handle());
    if (fd < 0) {
        check.hungUp = true;
        return check;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        check.hungUp = true;
    }
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0 && (errno == EIO || errno == ENODEV || errno == ENXIO)) {
        check.statusLost = true;
    }
    struct stat st {};
    if (::stat(openedPath_.toLocal8Bit().constData(), &st) != 0 && errno == ENOENT) {
        check.nodeGone = true;
    }
#else
    // Windows reports a removed device as a resource error of its own. A far end that is gone
    // (a pulled adapter; under wine, a pseudo-terminal closed at the other end) gives a read
    // error; the device's word then is whether it still tells its line status.
    check.statusLost = serial_.error() == QSerialPort::ResourceError;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(serial_.handle(), &errors, &status)) {
        check.statusLost = true;
    }
#endif
    return check;
}

void QtSerialPort::askForLowLatency() {
#ifdef Q_OS_LINUX
    // A USB adapter then hands over what it holds at once instead of once per latency period
    // (16 ms on FTDI chips). Drivers that know no such mode (a pseudo-terminal) refuse; fine.
    const int fd = static_cast<int>(serial_.handle());
    serial_struct serial{};
    if (fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &serial) == 0 &&
        (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        [[maybe_unused]] const int refused = ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif
}

void QtSerialPort::listen(bool on) {
    if (!portOpen()) {
        return;
    }
    // The read notifier is a child of the port; it is made at the open and deleted at the close.
    for (QSocketNotifier* notifier :
         serial_.findChildren<QSocketNotifier*>(Qt::FindDirectChildrenOnly)) {
        if (notifier->type() == QSocketNotifier::Read) {
            notifier->setEnabled(on);
        }
    }
}

void QtSerialPort::endLostPort() {
    if (!lost_) {
        return;  // closed or re-opened by its owner meanwhile
    }
    lost_ = false;
    serial_.close();
    reportHangUp(PortError{PortFailure::HungUp, messages::kPortHungUp});
}

// The texts for the window come from the station's port map.
namespace {

Text toText(const QString& s) {
    const QList<uint> ucs4 = s.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

}  // namespace

Text QtSerialPort::failureDetail(const PortError& failure) const {
#ifdef Q_OS_WIN
    (void)failure;
    return {};
#else
    return toText(portFailureText(systemPortMap(), commPort_, failure));
#endif
}

Text QtSerialPort::describeNumber(int number) const {
#ifdef Q_OS_WIN
    return toText(QStringLiteral("串口%1 = COM%1").arg(number));
#else
    return toText(portNumberText(systemPortMap(), number));
#endif
}

}  // namespace tiltcal::serial
