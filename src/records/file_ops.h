// SPDX-License-Identifier: MIT
#pragma once
// The file steps the record files are made of. Each one opens, does its work and closes; no
// handle outlives a call. Bytes go to the file exactly as given (binary, nothing translated).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/station_clock.h"

namespace tiltcal::records {

/// Which stage of a file step failed.
enum class FileStage {
    None,    ///< no failure
    Open,    ///< the file could not be opened or created
    Lock,    ///< the exclusive lock was not granted within the wait
    Write,   ///< the bytes could not all be written
    Close,   ///< closing reported an error (data may not have reached the disk)
    Rename,  ///< the file could not be given its new name
    Exists,  ///< the new name is already taken (nothing was replaced)
    Remove,  ///< the file could not be deleted
};

struct FileOpResult {
    FileStage stage = FileStage::None;
    std::error_code error;  ///< the system's reason, when it gave one
    bool ok() const { return stage == FileStage::None; }
};

/// Creates `file` or cuts it to length zero; writes nothing.
FileOpResult createEmptyFile(const std::filesystem::path& file);

/// How long an append waits for another station to release its lock on a shared file.
inline constexpr std::chrono::milliseconds kDefaultLockWait{3000};

/// Appends `bytes` to `file` (created when missing) in one write. With `lock`, the write is made
/// while holding an exclusive lock on the whole file (flock on POSIX, LockFileEx on Windows), so
/// that stations sharing the file never interleave; when another holder keeps the lock longer than
/// `lockWait` the append gives up with FileStage::Lock and writes nothing.
FileOpResult appendToFile(const std::filesystem::path& file, std::string_view bytes, bool lock,
                          std::chrono::milliseconds lockWait = kDefaultLockWait);

/// Where an append left a file: which file it was (device and inode; volume serial and file
/// index on Windows) and its size just after the write. `known` is false before the first write.
struct FileEnd {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool operator==(const FileEnd& o) const {
        return known == o.known && device == o.device && inode == o.inode && size == o.size;
    }
    bool operator!=(const FileEnd& o) const { return !(*this == o); }
};

/// One write to a file that other writers append to as well (the factory record on a shared
/// drive), under the exclusive lock as appendToFile makes it.
struct SharedAppend {
    std::string_view bytes;
    /// Goes in front of `bytes`, in the same write, when the file is not where this writer left
    /// it (`lastEnd` known and the file's identity or size differs once the lock is held):
    /// another writer has appended since, or the file was replaced. Empty: nothing goes first.
    std::string_view prefixWhenMoved;
    FileEnd lastEnd;
    std::chrono::milliseconds lockWait = kDefaultLockWait;
    /// Called under the lock just before the write, with the file's identity and its size then
    /// and whether the prefix goes first: a keeper of the lines can note exactly where they go,
    /// so that a later start tells this writer's line from another's identical bytes.
    std::function<void(const FileEnd& at, bool prefixed)> beforeWrite;
};
/// The write is synced to the disk (or the share's server) before the step returns: a line the
/// step reports written survives a power cut.
struct SharedAppendResult {
    FileOpResult op;
    /// Where the write left the file (known whenever the bytes were written, a failed close
    /// included).
    FileEnd end;
    bool prefixed = false;  ///< prefixWhenMoved went in first
};
SharedAppendResult appendShared(const std::filesystem::path& file, const SharedAppend& request);

/// Renames `from` to `to` without ever replacing a file: when `to` exists the result is
/// FileStage::Exists and both files stay as they were. Uses renameat2(RENAME_NOREPLACE) on Linux,
/// MoveFileExW without MOVEFILE_REPLACE_EXISTING on Windows, and where those are not available a
/// hard link (link + unlink) or, on file systems without links, an exclusively created
/// placeholder that is then replaced.
FileOpResult renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

#ifndef _WIN32
namespace detail {
/// The two fallbacks of renameNoReplace on POSIX, callable on their own for tests: a hard link
/// then unlink of the old name; and an exclusively created placeholder that rename then replaces.
FileOpResult renameByLink(const std::filesystem::path& from, const std::filesystem::path& to);
FileOpResult renameOverPlaceholder(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
}  // namespace detail
#endif

/// Creates `file` holding `bytes`, only when no file of that name exists: a taken name gives
/// FileStage::Exists and leaves that file as it was (O_EXCL / CREATE_NEW). A failed write removes
/// the new file again.
FileOpResult createNewFile(const std::filesystem::path& file, std::string_view bytes);

/// The size of `file`, or nullopt when it is not there (or is no regular file).
std::optional<std::uintmax_t> regularFileSize(const std::filesystem::path& file);

/// The identity (device and inode; on Windows volume serial and file index) and size of `file`,
/// as appendShared reports a file's end; nullopt when it is not there.
std::optional<FileEnd> fileIdentity(const std::filesystem::path& file);

/// When `file` was last written, in local time (to the second); nullopt when that cannot be read.
std::optional<LocalDateTime> fileModifiedTime(const std::filesystem::path& file);

/// Sets when `file` was last written, in local time; false on failure. For tests and tools.
bool setFileModifiedTime(const std::filesystem::path& file, const LocalDateTime& when);

/// Deletes `file`; a missing file is a failure (FileStage::Remove, no_such_file_or_directory).
FileOpResult removeFile(const std::filesystem::path& file);

}  // namespace tiltcal::records
