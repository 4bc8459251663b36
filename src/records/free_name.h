// SPDX-License-Identifier: MIT
#pragma once
// A file that must never replace another takes the first free name of a row: "<name>.txt", then
// "<name> (2).txt", "(3)", ... up to "(9999)". A saved data log, a left-over one kept at
// start-up and the record lines put aside at run end all look for their name so.

#include <filesystem>
#include <functional>

#include "protocol/text.h"
#include "records/file_ops.h"

namespace tiltcal::records::detail {

/// How many names of the row are tried: the name itself and "(2)" to "(9999)".
inline constexpr int kMaxNumberedNames = 9999;

struct FreeName {
    /// The step's last outcome: ok, a failure that ended the search, or FileStage::Exists when
    /// every name of the row was taken.
    FileOpResult op;
    Text name;                   ///< the name the step last ran with
    std::filesystem::path path;  ///< that name in the folder
    bool ok() const { return op.ok(); }
    bool allTaken() const { return op.stage == FileStage::Exists; }
};

/// Runs `step` on each name of the row in `folder` until it does not answer FileStage::Exists
/// (the step must leave a taken name's file as it was).
FreeName firstFreeName(const std::filesystem::path& folder, TextView name,
                       const std::function<FileOpResult(const std::filesystem::path&)>& step);

}  // namespace tiltcal::records::detail
