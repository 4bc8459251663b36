// SPDX-License-Identifier: MIT
#include "line_server/plugin.h"

#include <mutex>

namespace tiltcal::line_server {

std::filesystem::path pluginPath() {
    return detail::programFolder() / detail::kPluginFile;
}

const Api* loadPlugin(std::string& why) {
    static std::mutex mutex;
    static const Api* api = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    if (api == nullptr && failure.empty()) {
        const std::filesystem::path file = pluginPath();
        const Api* found = detail::openLibrary(file, failure);
        if (found != nullptr && found->version != kApiVersion) {
            failure =
                "线路服务器模块 " + file.u8string() + " 与本程序的版本不符（重新安装 tiltcal）";
            found = nullptr;
        }
        api = found;
    }
    why = failure;
    return api;
}

}  // namespace tiltcal::line_server
