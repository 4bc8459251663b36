// SPDX-License-Identifier: MIT
#pragma once
// One console per station. Every console on a station shares the root of drive C: (the data
// log lives there), so a second console would empty, rename or delete the data log the first one
// is writing. Before it touches any file a console takes an exclusive lock on "tiltcal.lock" in
// the root of C: and writes its process id into it. The lock belongs to the open file, so it
// ends with the process however the process ends (a crash, a kill, a power cut): a lock file
// left behind never blocks the next start. The file itself is never deleted, since deleting a
// lock file while another console opens it would let two consoles hold "the" lock.
//
// Others may delete it, though: a clean-up script, an operator tidying C:, a virus scanner. A
// console whose lock file is gone still holds a lock, but on a file nobody else can open, and a
// second console would make a new file and take that. So on POSIX the console also locks C:'s
// folder itself (flock on a descriptor of the directory, which no tidy-up can delete while it
// holds files), and a second console is refused by that whatever became of the file; and the
// lock file's identity (device and inode) is checked again before every file step (verify), so
// that a console whose file was removed or replaced notices, says so, and takes a new one before
// it writes. On Windows the file is opened without FILE_SHARE_DELETE: it cannot be deleted or
// renamed while a console holds it open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "records/drive_roots.h"

namespace tiltcal::records {

/// The lock file's name in the root of C:.
inline constexpr char kStationLockName[] = "tiltcal.lock";

class StationLock {
  public:
    enum class Outcome {
        Held,          ///< this console holds the station (now or from an earlier call)
        HeldByOther,   ///< another console holds it; `otherProcess` names it when it could be read
        DriveMissing,  ///< C: is not there: nothing was created; try again later
        Failed,        ///< the lock file could not be opened or locked (`error` says why)
    };
    struct Result {
        Outcome outcome = Outcome::Failed;
        std::filesystem::path file;  ///< the lock file; empty when C: is missing
        std::optional<std::int64_t> otherProcess;
        std::error_code error;
        bool held() const { return outcome == Outcome::Held; }
    };

    StationLock() = default;
    ~StationLock();
    StationLock(const StationLock&) = delete;
    StationLock& operator=(const StationLock&) = delete;

    /// Takes the lock in the root of `roots.root('C')` without waiting. Held: the file holds this
    /// process's id. HeldByOther: nothing was changed (the file is only opened and read).
    /// Once held, further calls return Held at once.
    Result acquire(const DriveRoots& roots);
    bool held() const { return held_; }

    /// Before a file step: is the station still this console's? Takes the lock when not held
    /// yet (as acquire). When the lock file is no longer the one locked (deleted, or replaced
    /// by another file of that name) it is made and locked again and `retaken` says so.
    struct Check {
        Result result;
        bool retaken = false;
    };
    Check verify(const DriveRoots& roots);
    /// The result of the last acquire() (Failed with no file before the first).
    const Result& last() const { return last_; }
    /// Lets the lock go (the destructor does the same).
    void release();
    /// Off: C:'s folder is not locked, and the file's lock keeps a second console out alone, as
    /// on a file system without locks on folders (POSIX; Windows locks no folder). For tests.
    void setFolderLock(bool on) { folderLock_ = on; }

  private:
    /// The platform's half of acquire(): the lock file `r.file` in C:'s folder `root` taken.
    Result take(Result r, const std::filesystem::path& root);
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
    int dirFd_ = -1;  // C:'s folder, locked as well
    /// The lock file part of acquire(), with the folder's lock held (or not to be had).
    Result lockFile(Result r);
#endif
    bool held_ = false;
    bool folderLock_ = true;
    Result last_;
};

/// This process's id, as the lock file holds it.
std::int64_t currentProcessId();

namespace detail {
/// What both platforms' locks share: the id a lock file holds, read back and written.
/// A console that has just taken the lock writes its id a moment later: a reader that finds the
/// file empty looks again a few times before it names no process.
inline constexpr int kIdReadTries = 10;
inline constexpr std::chrono::milliseconds kIdReadPause{20};
/// The process id at the start of a lock file's bytes; nullopt when they start with no digit.
std::optional<std::int64_t> parseId(const std::string& bytes);
/// The lock file's content: this process's id and a line end.
std::string idBytes();
}  // namespace detail

}  // namespace tiltcal::records
