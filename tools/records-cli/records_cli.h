// SPDX-License-Identifier: MIT
#pragma once
// tiltcal-records: the station database asked from a shell, without a display. One table of
// options for the parse, the help and the manual page; the commands find, runs, show, export,
// verify, import and status, and with a line server stations, sync and migrate (and --server
// on every query). Exit 0, 1 for "nothing found" or a failed check (or a database
// that cannot be read), 2 for a usage error.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace tiltcal::recordscli {

/// Runs the command line `args` (without the program name). `defaultDatabase` is the station's
/// database when --db is not given; empty when there is none, `whyNoDatabase` saying why
/// ([records] database=off, no C:). Output to `out`, messages to `err`; returns the exit status.
/// `defaultServer`: the line server of the settings file ([records] server=), asked by
/// stations, sync and migrate without --server, and by --line.
int run(const std::vector<std::string>& args, const std::filesystem::path& defaultDatabase,
        std::ostream& out, std::ostream& err, const std::string& defaultServer = {},
        const std::string& whyNoDatabase = {});

/// The help (from which the manual page is made) and the usage, from the tables.
std::string helpText();
std::string usageText();

}  // namespace tiltcal::recordscli
