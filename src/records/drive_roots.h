// SPDX-License-Identifier: MIT
#pragma once
// Where the drive letters of the record files live. The console addresses its files by drive
// letter (C: for the data log, F: for the factory record); each platform maps a letter to a root
// directory. The current drive of a run is a letter in the run state; nothing changes the
// process's working directory.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "protocol/text.h"

namespace tiltcal::records {

class DriveRoots {
  public:
    virtual ~DriveRoots() = default;
    /// The root directory of `drive` ('C', 'F'; lower case is accepted), or nullopt when that
    /// drive is missing. Asked again at every file step, so a drive that goes away or comes back
    /// during a run is seen at the next step.
    virtual std::optional<std::filesystem::path> root(char drive) const = 0;
};

/// The station's drives.
/// - Windows: "C:\", "F:\" (any letter), present when the directory exists.
/// - POSIX: C: is $TILTCAL_DRIVE_C and F: is $TILTCAL_DRIVE_F when the variable is set and not
///   empty; a directory named by a variable is never created, and when it is missing the drive is
///   missing. Otherwise $HOME/tiltcal/C and $HOME/tiltcal/F, created when first asked for. Other
///   letters are missing.
class EnvironmentDriveRoots final : public DriveRoots {
  public:
    std::optional<std::filesystem::path> root(char drive) const override;
};

/// Drives mapped to directories given by the caller (tests, demos). A drive is present when it
/// is mapped and its directory exists; nothing is created. May be mapped and unmapped while the
/// record queue's thread asks for a root.
class MappedDriveRoots final : public DriveRoots {
  public:
    MappedDriveRoots() = default;
    explicit MappedDriveRoots(std::map<char, std::filesystem::path> roots);

    void map(char drive, std::filesystem::path dir);
    void unmap(char drive);
    std::optional<std::filesystem::path> root(char drive) const override;

  private:
    mutable std::mutex mutex_;
    std::map<char, std::filesystem::path> roots_;
};

/// 'c' -> 'C'; other characters unchanged.
char driveLetter(char drive);

/// Where EnvironmentDriveRoots looks for `drive` and what sets it, for the whole story of a file
/// failure: "C盘是 TILTCAL_DRIVE_C 所指的文件夹 /mnt/c。" or "C盘是文件夹 /home/u/tiltcal/C
/// （可用 TILTCAL_DRIVE_C 指到别处）。"; on Windows "C盘是 C:\。".
Text environmentDriveNote(char drive);

}  // namespace tiltcal::records
