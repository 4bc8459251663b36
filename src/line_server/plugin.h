// SPDX-License-Identifier: MIT
#pragma once
// Loads the line server's plugin (`tiltcal-line-server`, api.h) once, on first need: beside the
// program on Windows (tiltcal-line-server.dll), in ../lib/tiltcal/plugins/ from the program on
// Linux (tiltcal-line-server.so; the build tree and the package lay it out alike: a folder two
// below lib/, where no packaging tool takes the module for a shared library that needs
// ldconfig). Never a path from the environment or the settings: the plugin runs with the
// station's rights.

#include <filesystem>
#include <string>

#include "line_server/api.h"

namespace tiltcal::line_server {

/// The plugin's table, or null with `why` (Chinese: what is missing and where it was looked
/// for). Later calls return the same table; the plugin stays loaded until the process ends.
const Api* loadPlugin(std::string& why);

/// Where loadPlugin looks (for messages and tests).
std::filesystem::path pluginPath();

/// The platform halves (plugin_posix.cpp, plugin_win.cpp).
namespace detail {
std::filesystem::path programFolder();
/// The entry point `tiltcal_line_server_api` of the library at `file`, or null with `why`.
const Api* openLibrary(const std::filesystem::path& file, std::string& why);
extern const char kPluginFile[];
}  // namespace detail

}  // namespace tiltcal::line_server

/// The plugin's one exported symbol (entry.cpp).
extern "C" const tiltcal::line_server::Api* tiltcal_line_server_api();
