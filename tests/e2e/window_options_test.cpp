// SPDX-License-Identifier: MIT
// The built program started with an option that opens a second window beside the console: the
// option is in the table (an unknown one would end the program with a usage message), the
// start-up empties the data log as always, and the program keeps running with both windows.
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <string>

#include "../records/support.h"
#include "built_console.h"

#include <signal.h>
#include <sys/wait.h>

namespace tiltcal {
namespace {

namespace fs = std::filesystem;
using records::testing::kDataLogFile;
using records::testing::TempDir;

class WindowOption : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowOption, TheBuiltProgramStartsWithBothWindows) {
    TempDir dir;
    for (const char* sub : {"C", "F", "config"}) {
        fs::create_directories(dir.path() / sub);
    }
    records::testing::writeBytes(dir.path() / "C" / kDataLogFile, "left over\r\n");
    pid_t pid =
        e2e::startBuiltConsole({GetParam()}, {"XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                              "TILTCAL_DRIVE_C=" + (dir.path() / "C").string(),
                                              "TILTCAL_DRIVE_F=" + (dir.path() / "F").string()});
    ASSERT_NE(pid, -1);
    int status = 0;
    const bool emptied =
        e2e::waitUntilEmpty(dir.path() / "C" / kDataLogFile, pid, status, std::chrono::seconds(15));
    EXPECT_NE(pid, -1) << "the console ended by itself, status " << status;
    EXPECT_TRUE(emptied) << "the data log was not emptied at start-up";
    if (pid > 0) {
        QTest::qWait(300);  // both windows up and running for a moment
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the console ended, status " << status;
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(BuiltProgram, WindowOption,
                         ::testing::Values("--scan", "--trend", "--check"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

}  // namespace
}  // namespace tiltcal
