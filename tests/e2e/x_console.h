// SPDX-License-Identifier: MIT
#pragma once
// The built console on an X server of the test's own, clicked as an operator clicks it: Xvfb
// (no window manager, so the window stands at the screen's top left) and xdotool, which moves
// the pointer onto a button by its place in the window and clicks there. The places are the
// window's own (its controls at their twips / 15), as scripts/demo clicks them.
//
// Only the mouse is used, never a key: a key whose release goes to a window that has closed in
// between stays pressed in the X server and repeats (bench/idle_after_box.sh shows what that does
// to the console). A click's press and release are one xdotool call, which the test waits for,
// and the X server ends with its test, so that nothing pressed outlives it.
//
// Every process started here (Xvfb, each xdotool) ends with the test, also when it fails early
// or crashes (support/owned_child.h). Linux only.

#include <QTest>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/owned_child.h"
#include "console/controls.h"
#include "console/toolkit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tiltcal::e2e {

/// A button of the console window.
enum class Button {
    OpenPort,
    HexOutput,
    ReadParameters,
    ContinuousOutput,
    SingleOutput,
    Record,
    Save,
    End
};

struct ButtonPlace {
    Button button;
    const char* control;  // its row in the window's table of controls
    int x, y;             // its centre, in window pixels
};

// The centre of a button as the window places it, read from the table the window is built from.
inline ButtonPlace placeOf(Button b) {
    static constexpr std::pair<Button, const char*> kNames[] = {
        {Button::OpenPort, "Command1"},        {Button::HexOutput, "Hexx"},
        {Button::ReadParameters, "Command19"}, {Button::ContinuousOutput, "LX_shuchu"},
        {Button::SingleOutput, "Danci"},       {Button::Record, "Command2"},
        {Button::Save, "WJ_baocun"},           {Button::End, "jieshu"},
    };
    for (const auto& [button, name] : kNames) {
        if (button != b) {
            continue;
        }
        for (const console::ControlRow& row : console::kControls) {
            if (std::string_view(row.name) == name) {
                return {b, name,
                        console::twipsToPixels(row.left) + console::twipsToPixels(row.width) / 2,
                        console::twipsToPixels(row.top) + console::twipsToPixels(row.height) / 2};
            }
        }
    }
    ADD_FAILURE() << "no control for the button";
    return {b, "", 0, 0};
}

class XServer {
  public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer() { stop(); }

    /// Starts Xvfb on a display it picks itself (-displayfd: no race with another test's
    /// server), never reset (by default it resets when its last client goes, and refuses a
    /// console that connects meanwhile); false with the reason in `why` when it does not come up.
    bool start(std::string* why) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *why = "no pipe";
            return false;
        }
        pid_ = testing::startOwnedChild(
            {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp",
             "-noreset"},
            nullptr,
            {{3, fds[1]}, {STDOUT_FILENO, -1, "/dev/null"}, {STDERR_FILENO, -1, "/dev/null"}});
        ::close(fds[1]);
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char c[16];
                const ssize_t n = ::read(fds[0], c, sizeof c);
                if (n <= 0) {
                    break;
                }
                number.append(c, static_cast<std::size_t>(n));
            }
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            *why = "Xvfb did not start (package xvfb, scripts/setup)";
            stop();
            return false;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    /// "DISPLAY=:N", for a program's environment.
    std::string displayVariable() const { return "DISPLAY=" + display_; }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(10000);
            }
            pid_ = -1;
        }
    }

    /// Runs xdotool with `args` on this display to its end; its standard output in `out`.
    /// False when it failed or did not end within 10 s (then it is killed).
    bool xdotool(const std::vector<std::string>& args, std::string* out = nullptr) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {displayVariable()};
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const pid_t pid = testing::startOwnedChild(
            argv, envp.data(), {{STDOUT_FILENO, fds[1]}, {STDERR_FILENO, -1, "/dev/null"}});
        ::close(fds[1]);
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (pid <= 0 || left.count() <= 0 ||
                ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;  // its end of the pipe closed: it has ended
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (pid <= 0) {
            return false;
        }
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return false;
            }
            ::usleep(5000);
        }
        if (out != nullptr) {
            *out = text;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    /// The console window of process `pid` once it is shown; empty after `deadline`.
    std::string consoleWindow(pid_t pid, std::chrono::milliseconds deadline) {
        std::string window;
        (void)QTest::qWaitFor(
            [&] {
                std::string out;
                if (xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                             "Ostrelle"},
                            &out) &&
                    !out.empty()) {
                    window = out.substr(0, out.find('\n'));
                }
                return !window.empty();
            },
            static_cast<int>(deadline.count()));
        return window;
    }

    /// A click on `button` of `window` that goes on while the caller does something else (a
    /// kill at a moment of the click's own: xdotool takes about 100 ms); its pid for
    /// finishClick, -1 when it could not start.
    pid_t startClick(const std::string& window, Button button) {
        const ButtonPlace p = placeOf(button);
        std::vector<std::string> env = {displayVariable()};
        std::vector<char*> envp = {env[0].data(), nullptr};
        const pid_t pid = testing::startOwnedChild(
            {"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(p.x),
             std::to_string(p.y), "click", "1"},
            envp.data(), {{STDOUT_FILENO, -1, "/dev/null"}, {STDERR_FILENO, -1, "/dev/null"}});
        return pid > 0 ? pid : -1;
    }
    /// Waits for a click of startClick to end: never cut short, since a press without its
    /// release would stay in the X server (only after 10 s is it killed). True when it clicked.
    static bool finishClick(pid_t pid) {
        if (pid <= 0) {
            return false;
        }
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return false;
            }
            ::usleep(2000);
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    /// A click of the left button on `button` of `window`.
    bool click(const std::string& window, Button button) {
        const ButtonPlace p = placeOf(button);
        return xdotool({"mousemove", "--window", window, std::to_string(p.x), std::to_string(p.y),
                        "click", "1"});
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tiltcal::e2e
