// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "line_server/private_file.h"

namespace tiltcal::line_server {

bool keepPrivate(const std::filesystem::path& file, std::string& why) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return true;
    if ((st.st_mode & 077) == 0)
        return true;
    if (::chmod(file.c_str(), st.st_mode & 0700) != 0) {
        why = file.string() + "：" + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tiltcal::line_server
