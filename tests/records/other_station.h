#pragma once
// Another station at a shared file, for the record-file tests, on POSIX and on Windows alike:
// - HeldLock: the exclusive whole-file lock the record steps take (flock / LockFileEx), held by
//   this process through a handle of its own, as another station's process would hold it.
// - ChildTest: this test program started again as a separate process that runs one test, with
//   a few environment variables of its own (posix_spawn / CreateProcessW).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;
#endif

namespace tiltcal::records::testing {

/// An exclusive lock on all of `file` (which must exist), held until release() or destruction.
class HeldLock {
  public:
    explicit HeldLock(const std::filesystem::path& file) {
#ifdef _WIN32
        h_ = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        if (h_ == INVALID_HANDLE_VALUE ||
            !LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            throw std::runtime_error("cannot lock " + file.u8string());
        }
#else
        fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + file.u8string());
        }
#endif
    }
    ~HeldLock() {
        release();
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    void release() {
#ifdef _WIN32
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
#else
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
#endif
    }

  private:
#ifdef _WIN32
    HANDLE h_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

/// This test program, started again to run the one test `testName` ("Suite.DISABLED_Name": a
/// disabled test runs only when asked for) with `variables` added to its environment, its
/// standard output and error going to the file `output`. wait() gives its exit code: 0 when that
/// test passed.
class ChildTest {
  public:
    ChildTest(const std::string& testName, const std::map<std::string, std::string>& variables,
              const std::filesystem::path& output) {
        const std::string filter = "--gtest_filter=" + testName;
        const std::string disabled = "--gtest_also_run_disabled_tests";
#ifdef _WIN32
        wchar_t self[MAX_PATH * 4];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        if (n == 0 || n >= MAX_PATH * 4) {
            throw std::runtime_error("cannot name this program");
        }
        std::wstring commandLine = L"\"" + std::wstring(self, n) + L"\" " + wide(filter) + L" " +
                                   wide(disabled) + L" --gtest_brief=1";
        // The environment block: this process's, then the added variables (a later entry of the
        // same name is not looked at, so the names must be new, as they are here).
        std::wstring block;
        if (wchar_t* own = GetEnvironmentStringsW()) {
            for (const wchar_t* e = own; *e != L'\0'; e += wcslen(e) + 1) {
                block.append(e).push_back(L'\0');
            }
            FreeEnvironmentStringsW(own);
        }
        for (const auto& [name, value] : variables) {
            block.append(wide(name + "=" + value)).push_back(L'\0');
        }
        block.push_back(L'\0');
        SECURITY_ATTRIBUTES inherited{};
        inherited.nLength = sizeof inherited;
        inherited.bInheritHandle = TRUE;
        const HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot create " + output.u8string());
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = out;
        PROCESS_INFORMATION info{};
        const BOOL started =
            CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info);
        const DWORD why = GetLastError();
        CloseHandle(out);
        if (!started) {
            throw std::runtime_error("CreateProcessW failed: " + std::to_string(why));
        }
        CloseHandle(info.hThread);
        process_ = info.hProcess;
#else
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        for (const auto& [name, value] : variables) {
            env.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string brief = "--gtest_brief=1";
        std::string filterArg = filter;
        std::string disabledArg = disabled;
        char* argv[] = {self.data(), filterArg.data(), disabledArg.data(), brief.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int e = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (e != 0) {
            throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(e));
        }
#endif
    }
    ~ChildTest() {
        if (!waited_) {
            wait();
        }
    }
    ChildTest(const ChildTest&) = delete;
    ChildTest& operator=(const ChildTest&) = delete;

    /// The child's exit code, once it has ended (-1 when it did not end normally).
    int wait() {
        waited_ = true;
#ifdef _WIN32
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        return static_cast<int>(code);
#else
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                return -1;
            }
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }

  private:
#ifdef _WIN32
    static std::wstring wide(const std::string& utf8) {
        const int n =
            MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
        std::wstring out(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
        return out;
    }
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
    bool waited_ = false;
};

/// The value of environment variable `name` as UTF-8 ("" when not set).
inline std::string environmentValue(const char* name) {
#ifdef _WIN32
    std::wstring wname(name, name + std::strlen(name));
    wchar_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buffer, 4096);
    if (n == 0 || n >= 4096) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), out.data(), size, nullptr,
                        nullptr);
    return out;
#else
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
#endif
}

}  // namespace tiltcal::records::testing
