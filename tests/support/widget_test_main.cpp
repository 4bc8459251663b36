// SPDX-License-Identifier: MIT
// Widget tests need an application object; they run on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Under wine a thread asks the server once for its desktop's window and for the parent of
// message-only windows, and keeps both answers. While the prefix's desktop process is still
// starting (several test programs at once, under load) the main thread can be told of the first
// and not yet of the second; every message-only window it makes then fails, Qt's dispatcher's
// own among them, whose window timers come as thread timers it does not know: none of its
// coarse timers ever fires (the precise ones, posted events, still do). So the desktop is waited
// for from threads of their own, each asking afresh, and then the main thread's kept answers are
// dropped (setting the desktop it has already does that and nothing else). On Windows the first
// try succeeds and the reset changes nothing.
bool messageWindowsCanBeMade() {
    bool made = false;
    std::thread probe([&made] {
        HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        made = window != nullptr;
        if (window) {
            DestroyWindow(window);
        }
    });
    probe.join();
    return made;
}

void waitForTheDesktop() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!messageWindowsCanBeMade()) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "no message-only window could be made within 60 s\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SetThreadDesktop(GetThreadDesktop(GetCurrentThreadId()));
}

}  // namespace
#endif

int main(int argc, char** argv) {
    // The program's settings file (the station's port numbers) in a folder of this run only, and
    // no system-wide one (Qt reads XDG_CONFIG_DIRS for defaults below the user's file).
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("XDG_CONFIG_DIRS", config.filePath(QStringLiteral("system")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
#ifdef _WIN32
    waitForTheDesktop();
#endif
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
