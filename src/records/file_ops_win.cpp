// SPDX-License-Identifier: MIT
// The file steps on Windows: CreateFileW, LockFileEx and MoveFileExW.
#include "file_ops.h"
#include "records/file_ops_os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <thread>

namespace tiltcal::records {

using os::failure;

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Carries out the record file steps through Win32 calls and turns each failure into a FileStage
// plus a system error code. A Handle owns every opened file, so early returns close it, while the
// writing steps close it themselves to report a late error. Both appends keep one order: open,
// lock (optional in appendToFile), find the end, write, and cut the file back to that end if the
// write fails. The size, identity and time queries answer with an empty optional instead of a
// stage.
std::error_code lastError() {
    // GetLastError holds only the thread's latest code, so this has to run before another Win32
    // call can overwrite it.
    return {static_cast<int>(GetLastError()), std::system_category()};
}

class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    // The outcome of this close is lost, which is why steps that wrote something call close()
    // first.
    ~Handle() {
        if (valid()) {
            CloseHandle(h_);
        }
    }
    // A copy would close the same handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    // Closes now and reports the outcome; the destructor then has nothing left to do.
    bool close() {
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok != 0;
    }

  private:
    HANDLE h_;
};

// Writes all of `bytes` in one WriteFile: nothing, or why not (a short write is a full disk).
std::error_code writeAll(HANDLE h, std::string_view bytes) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return lastError();
    }
    return written == bytes.size() ? std::error_code{}
                                   : std::make_error_code(std::errc::no_space_on_device);
}

}  // namespace

FileOpResult os::createEmptyFile(const fs::path& file) {
    // CREATE_ALWAYS also empties a file that already exists.
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return failure(FileStage::Open, lastError());
    }
    if (!h.close()) {
        return failure(FileStage::Close, lastError());
    }
    return {};
}

FileOpResult os::appendToFile(const fs::path& file, std::string_view bytes, bool lock,
                              std::chrono::milliseconds lockWait) {
    // OPEN_ALWAYS creates a missing file but keeps the content of an existing one. Sharing is wide
    // open so that other stations can open the file too; the lock below, not the open, puts
    // writers in turn.
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return failure(FileStage::Open, lastError());
    }
    OVERLAPPED whole{};
    if (lock) {
        // The deadline is checked after a failed try, so a wait of 0 still tries once. With 25 ms
        // and a 10 ms pause, tries fall at about 0, 10, 20 and 30 ms, and the last one reports
        // timed_out.
        const auto deadline = SteadyClock::now() + lockWait;
        while (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                           MAXDWORD, MAXDWORD, &whole)) {
            const DWORD why = GetLastError();
            // Only these two codes mean that the lock is held elsewhere; others end the wait at
            // once.
            if (why != ERROR_LOCK_VIOLATION && why != ERROR_IO_PENDING) {
                return failure(FileStage::Lock, {static_cast<int>(why), std::system_category()});
            }
            if (SteadyClock::now() >= deadline) {
                return failure(FileStage::Lock, std::make_error_code(std::errc::timed_out));
            }
            std::this_thread::sleep_for(os::kLockRetry);
        }
    }
    LARGE_INTEGER end{};
    // The handle starts at offset 0, so without this move the write would overwrite the file's
    // beginning. It comes after the lock because the file may have grown during the wait.
    if (!SetFilePointerEx(h.get(), LARGE_INTEGER{}, &end, FILE_END)) {
        return failure(FileStage::Write, lastError());
    }
    if (const std::error_code ec = writeAll(h.get(), bytes)) {
        // Take back a part-written line so that the file never holds a torn line.
        SetFilePointerEx(h.get(), end, nullptr, FILE_BEGIN);
        // SetEndOfFile cuts at the current position, hence the move first. If the end was 120 and
        // 40 bytes got through, the file shrinks from 160 back to 120.
        SetEndOfFile(h.get());
        return failure(FileStage::Write, ec);
    }
    if (lock) {
        UnlockFileEx(h.get(), 0, MAXDWORD, MAXDWORD, &whole);
    }
    if (!h.close()) {
        return failure(FileStage::Close, lastError());
    }
    return {};
}

// Any return before the unlock leaves the lock to end with the handle's close.
SharedAppendResult os::appendShared(const fs::path& file, const SharedAppend& request) {
    SharedAppendResult out;
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        out.op = failure(FileStage::Open, lastError());
        return out;
    }
    OVERLAPPED whole{};
    const auto deadline = SteadyClock::now() + request.lockWait;
    // RecordQueue passes a wait of 0 when it has an outbox and does its own waiting between calls,
    // so this loop then makes a single try.
    while (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &whole)) {
        const DWORD why = GetLastError();
        if (why != ERROR_LOCK_VIOLATION && why != ERROR_IO_PENDING) {
            out.op = failure(FileStage::Lock, {static_cast<int>(why), std::system_category()});
            return out;
        }
        if (SteadyClock::now() >= deadline) {
            out.op = failure(FileStage::Lock, std::make_error_code(std::errc::timed_out));
            return out;
        }
        std::this_thread::sleep_for(os::kLockRetry);
    }
    // Read under the lock, so size and identity describe the file exactly as this write will find
    // it.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) {
        out.op = failure(FileStage::Write, lastError());
        return out;
    }
    FileEnd now;
    now.known = true;
    now.device = info.dwVolumeSerialNumber;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    now.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    now.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.prefixed =
        request.lastEnd.known && now != request.lastEnd && !request.prefixWhenMoved.empty();
    std::string bytes;
    if (out.prefixed) {
        bytes.assign(request.prefixWhenMoved);
    }
    bytes.append(request.bytes);
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(h.get(), LARGE_INTEGER{}, &end, FILE_END)) {
        out.op = failure(FileStage::Write, lastError());
        return out;
    }
    // Runs with the lock held and nothing written yet, because the callback works out line offsets
    // from now.size and the prefix.
    if (request.beforeWrite) {
        request.beforeWrite(now, out.prefixed);
    }
    std::error_code ec = writeAll(h.get(), bytes);
    // Flushed before it is reported written, so that a power cut cannot take back a line the
    // keeper noted as taken.
    if (!ec && !FlushFileBuffers(h.get())) {
        ec = lastError();
    }
    // A failed flush lands here too, so lines written in full are also cut off and a retry does
    // not double them.
    if (ec) {
        SetFilePointerEx(h.get(), end, nullptr, FILE_BEGIN);
        SetEndOfFile(h.get());
        out.op = failure(FileStage::Write, ec);
        // The header was taken back together with the lines.
        out.prefixed = false;
        return out;
    }
    out.end = now;
    // With an end of 120, a 30-byte header and 50 bytes of lines this gives 200. RecordQueue hands
    // it back as lastEnd, so a different end next time shows that someone else wrote.
    out.end.size = static_cast<std::uint64_t>(end.QuadPart) + bytes.size();
    // Unlocked explicitly because Windows may release a closed handle's locks only after a delay.
    UnlockFileEx(h.get(), 0, MAXDWORD, MAXDWORD, &whole);
    if (!h.close()) {
        // out.end stays set, as RecordQueue counts a failed close as written.
        out.op = failure(FileStage::Close, lastError());
    }
    return out;
}

FileOpResult os::renameNoReplace(const fs::path& from, const fs::path& to) {
    // Without the replace flag an existing target makes the move fail.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) {
        return {};
    }
    const DWORD why = GetLastError();
    // Kept apart from other errors because firstFreeName goes on to the next name only for Exists.
    if (why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS) {
        return failure(FileStage::Exists, {static_cast<int>(why), std::system_category()});
    }
    return failure(FileStage::Rename, {static_cast<int>(why), std::system_category()});
}

FileOpResult os::createNewFile(const fs::path& file, std::string_view bytes) {
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        const DWORD why = GetLastError();
        return failure(why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS ? FileStage::Exists
                                                                               : FileStage::Open,
                       {static_cast<int>(why), std::system_category()});
    }
    if (const std::error_code ec = writeAll(h.get(), bytes)) {
        // The handle does not share deletion, so DeleteFileW would fail while it is open.
        h.close();
        DeleteFileW(file.c_str());
        return failure(FileStage::Write, ec);
    }
    if (!h.close()) {
        return failure(FileStage::Close, lastError());
    }
    return {};
}

std::optional<std::uintmax_t> regularFileSize(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    return (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<FileEnd> fileIdentity(const fs::path& file) {
    // Asks for attributes only and shares everything, so it does not get in a writer's way.
    Handle h(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.valid() || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    FileEnd at;
    at.known = true;
    // Built from the same fields as in appendShared, so the two results can be compared.
    at.device = info.dwVolumeSerialNumber;
    at.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    at.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return at;
}

std::optional<LocalDateTime> fileModifiedTime(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    // Converts with the daylight saving rule for the file's own date, not today's.
    if (!FileTimeToSystemTime(&data.ftLastWriteTime, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return std::nullopt;
    }
    return LocalDateTime{local.wYear, local.wMonth,  local.wDay,
                         local.wHour, local.wMinute, local.wSecond};
}

bool setFileModifiedTime(const fs::path& file, const LocalDateTime& when) {
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(when.year);
    local.wMonth = static_cast<WORD>(when.month);
    local.wDay = static_cast<WORD>(when.day);
    local.wHour = static_cast<WORD>(when.hour);
    local.wMinute = static_cast<WORD>(when.minute);
    local.wSecond = static_cast<WORD>(when.second);
    SYSTEMTIME utc{};
    FILETIME written{};
    // Values that form no valid date fail here, before the file is opened.
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
        !SystemTimeToFileTime(&utc, &written)) {
        return false;
    }
    // OPEN_EXISTING keeps a missing file from being created.
    Handle h(CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The null arguments leave the creation and access times unchanged.
    return h.valid() && SetFileTime(h.get(), nullptr, nullptr, &written) != 0;
}

FileOpResult os::removeFile(const fs::path& file) {
    // A missing file counts as a failure as well.
    if (DeleteFileW(file.c_str())) {
        return {};
    }
    return failure(FileStage::Remove, lastError());
}
}  // namespace tiltcal::records
