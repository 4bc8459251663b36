#include "trend/export_file.h"

#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tiltcal::trend {

namespace {

// The file's bytes reach the disk (or the share) before the rename: a full disk that a write
// did not report yet reports it here.
bool syncToDisk(QSaveFile& file, QString& why) {
    if (!file.flush()) {
        why = file.errorString();
        return false;
    }
#ifdef Q_OS_WIN
    if (::_commit(file.handle()) != 0) {
        why = QStringLiteral("无法写到磁盘上");
        return false;
    }
#else
    if (::fsync(file.handle()) != 0 && errno != EINVAL) {  // EINVAL: a file that cannot sync
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#endif
    return true;
}

}  // namespace

bool writeWholeFile(const QString& path, const QByteArray& bytes, QString& why) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        why = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !syncToDisk(file, why) ||
        file.size() != bytes.size()) {
        if (why.isEmpty()) {
            why = file.errorString();
        }
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        why = file.errorString();
        return false;
    }
    if (QFileInfo(path).size() != bytes.size()) {
        why = QStringLiteral("写入后文件只有 %1 字节，应为 %2 字节")
                  .arg(QFileInfo(path).size())
                  .arg(bytes.size());
        return false;
    }
    return true;
}

}  // namespace tiltcal::trend
