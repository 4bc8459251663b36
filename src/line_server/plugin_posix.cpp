// SPDX-License-Identifier: MIT
#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "line_server/plugin.h"

namespace tiltcal::line_server::detail {

const char kPluginFile[] = "../lib/tiltcal/plugins/tiltcal-line-server.so";

std::filesystem::path programFolder() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(".") : self.parent_path();
}

const Api* openLibrary(const std::filesystem::path& file, std::string& why) {
    // RTLD_LOCAL: the plugin's copies of the store's code stay its own.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = ::dlerror();
        why = "无法载入线路服务器模块 " + file.lexically_normal().string() + "（" +
              (e != nullptr ? e : "") + "；Debian 软件包 libpq5）";
        return nullptr;
    }
    using Entry = const Api* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "tiltcal_line_server_api"));
    if (entry == nullptr) {
        why = "线路服务器模块 " + file.lexically_normal().string() + " 不完整（重新安装 tiltcal）";
        ::dlclose(handle);
        return nullptr;
    }
    return entry();
}

}  // namespace tiltcal::line_server::detail
