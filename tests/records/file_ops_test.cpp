// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/file_log.h"
#include "records/file_ops.h"
#include "support.h"

namespace tiltcal::records::testing {
namespace {

using RenameFn = FileOpResult (*)(const fs::path&, const fs::path&);

struct RenameMethod {
    const char* name;
    RenameFn rename;
};
void PrintTo(const RenameMethod& m, std::ostream* os) {
    *os << m.name;
}

class NoReplaceRename : public ::testing::TestWithParam<RenameMethod> {
  protected:
    NoReplaceRename() { writeBytes(from, "log\r\n"); }
    TempDir tmp;
    const fs::path from = tmp.path() / kDataLogFile;
    const fs::path to = tmp.path() / savedLogFile("倾角数据记录 2024-3-7 14.05.txt");
};

TEST_P(NoReplaceRename, MovesToAFreeName) {
    ASSERT_TRUE(GetParam().rename(from, to).ok());
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(readBytes(to), "log\r\n");
}

TEST_P(NoReplaceRename, NeverReplacesATakenName) {
    writeBytes(to, "earlier\r\n");
    const FileOpResult r = GetParam().rename(from, to);
    EXPECT_EQ(r.stage, FileStage::Exists);
    EXPECT_EQ(readBytes(to), "earlier\r\n");
    EXPECT_EQ(readBytes(from), "log\r\n");
}

TEST_P(NoReplaceRename, AMissingSourceFailsAndLeavesNoNewName) {
    fs::remove(from);
    const FileOpResult r = GetParam().rename(from, to);
    EXPECT_EQ(r.stage, FileStage::Rename);
    EXPECT_EQ(r.error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(to));
}

const RenameMethod kRenameMethods[] = {
    {"Best", &renameNoReplace},
#ifndef _WIN32
    {"HardLink", &detail::renameByLink},
    {"Placeholder", &detail::renameOverPlaceholder},
#endif
};

INSTANTIATE_TEST_SUITE_P(Methods, NoReplaceRename, ::testing::ValuesIn(kRenameMethods),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileSteps, AppendAddsBytesAsGivenAndCreateEmpties) {
    TempDir tmp;
    const fs::path file = tmp.path() / "f.txt";
    ASSERT_TRUE(appendToFile(file, "a\r\n", false).ok());
    ASSERT_TRUE(appendToFile(file, std::string("\xD6\xE1\n\0", 4), true).ok());
    EXPECT_EQ(readBytes(file), std::string("a\r\n\xD6\xE1\n\0", 7));
    ASSERT_TRUE(createEmptyFile(file).ok());
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(FileSteps, AFullDiskFailsTheWriteAsAFullDisk) {
    const fs::path full = fullDevice();
    if (full.empty()) {
        GTEST_SKIP() << "no always-full device here";
    }
    const FileOpResult r = appendToFile(full, "1     \r\n", false);
    EXPECT_EQ(r.stage, FileStage::Write);
    EXPECT_EQ(r.error, std::errc::no_space_on_device) << r.error.message();
}

// Seconds since 1970-01-01 of a date and time as it reads (no zone), to compare two readings.
std::int64_t secondsOf(const LocalDateTime& t) {
    // Days from the civil date (proleptic Gregorian), after H. Hinnant's days_from_civil.
    const int y = t.year - (t.month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The files carry times from two sources: the clock (the record lines, the saved data log's
// name) and the file system (the name a left-over data log is kept under). Both must read as
// the station's local time. In a zone other than UTC (scripts/test-windows runs wine in UTC+8,
// as the stations are) a conversion that either of them lacks is hours off.
TEST(FileSteps, AFileJustWrittenCarriesTheClocksTimeAsItsModificationTime) {
    TempDir tmp;
    const fs::path file = tmp.path() / "now.txt";
    const LocalDateTime before = SystemClock().now();
    ASSERT_TRUE(appendToFile(file, "x\r\n", false).ok());
    const LocalDateTime after = SystemClock().now();
    const std::optional<LocalDateTime> written = fileModifiedTime(file);
    ASSERT_TRUE(written.has_value());
    // A second either side: file systems stamp from a coarser clock than the one read here.
    EXPECT_GE(secondsOf(*written), secondsOf(before) - 1)
        << toUtf8(shortTimeText(*written)) << " before " << toUtf8(shortTimeText(before));
    EXPECT_LE(secondsOf(*written), secondsOf(after) + 1)
        << toUtf8(shortTimeText(*written)) << " after " << toUtf8(shortTimeText(after));
}

TEST(FileSteps, DeletingAMissingFileFails) {
    TempDir tmp;
    const FileOpResult r = removeFile(tmp.path() / "gone.txt");
    EXPECT_EQ(r.stage, FileStage::Remove);
    EXPECT_EQ(r.error, std::errc::no_such_file_or_directory);
}

std::vector<std::string> g_logged;
bool g_logOn = true;

// The file log while it is switched on: a line per step with the step, the path and the
// outcome; switched off (its `enabled` says no, or no log at all) it writes nothing.
TEST(FileLog, EachStepLeavesALineWithItsPathAndOutcome) {
    TempDir tmp;
    const fs::path file = tmp.path() / "f.txt";
    const fs::path taken = tmp.path() / "taken.txt";
    writeBytes(taken, "x");
    static const FileLog log{[] { return g_logOn; },
                             [](std::string_view line) { g_logged.emplace_back(line); }};
    g_logged.clear();
    g_logOn = true;
    setFileLog(&log);
    ASSERT_TRUE(appendToFile(file, "a\r\n", false).ok());
    EXPECT_EQ(renameNoReplace(file, taken).stage, FileStage::Exists);
    EXPECT_FALSE(removeFile(tmp.path() / "gone.txt").ok());
    g_logOn = false;
    ASSERT_TRUE(createEmptyFile(file).ok());
    setFileLog(nullptr);
    g_logOn = true;
    ASSERT_TRUE(createEmptyFile(file).ok());

    // The system's reason, in brackets after a failure, is in the system's words.
    const std::vector<std::string> starts = {
        "append " + file.u8string() + ": ok, 3 bytes",
        "rename " + file.u8string() + " -> " + taken.u8string() + ": name taken",
        "delete " + (tmp.path() / "gone.txt").u8string() + ": failed to delete (",
    };
    ASSERT_EQ(g_logged.size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(g_logged[i].rfind(starts[i], 0), 0u) << g_logged[i];
    }
}

}  // namespace
}  // namespace tiltcal::records::testing
