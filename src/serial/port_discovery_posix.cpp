// SPDX-License-Identifier: MIT
// The port map's questions to a POSIX system: is a node a serial device, who holds its lock
// file, may this user open it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include "serial/port_map.h"
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h>
#endif

namespace tiltcal::serial {

namespace {

// Where serial programs keep a device's lock file, QSerialPort among them: the first that holds
// one is the one that counts.
const char* const kLockFolders[] = {
    "/var/lock",       "/run/lock", "/etc/locks", "/var/spool/locks",
    "/var/spool/uucp", "/tmp",      "/var/tmp",   "/var/lock/lockdev",
};

}  // namespace

bool isSerialDeviceNode(const QString& node) {
    struct stat st {};
    if (::stat(QFile::encodeName(node).constData(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
#ifdef Q_OS_LINUX
    // "name  /dev/path  major  minors  type", one line a tty driver.
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly)) {
        return true;  // no list to ask: a character device it is
    }
    const unsigned long majorOf = major(st.st_rdev);
    const unsigned long minorOf = minor(st.st_rdev);
    for (const QByteArray& line : drivers.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        const auto n = f.size();
        if (n < 5) {
            continue;
        }
        // /dev/tty, /dev/console, /dev/ptmx and the pseudo-terminal masters are no lines.
        const QByteArray& type = f[n - 1];
        if (type.startsWith("system") || type == "pty:master") {
            continue;
        }
        bool ok = false;
        if (f[n - 3].toULong(&ok) != majorOf || !ok) {
            continue;
        }
        const QList<QByteArray> range = f[n - 2].split('-');
        const unsigned long low = range[0].toULong();
        const unsigned long high = range.size() > 1 ? range[1].toULong() : low;
        if (minorOf >= low && minorOf <= high) {
            return true;
        }
    }
    return false;
#else
    return true;
#endif
}

SerialLock PortMap::serialLock(const QString& realPath) const {
    SerialLock lock;
    if (!realPath.startsWith(QLatin1String("/dev/"))) {
        return lock;
    }
    // "/dev/pts/3" is locked as "LCK..pts_3".
    const QString name = QStringLiteral("LCK..") + realPath.mid(5).replace(QLatin1Char('/'), '_');
    for (const char* folder : kLockFolders) {
        const QString path = inTree(QLatin1String(folder)) + QLatin1Char('/') + name;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const QString canonical = fromTree(QFileInfo(path).canonicalFilePath());
        lock.path =
            canonical.isEmpty() ? QLatin1String(folder) + QLatin1Char('/') + name : canonical;
        lock.ownedByMe = st.st_uid == ::geteuid();
        // The process id as text on the first line (Qt's and the UUCP form alike); a file in
        // another form names no process we can ask about, and counts as held.
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const long long pid = f.readLine(64).trimmed().toLongLong(&ok);
            if (ok && pid > 0) {
                lock.pid = pid;
                lock.stale = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
                lock.program = QString::fromUtf8(f.readLine(64).trimmed());
                if (lock.program.isEmpty() && !lock.stale) {
                    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
                    if (comm.open(QIODevice::ReadOnly)) {
                        lock.program = QString::fromUtf8(comm.readLine(64).trimmed());
                    }
                }
            }
        }
        return lock;
    }
    return lock;
}

void PortMap::probeOpen(PortEntry& e) const {
    if (!e.lookup.realPath.isEmpty()) {
        const QByteArray node = QFile::encodeName(inTree(e.lookup.realPath));
        e.accessible = ::access(node.constData(), R_OK | W_OK) == 0;
        e.lock = serialLock(e.lookup.realPath);
    }
}

}  // namespace tiltcal::serial
