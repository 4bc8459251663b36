// SPDX-License-Identifier: MIT
#pragma once
// Import of an existing factory record into the station database, so that a station's history
// starts before the database did. An old record is what it is: years of lines, text in code
// page 936, lines typed or mended by hand, files of any size. So the import
// - reads the file as a stream in pieces (memory bounded whatever its size; a "line" without an
//   end is skipped once it passes kLongestLine);
// - keeps each line's exact bytes as bytes and stores its texts decoded to UTF-8;
// - refuses a line whose date or time is no instant of the calendar (2026-2-30, 0-0-0 -1:-1,
//   9999-99-99 99:99), naming its line of the file, and imports the rest;
// - commits in batches (20 000 lines or 100 ms, whichever comes first) with a pause between them,
//   so that the station's console, which writes the same database, never waits long for its
//   lock;
// - finds a block already imported through an index, in constant time per block. A block left
//   half-imported by an import that was stopped is imported again whole.
// No Qt.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

#include "store/store.h"

namespace tiltcal::store {

struct ImportedLineRefused {
    std::int64_t fileLine = 0;  ///< counted from 1, as an editor shows it
    std::string why;            ///< Chinese
};

struct ImportResult {
    std::int64_t runs = 0, lines = 0;
    std::int64_t skippedRuns = 0;  ///< already in the database (imported before)
    std::int64_t unreadable = 0;   ///< lines that are neither a header nor a record line
    std::int64_t refusedLines = 0;
    std::vector<ImportedLineRefused> refused;  ///< the first kRefusedListed of them
    std::int64_t commits = 0;
};

struct ImportLimits {
    std::size_t batchLines = 20000;            ///< a commit at least this often
    std::chrono::milliseconds batchTime{100};  ///< and at least this often
    std::chrono::milliseconds pause{26};       ///< without the lock after each batch's commit
    std::size_t chunk = 1 << 20;               ///< bytes read at a time
};

inline constexpr std::size_t kLongestLine = 64 * 1024;
inline constexpr std::size_t kRefusedListed = 50;

/// Why `file` cannot be imported as it stands (not there, a folder, a pipe, a device), in
/// Chinese; empty when it is a regular file (or a link to one). Never opens it: opening a pipe
/// waits for a writer.
std::string notImportable(const std::filesystem::path& file);

/// Imports the factory record read from `in`. Each block (a header, its record lines, maybe a
/// blank line) becomes a run marked imported, of the station "（导入）"; every line counts as
/// written to F:. A block already in the database is skipped, so importing a file twice adds
/// nothing.
SqlError importFactoryRecord(RecordStore& store, std::istream& in, ImportResult& out,
                             const ImportLimits& limits = {});

}  // namespace tiltcal::store
