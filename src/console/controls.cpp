#include "console/controls.h"

#include <cstdlib>

namespace tiltcal::console {

const ControlSpec* findControl(std::string_view name) {
    for (const ControlSpec& spec : kControls) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

const ControlSpec& control(std::string_view name) {
    const ControlSpec* spec = findControl(name);
    // Every name asked for is a name of the table; a miss is a fault of the program.
    if (spec == nullptr) {
        std::abort();
    }
    return *spec;
}

const CommandButtonSpec* findCommandButton(std::string_view name) {
    for (const CommandButtonSpec& spec : kCommandButtons) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace tiltcal::console
