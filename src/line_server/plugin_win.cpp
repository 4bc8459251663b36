// SPDX-License-Identifier: MIT
#include <windows.h>

#include "line_server/plugin.h"

namespace tiltcal::line_server::detail {

const char kPluginFile[] = "tiltcal-line-server.dll";

std::filesystem::path programFolder() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n == 0 || n >= std::size(buffer))
        return std::filesystem::path(L".");
    return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

const Api* openLibrary(const std::filesystem::path& file, std::string& why) {
    // Only the full path, and its own folder for the DLLs it needs (libpq's beside it).
    HMODULE module = LoadLibraryExW(
        file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
        why = "无法载入线路服务器模块 " + file.u8string() + "（错误 " +
              std::to_string(GetLastError()) + "）";
        return nullptr;
    }
    using Entry = const Api* (*)();
    auto entry = reinterpret_cast<Entry>(
        reinterpret_cast<void*>(GetProcAddress(module, "tiltcal_line_server_api")));
    if (entry == nullptr) {
        why = "线路服务器模块 " + file.u8string() + " 不完整（重新安装 tiltcal）";
        FreeLibrary(module);
        return nullptr;
    }
    return entry();
}

}  // namespace tiltcal::line_server::detail
