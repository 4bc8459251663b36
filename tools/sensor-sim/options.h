#pragma once
// Command-line options of tiltcal-sensor-sim.

#include <string>
#include <vector>

#include "faults.h"
#include "sensor_model.h"

namespace tiltcal::sim {

struct Options {
    std::string link;  // symbolic link to the pseudo-terminal; empty: none
    long baud = 9600;  // 0: no pacing
    SensorSettings sensor;
    FaultSettings faults;
    bool logReplies = false;     // a "tx" line for every reply
    bool wholeReplies = false;   // each reply written at once, when its last byte is due
    bool streamAtStart = false;  // continuous output from the start
    bool watchStdin = true;      // end when a piped stdin ends
    bool help = false;
    bool version = false;  // print "tiltcal-sensor-sim VERSION" and exit
};

/// Parses the arguments after the program name ("--opt value" or "--opt=value"). Returns an
/// empty text on success, else a message naming the faulty option.
std::string parseOptions(const std::vector<std::string>& args, Options& options);

/// The --help text.
std::string usageText();

}  // namespace tiltcal::sim
