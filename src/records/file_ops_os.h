// SPDX-License-Identifier: MIT
#pragma once
// The platform's file steps (file_ops_posix.cpp, file_ops_win.cpp), as file_ops.h describes
// them. file_ops.cpp puts each into the file log (file_log.h) on its way out.

#include "records/file_ops.h"

namespace tiltcal::records::os {

/// How often a locked append asks again for a lock another station holds.
inline constexpr std::chrono::milliseconds kLockRetry{10};

inline FileOpResult failure(FileStage stage, std::error_code ec) {
    return {stage, ec};
}

FileOpResult createEmptyFile(const std::filesystem::path& file);
FileOpResult appendToFile(const std::filesystem::path& file, std::string_view bytes, bool lock,
                          std::chrono::milliseconds lockWait);
SharedAppendResult appendShared(const std::filesystem::path& file, const SharedAppend& request);
FileOpResult renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
FileOpResult createNewFile(const std::filesystem::path& file, std::string_view bytes);
FileOpResult removeFile(const std::filesystem::path& file);

}  // namespace tiltcal::records::os
