// SPDX-License-Identifier: MIT
#include "program_args.h"

namespace tiltcal::recordscli {

// Hands argv on unconverted, less the program's name at index 0.
std::vector<std::string> programArguments(int argc, char* argv[]) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace tiltcal::recordscli
