// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tiltcal::records::testing {
namespace {

// Checked against the real machine, so it counts on a C: drive being there; both letter cases must
// give the same root.
TEST(EnvironmentDriveRoots, ALetterIsItsDriveRootWhileThatDriveIsThere) {
    const EnvironmentDriveRoots roots;
    EXPECT_EQ(roots.root('C'), fs::path("C:\\"));  // the system drive
    EXPECT_EQ(roots.root('c'), fs::path("C:\\"));
    // Bit 0 of the mask stands for A:, so 'C' tests 1 << 2 = 4. The mask is read once, and a drive
    // that comes or goes during the loop could upset the comparison.
    const DWORD present = GetLogicalDrives();
    int missing = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if ((present & (DWORD{1} << (letter - 'A'))) == 0) {
            EXPECT_EQ(roots.root(letter), std::nullopt) << letter << ":";
            ++missing;
        }
    }
    // With all 26 bits set the loop would check nothing and still pass, so that case is made to
    // fail here.
    EXPECT_GT(missing, 0) << "every letter is taken: no missing drive was tried";
    EXPECT_EQ(roots.root('1'), std::nullopt);
}

}  // namespace
}  // namespace tiltcal::records::testing

#else

namespace tiltcal::records::testing {
namespace {

// Sets an environment variable for the length of a test and puts the old value back.
class ScopedEnv {
  public:
    // The old value is copied before the variable changes, because setenv may invalidate the
    // pointer getenv returned. A nullopt value unsets the variable, while "" sets it to an empty
    // string; the tests below use both.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that was not set before is unset again rather than left empty.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive this object; the string literals used
    // here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(EnvironmentDriveRoots, VariablesNameTheRootsAndAMissingOneIsNeverCreated) {
    TempDir tmp;
    const fs::path cDir = tmp.path() / "station-c";
    fs::create_directory(cDir);
    const fs::path fDir = tmp.path() / "share" / "f";
    ScopedEnv c("TILTCAL_DRIVE_C", cDir.string());
    // Neither share nor f exists on disk, so the later exists check shows that looking up a folder
    // named by a variable does not create it.
    ScopedEnv f("TILTCAL_DRIVE_F", fDir.string());
    const EnvironmentDriveRoots roots;
    EXPECT_EQ(roots.root('C'), cDir);
    EXPECT_EQ(roots.root('c'), cDir);
    EXPECT_EQ(roots.root('F'), std::nullopt);
    EXPECT_FALSE(fs::exists(fDir));
    EXPECT_EQ(roots.root('D'), std::nullopt);
}

TEST(EnvironmentDriveRoots, WithoutVariablesTheHomeDefaultsAreCreatedWhenAskedFor) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().string());
    ScopedEnv c("TILTCAL_DRIVE_C", std::nullopt);
    ScopedEnv f("TILTCAL_DRIVE_F", "");  // empty counts as not set
    const EnvironmentDriveRoots roots;
    // Constructing the roots creates nothing; the folders appear through the root() calls below,
    // so this check has to come before them.
    EXPECT_FALSE(fs::exists(tmp.path() / "tiltcal"));
    EXPECT_EQ(roots.root('C'), tmp.path() / "tiltcal" / "C");
    EXPECT_EQ(roots.root('F'), tmp.path() / "tiltcal" / "F");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "tiltcal" / "C"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "tiltcal" / "F"));
}

// A file failure's whole story names the drive's folder and the variable that moves it.
TEST(EnvironmentDriveRoots, TheNoteNamesTheFolderAndItsVariable) {
    ScopedEnv c("TILTCAL_DRIVE_C", "/mnt/station-c");
    ScopedEnv f("TILTCAL_DRIVE_F", std::nullopt);
    ScopedEnv home("HOME", "/home/op");
    // The two notes differ by source: C is set and its variable comes first, while F falls back to
    // HOME and the variable is offered as a way to move it. The lower-case 'f' still reads as F.
    EXPECT_EQ(toUtf8(environmentDriveNote('C')),
              "C盘是 TILTCAL_DRIVE_C 所指的文件夹 /mnt/station-c。");
    EXPECT_EQ(toUtf8(environmentDriveNote('f')),
              "F盘是文件夹 /home/op/tiltcal/F（可用 TILTCAL_DRIVE_F 指到别处）。");

    // With no drive mapped, createDataLog fails. Its message still quotes the environment's
    // folder, so the note does not come from the roots object passed in.
    MappedDriveRoots none;
    RecordsState state;
    FakeClock clock;
    RecordFiles files(state, none, clock);
    const FileResult created = files.createDataLog();
    EXPECT_NE(created.message.find(U"TILTCAL_DRIVE_C 所指的文件夹 /mnt/station-c"), Text::npos)
        << toUtf8(created.message);
}

TEST(MappedDriveRoots, ADriveIsThereOnlyWhileMappedToAnExistingDirectory) {
    TempDir tmp;
    // The mapping is made before its directory exists, so the first lookup fails on the directory
    // alone.
    MappedDriveRoots roots({{'F', tmp.path() / "F"}});
    EXPECT_EQ(roots.root('F'), std::nullopt);
    fs::create_directory(tmp.path() / "F");
    EXPECT_EQ(roots.root('f'), tmp.path() / "F");
    // The directory stays on disk here, so the second nullopt comes from the lost mapping alone.
    roots.unmap('F');
    EXPECT_EQ(roots.root('F'), std::nullopt);
}

}  // namespace
}  // namespace tiltcal::records::testing

#endif
