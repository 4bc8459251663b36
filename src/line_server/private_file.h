// SPDX-License-Identifier: MIT
#pragma once
// A file that names the line server (the settings file with `[records] server=`) is the
// station account's own: it tells where the records go and as whom, which is no business of
// the PC's other accounts. Made 0600 on Linux (Qt's settings writer keeps the mode of the file
// it replaces); on Windows the file lies in the account's own %APPDATA%, readable by it alone.

#include <filesystem>
#include <string>

namespace tiltcal::line_server {

/// Takes the group's and others' rights from `file` when it has any. False with `why` when they
/// could not be taken; true when there was nothing to do (also when the file does not exist).
bool keepPrivate(const std::filesystem::path& file, std::string& why);

}  // namespace tiltcal::line_server
