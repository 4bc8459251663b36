// SPDX-License-Identifier: MIT
#include "drive_roots.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tiltcal::records {

namespace fs = std::filesystem;

// Turns a drive letter into an existing directory, taken from the process environment or from a
// table the caller fills, and words the environment's choice for a message. Both root() methods
// fold the letter to upper case and test the directory anew on each call, so no answer is
// remembered. On POSIX, root() and environmentDriveNote read the variables separately, so a change
// to the lookup order in one has to be made in the other.
char driveLetter(char drive) {
    return (drive >= 'a' && drive <= 'z') ? static_cast<char>(drive - 'a' + 'A') : drive;
}

namespace {

bool isDirectory(const fs::path& p) {
    // With an error_code, a path that cannot be examined gives false instead of an exception.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

#ifndef _WIN32
std::optional<fs::path> environmentRoot(char drive) {
    // Every letter but C selects F's variable here, so root() has to turn other letters away
    // first.
    const char* variable = drive == 'C' ? "TILTCAL_DRIVE_C" : "TILTCAL_DRIVE_F";
    if (const char* named = std::getenv(variable); named != nullptr && *named != '\0') {
        const fs::path dir(named);
        if (isDirectory(dir)) {
            return dir;
        }
        return std::nullopt;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    const fs::path dir = fs::path(home) / "tiltcal" / std::string(1, drive);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The directory test decides, not `ec`: a folder that was already there is as good as a new
    // one.
    if (isDirectory(dir)) {
        return dir;
    }
    return std::nullopt;
}
#endif

}  // namespace

std::optional<fs::path> EnvironmentDriveRoots::root(char drive) const {
    drive = driveLetter(drive);
#ifdef _WIN32
    if (drive < 'A' || drive > 'Z') {
        return std::nullopt;
    }
    const fs::path dir(std::string(1, drive) + ":\\");
    if (isDirectory(dir)) {
        return dir;
    }
    return std::nullopt;
#else
    if (drive != 'C' && drive != 'F') {
        return std::nullopt;
    }
    return environmentRoot(drive);
#endif
}

Text environmentDriveNote(char drive) {
    drive = driveLetter(drive);
    const Text name = Text(1, static_cast<char32_t>(drive)) + U"盘";
#ifdef _WIN32
    return name + U"是 " + Text(1, static_cast<char32_t>(drive)) + U":\\。";
#else
    if (drive != 'C' && drive != 'F') {
        return {};
    }
    const char* variable = drive == 'C' ? "TILTCAL_DRIVE_C" : "TILTCAL_DRIVE_F";
    const Text variableText = fromUtf8(variable);
    if (const char* named = std::getenv(variable); named != nullptr && *named != '\0') {
        return name + U"是 " + variableText + U" 所指的文件夹 " + fromUtf8(named) + U"。";
    }
    const char* home = std::getenv("HOME");
    const Text folder = home == nullptr ? Text(U"~") : fromUtf8(home);
    return name + U"是文件夹 " + folder + U"/tiltcal/" + Text(1, static_cast<char32_t>(drive)) +
           U"（可用 " + variableText + U" 指到别处）。";
#endif
}

MappedDriveRoots::MappedDriveRoots(std::map<char, fs::path> roots) {
    for (auto& [drive, dir] : roots) {
        // Keys that differ only in case meet in one entry. The map runs in ascending order, so
        // with both 'C' (67) and 'c' (99) given, the directory of 'c' stays.
        map(drive, std::move(dir));
    }
}

void MappedDriveRoots::map(char drive, fs::path dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    roots_[driveLetter(drive)] = std::move(dir);
}

void MappedDriveRoots::unmap(char drive) {
    std::lock_guard<std::mutex> lock(mutex_);
    roots_.erase(driveLetter(drive));
}

std::optional<fs::path> MappedDriveRoots::root(char drive) const {
    fs::path dir;
    {
        // The lock covers only the lookup and the copy, so a slow disk in the directory test below
        // does not hold up map() or unmap().
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = roots_.find(driveLetter(drive));
        if (it == roots_.end()) {
            return std::nullopt;
        }
        dir = it->second;
    }
    if (!isDirectory(dir)) {
        return std::nullopt;
    }
    return dir;
}

}  // namespace tiltcal::records
