// SPDX-License-Identifier: MIT
#pragma once
// What the whole-program tests share: the simulator's reply lines, and the built console started
// as a process of its own with the drives and other settings in its environment.

#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "../support/owned_child.h"
#include "protocol/reply_frame.h"
#include "protocol/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tiltcal::e2e {

/// The 15 bytes of a "tx <ns> <hex>" line of the simulator.
inline protocol::ReplyBytes replyOfTxLine(const std::string& line) {
    std::istringstream in(line);
    std::string tx, ns;
    in >> tx >> ns;
    protocol::ReplyBytes bytes{};
    for (auto& b : bytes) {
        unsigned v = 0;
        in >> std::hex >> v;
        b = static_cast<std::uint8_t>(v);
    }
    return bytes;
}

inline std::string ascii(const Text& text) {
    return std::string(text.begin(), text.end());
}

/// Every built console a test starts, killed and reaped when the test ends, however it ends (an
/// ASSERT that fails before the test's own kill, an exception); a crash of the test program ends
/// them through support/owned_child.h. A console the test has reaped itself is left alone: only
/// a child of this process that is still running is killed.
class ConsoleReaper : public ::testing::EmptyTestEventListener {
  public:
    static void own(pid_t pid) {
        static const bool installed = [] {
            ::testing::UnitTest::GetInstance()->listeners().Append(new ConsoleReaper);
            return true;
        }();
        (void)installed;
        owned().push_back(pid);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const pid_t pid : owned()) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        owned().clear();
    }

  private:
    static std::vector<pid_t>& owned() {
        static std::vector<pid_t> pids;
        return pids;
    }
};

/// Starts the built console (TILTCAL_CONSOLE_PATH) with `arguments`, offscreen unless
/// `variables` name another QT_QPA_PLATFORM, with `variables` ("NAME=value") set. Inherited
/// variables of those names, QT_QPA_PLATFORM and every TILTCAL_ variable are left out, so that the
/// test's own settings cannot leak in. Its standard error goes to `errors` when given. -1 when it
/// cannot be started. It ends with the test (ConsoleReaper).
inline pid_t startBuiltConsole(const std::vector<std::string>& arguments,
                               std::vector<std::string> variables,
                               const std::filesystem::path& errors = {}) {
    if (std::none_of(variables.begin(), variables.end(),
                     [](const std::string& v) { return v.rfind("QT_QPA_PLATFORM=", 0) == 0; })) {
        variables.insert(variables.begin(), "QT_QPA_PLATFORM=offscreen");
    }
    std::vector<std::string> env = variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = entry.rfind("TILTCAL_", 0) == 0;
        for (const std::string& v : variables) {
            replaced = replaced || entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = {TILTCAL_CONSOLE_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<tiltcal::testing::ChildDescriptor> descriptors;
    if (!errors.empty()) {
        descriptors.push_back({STDERR_FILENO, -1, errors.string()});
    }
    const pid_t pid = tiltcal::testing::startOwnedChild(args, envp.data(), descriptors);
    if (pid > 0) {
        ConsoleReaper::own(pid);
    }
    return pid > 0 ? pid : -1;
}

/// Waits until `file` exists and is empty, within `deadline`, while the console `pid` runs.
/// When the console ends first, `pid` becomes -1 and `status` holds its wait status.
inline bool waitUntilEmpty(const std::filesystem::path& file, pid_t& pid, int& status,
                           std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) == 0 && !ec) {
            return true;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        QTest::qWait(20);
    }
    return false;
}

}  // namespace tiltcal::e2e
