// SPDX-License-Identifier: MIT
#include "console/controls.h"

#include <cstdlib>

namespace tiltcal::console {

const ControlRow* findControl(std::string_view name) {
    for (const ControlRow& row : kControls) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

const ControlRow& control(std::string_view name) {
    const ControlRow* row = findControl(name);
    // Every name asked for is a name of the table; a miss is a fault of the program.
    if (row == nullptr) {
        std::abort();
    }
    return *row;
}

const CommandButtonRow* findCommandButton(std::string_view name) {
    for (const CommandButtonRow& row : kCommandButtons) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace tiltcal::console
