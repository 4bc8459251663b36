#pragma once
// What the whole-program tests share: the simulator's reply lines, and the built console started
// as a process of its own with the drives and other settings in its environment.

#include <QTest>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "protocol/reply_frame.h"
#include "protocol/text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

/// Starts the built console (TILTCAL_CONSOLE_PATH) with `arguments`, offscreen, with
/// `variables` ("NAME=value") set. Inherited variables of those names, QT_QPA_PLATFORM and every
/// TILTCAL_ variable are left out, so that the test's own settings cannot leak in. Its standard
/// error goes to `errors` when given. -1 when it cannot be started.
inline pid_t startBuiltConsole(const std::vector<std::string>& arguments,
                               std::vector<std::string> variables,
                               const std::filesystem::path& errors = {}) {
    variables.insert(variables.begin(), "QT_QPA_PLATFORM=offscreen");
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
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errors.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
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
