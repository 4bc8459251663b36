// SPDX-License-Identifier: MIT
// The station's lock on Windows: a file opened without FILE_SHARE_DELETE, LockFileEx on one byte.
#include "station_lock.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace tiltcal::records {

namespace fs = std::filesystem;

namespace {

// The lock covers one byte far beyond the end of the file, so that the process id at the start
// of the file stays readable by a second console (a locked range cannot be read through another
// handle on Windows).
constexpr DWORD kLockOffsetHigh = 0x40000000;

std::error_code lastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

std::string readAll(HANDLE h) {
    std::string out;
    LARGE_INTEGER start{};
    SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
    char buffer[64];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0 && out.size() < 256) {
        out.append(buffer, n);
    }
    return out;
}

}  // namespace

std::int64_t currentProcessId() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

StationLock::Result StationLock::take(Result r, const fs::path& /*root*/) {
    // No FILE_SHARE_DELETE: while this console holds the handle, nobody can delete or rename
    // the lock file, so no second console can make a new one beside it.
    HANDLE h = CreateFileW(r.file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        r.outcome = Outcome::Failed;
        r.error = lastError();
        return r;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD why = GetLastError();
        if (why == ERROR_LOCK_VIOLATION || why == ERROR_IO_PENDING) {
            r.outcome = Outcome::HeldByOther;
            for (int i = 0; i < detail::kIdReadTries && !r.otherProcess; ++i) {
                r.otherProcess = detail::parseId(readAll(h));
                if (!r.otherProcess) {
                    std::this_thread::sleep_for(detail::kIdReadPause);
                }
            }
        } else {
            r.outcome = Outcome::Failed;
            r.error = {static_cast<int>(why), std::system_category()};
        }
        CloseHandle(h);
        return r;
    }
    const std::string id = detail::idBytes();
    LARGE_INTEGER start{};
    DWORD written = 0;
    if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
        WriteFile(h, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
        FlushFileBuffers(h);
    }
    handle_ = h;
    held_ = true;
    r.outcome = Outcome::Held;
    return r;
}

StationLock::Check StationLock::verify(const DriveRoots& roots) {
    // The file cannot be deleted while held (no FILE_SHARE_DELETE above).
    return {acquire(roots), false};
}

void StationLock::release() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    held_ = false;
}

}  // namespace tiltcal::records
