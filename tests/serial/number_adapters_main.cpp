// SPDX-License-Identifier: MIT
// One console's numbering, as a process of its own: numbers the adapters of the device tree
// ROOT into STATION-FILE once a byte arrives on stdin (so that a test can start two at once).
// Exit 0 when the numbering was written, 1 when not, 2 for wrong arguments.
#include <unistd.h>

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

#include "serial/port_map.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) {
        return 2;
    }
    tiltcal::serial::PortMap map(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                                 QProcessEnvironment());
    // The tree's device nodes are plain files.
    map.setSerialNodeTest([](const QString& node) { return QFileInfo(node).isFile(); });
    return map.numberAdapters() ? 0 : 1;
}
