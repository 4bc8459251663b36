// SPDX-License-Identifier: MIT
// The real port needs an application object for its event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    // The program's settings file (the station's port numbers) in a folder of this run only, and
    // no system-wide one (Qt reads XDG_CONFIG_DIRS for defaults below the user's file).
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("XDG_CONFIG_DIRS", config.filePath(QStringLiteral("system")).toLocal8Bit());
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
