// SPDX-License-Identifier: MIT
#pragma once
// The file log: a line for each file step of the record files (create, append, rename, delete)
// with its path and its outcome, for a station engineer who wants to see what reached the disk.
// This library links no logging framework: the program hands it a FileLog (the console sends
// the lines to the Qt category "tiltcal.records"). Off by default; while off, or while its
// `enabled` says no, a step makes no line and costs one load of a pointer.

#include <string_view>

namespace tiltcal::records {

struct FileLog {
    /// Asked before each line is made; nullptr: always on.
    bool (*enabled)() = nullptr;
    /// Takes one line (UTF-8, no line end). Called on the thread of the step: the record
    /// writer's thread too.
    void (*write)(std::string_view line) = nullptr;
};

/// From now on the file steps go to `log` (which must outlive its use); nullptr: off.
void setFileLog(const FileLog* log);

}  // namespace tiltcal::records
