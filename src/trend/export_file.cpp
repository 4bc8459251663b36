// SPDX-License-Identifier: MIT
#include "trend/export_file.h"

#include <QFileInfo>
#include <QSaveFile>

#ifndef Q_OS_WIN
#include <unistd.h>

#include <cerrno>
#endif

namespace tiltcal::trend {

namespace {

// The file's bytes reach the disk (or the share) before the rename: a full disk that a write
// did not report yet reports it here. (On Windows the commit syncs the file itself.)
bool syncToDisk(QSaveFile& file, QString& why) {
    if (!file.flush()) {
        why = file.errorString();
        return false;
    }
#ifndef Q_OS_WIN
    if (::fsync(file.handle()) != 0 && errno != EINVAL) {  // EINVAL: a file that cannot sync
        why = errno == ENOSPC   ? QStringLiteral("磁盘已满")
              : errno == EDQUOT ? QStringLiteral("超出磁盘配额")
                                : QStringLiteral("写入出错（错误 %1）").arg(errno);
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
