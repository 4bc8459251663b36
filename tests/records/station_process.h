// SPDX-License-Identifier: MIT
#pragma once
// Another process and another holder of a file lock, for the record-file tests, on POSIX and on
// Windows alike:
// - OtherLock: a lock on all of a file, shared or exclusive, held by this process through a
//   handle of its own: to the record steps it is another station's lock (flock and LockFileEx
//   locks belong to the open file, not the process).
// - ChildProcess: this test program started again as a separate process that runs one disabled
//   test ("Suite.DISABLED_Name") with a few environment variables of its own; it can be killed,
//   as a crash or a power cut would end a console.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "../support/owned_child.h"
#endif

namespace tiltcal::records::testing {

class OtherLock {
  public:
    OtherLock(const std::filesystem::path& file, bool shared) {
#ifdef _WIN32
        h_ = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        if (h_ == INVALID_HANDLE_VALUE ||
            !LockFileEx(h_, shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            throw std::runtime_error("cannot lock " + file.u8string());
        }
#else
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0 || ::flock(fd_, shared ? LOCK_SH : LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + file.u8string());
        }
#endif
    }
    ~OtherLock() {
        release();
    }
    OtherLock(const OtherLock&) = delete;
    OtherLock& operator=(const OtherLock&) = delete;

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

class ChildProcess {
  public:
    /// With `output`, the child's standard output and error go to that file (created anew).
    ChildProcess(const std::string& testName, const std::map<std::string, std::string>& variables,
                 const std::filesystem::path& output = {}) {
        const std::string filter = "--gtest_filter=" + testName;
        const std::string disabled = "--gtest_also_run_disabled_tests";
#ifdef _WIN32
        std::vector<wchar_t> self(32768);
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0 || n >= self.size()) {
            throw std::runtime_error("cannot name this program");
        }
        const std::wstring program(self.data(), n);
        std::wstring commandLine =
            L"\"" + program + L"\" " + wide(filter) + L" " + wide(disabled) + L" --gtest_brief=1";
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
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        HANDLE out = INVALID_HANDLE_VALUE;
        if (!output.empty()) {
            SECURITY_ATTRIBUTES inherited{};
            inherited.nLength = sizeof inherited;
            inherited.bInheritHandle = TRUE;
            out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (out == INVALID_HANDLE_VALUE) {
                throw std::runtime_error("cannot create " + output.u8string());
            }
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = out;
            startup.hStdError = out;
        }
        PROCESS_INFORMATION info{};
        const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                            out != INVALID_HANDLE_VALUE, CREATE_UNICODE_ENVIRONMENT,
                                            block.data(), nullptr, &startup, &info);
        const DWORD why = GetLastError();
        if (out != INVALID_HANDLE_VALUE) {
            CloseHandle(out);
        }
        if (!started) {
            throw std::runtime_error("CreateProcessW failed: " + std::to_string(why));
        }
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        id_ = static_cast<std::int64_t>(info.dwProcessId);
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
        // The child dies with this process: a test that crashes leaves no console behind.
        std::vector<std::string> argv = {"/proc/self/exe", filter, disabled, "--gtest_brief=1"};
        std::vector<tiltcal::testing::ChildDescriptor> descriptors;
        if (!output.empty()) {
            descriptors.push_back({1, -1, output.string()});
            descriptors.push_back({2, 1});
        }
        const pid_t pid = tiltcal::testing::startOwnedChild(argv, envp.data(), descriptors);
        if (pid < 0) {
            throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
        }
        id_ = pid;
#endif
    }
    ~ChildProcess() {
        if (!waited_) {
            kill();
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::int64_t id() const {
        return id_;
    }

    /// Ends the child at once, as a crash would: nothing of its own runs any more.
    void kill() {
#ifdef _WIN32
        TerminateProcess(process_, 9);
#else
        ::kill(static_cast<pid_t>(id_), SIGKILL);
#endif
    }

    /// The child's exit code once it has ended (-1 when it did not end by itself).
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
        while (waitpid(static_cast<pid_t>(id_), &status, 0) < 0) {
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
#endif
    std::int64_t id_ = -1;
    bool waited_ = false;
};

/// The value of environment variable `name` as UTF-8 ("" when not set).
inline std::string variable(const char* name) {
#ifdef _WIN32
    std::wstring wname(name, name + std::strlen(name));
    std::vector<wchar_t> buffer(32768);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(n), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(n), out.data(), size, nullptr,
                        nullptr);
    return out;
#else
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
#endif
}

/// Waits for `done` with a generous deadline; false when it never came.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tiltcal::records::testing
