// SPDX-License-Identifier: MIT
#pragma once
// An export written whole or not at all.
//
// QSaveFile alone is not enough: Qt 6.4.2's commit() reports success when its last flush failed
// (a full disk), and then renames a short or empty file over an earlier export of the same name.
// So the bytes are flushed and synced by hand, the size checked before the rename and again
// after it: an earlier file stays until the new one is on disk in full, and a failure is said.

#include <QByteArray>
#include <QString>

namespace tiltcal::trend {

/// Writes `bytes` as the file `path`. False, with the reason in `why`, when not every byte is on
/// disk; an earlier file of that name is then as it was (unless only the rename's end failed).
bool writeWholeFile(const QString& path, const QByteArray& bytes, QString& why);

}  // namespace tiltcal::trend
