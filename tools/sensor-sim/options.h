#pragma once
// Command-line options of tiltcal-sensor-sim.

#include <string>
#include <vector>

#include "delivery.h"
#include "faults.h"
#include "sensor_model.h"

namespace tiltcal::sim {

struct Options {
    std::string link;  // symbolic link to the pseudo-terminal; empty: none
    long baud = 9600;  // 0: no pacing
    SensorSettings sensor;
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
