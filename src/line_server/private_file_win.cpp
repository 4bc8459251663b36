// SPDX-License-Identifier: MIT
#include "line_server/private_file.h"

namespace tiltcal::line_server {

bool keepPrivate(const std::filesystem::path&, std::string&) {
    return true;  // %APPDATA% is the account's own
}

}  // namespace tiltcal::line_server
