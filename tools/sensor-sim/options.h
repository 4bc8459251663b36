// SPDX-License-Identifier: MIT
#pragma once
// Command-line options of tiltcal-sensor-sim.

#include <string>
#include <vector>

#include "delivery.h"
#include "faults.h"
#include "sensor_model.h"

namespace tiltcal::sim {

/// Another sensor on the same line: its own address and identity, the first sensor's rate.
struct ExtraSensor {
    std::uint8_t address = 0;
    bool ownParameters = false;  // false: the first sensor's parameters
    protocol::ParameterBlock parameters;
};

struct Options {
    std::string link;  // symbolic link to the pseudo-terminal; empty: none
    long baud = 9600;  // 0: no pacing
    SensorSettings sensor;
    std::vector<ExtraSensor> extraSensors;  // --extra-sensor, in order
    FaultSettings faults;
    DeliverySettings delivery;   // how the bytes reach the reader
    bool logReplies = false;     // a "tx" line for every reply, "late" for late ones
    bool streamAtStart = false;  // continuous output from the start
    bool watchStdin = true;      // end when a piped stdin ends
    bool help = false;
    bool version = false;
};

/// Parses the arguments after the program name ("--opt value" or "--opt=value"). Returns an
/// empty text on success, else a message naming the faulty option.
std::string parseOptions(const std::vector<std::string>& args, Options& options);

/// The --help text.
std::string usageText();

}  // namespace tiltcal::sim
