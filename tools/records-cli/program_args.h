// SPDX-License-Identifier: MIT
#pragma once
// The platform's half of tiltcal-records' start: its arguments as UTF-8, and standard output
// that carries the bytes as written (an --as-file or a CSV export is a file's exact bytes).

#include <string>
#include <vector>

namespace tiltcal::recordscli {

/// The arguments after the program's name, as UTF-8. On Windows they are read again as the
/// UTF-16 command line (argv is in the ANSI code page, which may lack 工位's characters), and
/// standard output and error are put in binary mode (else every LF became CR LF) with a console
/// shown UTF-8.
std::vector<std::string> programArguments(int argc, char* argv[]);

}  // namespace tiltcal::recordscli
