// SPDX-License-Identifier: MIT
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "options/options.h"

namespace tiltcal::sim {

namespace {

// Turns the command line into an Options value and supplies the help text. parseOptions has the
// option reader match the arguments against kOptions, one row an option, and calls the setter of
// the row found; setters that need a number or a structured value use the converters at the top.
// Each converter checks the whole text and its range and writes its result only on success, so a
// refused value leaves its target as it was. A setter's false becomes the error message
// parseOptions returns. What depends on the combination of options is settled after the loop, when
// the final values are known.
bool toLong(const std::string& s, long lo, long hi, long& out) {
    // For an empty text strtol gives 0 with end at the terminator, which the check below would
    // take for a valid number.
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "16" and "0x10" are both 16, while "010" is octal
    // and gives 8.
    const long v = std::strtol(s.c_str(), &end, 0);
    // strtol reports overflow through errno, which is why it is cleared first. A leftover
    // character, as in "12a", leaves end before the terminator.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// The same steps as toLong for a fraction; both bounds are inclusive.
bool toDouble(const std::string& s, double lo, double hi, double& out) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // strtod also reads "nan" and "inf". A NaN compares false with both bounds, so the range test
    // alone would let it through.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// Degrees on the command line, hundredths inside.
bool toHundredths(const std::string& s, double lo, double hi, int& out) {
    double v = 0;
    if (!toDouble(s, lo, hi, v)) {
        return false;
    }
    // Rounds instead of cutting off: 0.29 * 100 is slightly below 29 in binary floating point, and
    // a plain cast would give 28. The range was checked in degrees, so with the bounds in kOptions
    // the result stays within 30000 either way.
    out = static_cast<int>(std::lround(v * 100));
    return true;
}

// "2006/2/3,1,1,1": date, software number, user code, serial number.
bool toParameters(const std::string& s, protocol::ParameterBlock& p) {
    // Either separator ends a part wherever it stands, so "2006,2,3,1,1,1" gives the same six
    // parts as "2006/2/3,1,1,1".
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '/' || c == ',') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last part has no separator after it, so it is added here. Two separators in a row leave
    // an empty part, which passes the count but is refused by toLong.
    parts.push_back(cur);
    long v[6];
    // The limits follow the widths of the target fields, 16 bits for the year and the serial
    // number and 8 bits for the others, so the casts below lose nothing. The order must match the
    // order of the parts.
    const long hi[6] = {65535, 255, 255, 255, 255, 65535};
    if (parts.size() != 6) {
        return false;
    }
    // All six parts are converted before the first one is stored, so p is never left half changed.
    for (int i = 0; i < 6; ++i) {
        if (!toLong(parts[static_cast<std::size_t>(i)], 0, hi[i], v[i])) {
            return false;
        }
    }
    p.year = static_cast<std::uint16_t>(v[0]);
    p.month = static_cast<std::uint8_t>(v[1]);
    p.day = static_cast<std::uint8_t>(v[2]);
    p.softwareNumber = static_cast<std::uint8_t>(v[3]);
    p.userCode = static_cast<std::uint8_t>(v[4]);
    p.serialNumber = static_cast<std::uint16_t>(v[5]);
    return true;
}

// The upper bound fits a 32-bit long and a 32-bit unsigned alike. 0 passes, since the help gives
// it a meaning: off for the faults, no end for --count.
bool toUnsigned(const std::string& s, unsigned& out) {
    long v = 0;
    if (!toLong(s, 0, 1000000000L, v)) {
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

// Takes all of 0 to 4294967295, the full range of the 32-bit field.
bool toSeed(const std::string& s, std::uint32_t& out) {
    long v = 0;
    if (!toLong(s, 0, 4294967295L, v)) {
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

// ADDRESS or ADDRESS:Y/M/D,S,U,N
bool toExtraSensor(const std::string& s, std::vector<ExtraSensor>& sensors) {
    ExtraSensor extra;
    const auto colon = s.find(':');
    long a = 0;
    // Without a colon, find gives npos and substr(0, npos) is the whole text. For
    // "5:2006/2/3,1,1,1" the part converted here is "5".
    if (!toLong(s.substr(0, colon), 0, 255, a)) {
        return false;
    }
    extra.address = static_cast<std::uint8_t>(a);
    if (colon != std::string::npos) {
        if (!toParameters(s.substr(colon + 1), extra.parameters)) {
            return false;
        }
        // While this stays false, otherSensors in main.cpp keeps the first sensor's parameters and
        // does not look at the ones in extra.
        extra.ownParameters = true;
    }
    // Reached only when every part was valid, so a refused value adds no sensor. Each use of the
    // option adds one more.
    sensors.push_back(extra);
    return true;
}

// The match is exact: "HEX" is refused and leaves the mode unchanged.
bool toMode(const std::string& s, OutputMode& mode) {
    if (s == "hex") {
        mode = OutputMode::Hex;
    } else if (s == "ascii") {
        mode = OutputMode::Ascii;
    } else {
        return false;
    }
    return true;
}

// One row an option; valueName nullptr: a switch (its setter is given ""). The help is
// usageText(), written by hand.
struct OptionRow {
    const char* name;
    // nullptr where an option has no short form.
    const char* shortName;
    const char* valueName;
    // A plain function pointer: the lambdas in the table convert to it because they capture
    // nothing. A setter that needed a capture would not compile here.
    bool (*set)(Options& o, const std::string& value);  // false: a bad value
};

using V = const std::string&;
// Several switches return the assignment itself, which stores true and reports success in one
// expression. The setter of --link stores the text and then refuses an empty one, since an empty
// link means none in Options. Some options write the same field, such as --log-replies and
// --verbose, or --delivery and --whole-replies; for these the setter called last decides.
const OptionRow kOptions[] = {
    {"--help", "-h", nullptr, [](Options& o, V) { return o.help = true; }},
    {"--version", nullptr, nullptr, [](Options& o, V) { return o.version = true; }},
    {"--link", nullptr, "PATH", [](Options& o, V v) { return !(o.link = v).empty(); }},
    {"--address", nullptr, "N",
     [](Options& o, V v) {
         // toLong writes a long, so the value goes through a local one and is narrowed only once
         // it is known to lie in 0 to 255.
         long a = 0;
         if (!toLong(v, 0, 255, a)) {
             return false;
         }
         o.sensor.address = static_cast<std::uint8_t>(a);
         return true;
     }},
    {"--extra-sensor", nullptr, "A[:Y/M/D,S,U,N]",
     [](Options& o, V v) { return toExtraSensor(v, o.extraSensors); }},
    {"--baud", nullptr, "N", [](Options& o, V v) { return toLong(v, 0, 4000000, o.baud); }},
    {"--speed", nullptr, "N",
     [](Options& o, V v) {
         // Goes through a long like the address; 0 and 6 are refused, as the sensor's speeds run
         // from 1 to 5.
         long s = 0;
         if (!toLong(v, 1, 5, s)) {
             return false;
         }
         o.sensor.speed = static_cast<int>(s);
         return true;
     }},
    {"--rate", nullptr, "R",
     [](Options& o, V v) { return toDouble(v, 0.01, 100000, o.sensor.rate); }},
    {"--count", nullptr, "N", [](Options& o, V v) { return toUnsigned(v, o.sensor.count); }},
    {"--mode", nullptr, "hex|ascii", [](Options& o, V v) { return toMode(v, o.sensor.mode); }},
    {"--params", nullptr, "Y/M/D,S,U,N",
     [](Options& o, V v) { return toParameters(v, o.sensor.parameters); }},
    {"--x", nullptr, "DEG",
     [](Options& o, V v) { return toHundredths(v, -300, 300, o.sensor.angles.baseX); }},
    {"--y", nullptr, "DEG",
     [](Options& o, V v) { return toHundredths(v, -300, 300, o.sensor.angles.baseY); }},
    {"--drift", nullptr, "DEG",
     [](Options& o, V v) { return toHundredths(v, 0, 20, o.sensor.angles.drift); }},
    {"--noise", nullptr, "DEG",
     [](Options& o, V v) { return toHundredths(v, 0, 5, o.sensor.angles.noise); }},
    {"--seed", nullptr, "N", [](Options& o, V v) { return toSeed(v, o.sensor.angles.seed); }},
    {"--stray-every", nullptr, "N",
     [](Options& o, V v) { return toUnsigned(v, o.faults.strayEvery); }},
    {"--pause-every", nullptr, "N",
     [](Options& o, V v) { return toUnsigned(v, o.faults.pauseEvery); }},
    {"--pause-ms", nullptr, "M", [](Options& o, V v) { return toUnsigned(v, o.faults.pauseMs); }},
    {"--bad-check-every", nullptr, "N",
     [](Options& o, V v) { return toUnsigned(v, o.faults.badCheckEvery); }},
    {"--double-every", nullptr, "N",
     [](Options& o, V v) { return toUnsigned(v, o.faults.doubleEvery); }},
    {"--delivery", nullptr, "MODEL",
     [](Options& o, V v) { return parseDeliveryModel(v, o.delivery); }},
    {"--delivery-seed", nullptr, "N", [](Options& o, V v) { return toSeed(v, o.delivery.seed); }},
    {"--whole-replies", nullptr, nullptr,
     [](Options& o, V) {
         // Changes the model alone, so a seed given with --delivery-seed is kept.
         o.delivery.model = DeliveryModel::Whole;
         return true;
     }},
    {"--fastest", nullptr, nullptr, [](Options& o, V) { return o.sensor.fastest = true; }},
    {"--stream", nullptr, nullptr, [](Options& o, V) { return o.streamAtStart = true; }},
    {"--log-replies", nullptr, nullptr, [](Options& o, V) { return o.logReplies = true; }},
    {"--verbose", nullptr, nullptr, [](Options& o, V) { return o.logReplies = true; }},
    {"--ignore-stdin", nullptr, nullptr,
     [](Options& o, V) {
         // The one-expression form of the other switches would return the false it stores, and
         // parseOptions would report a bad value. Hence the separate return.
         o.watchStdin = false;
         return true;
     }},
};

}  // namespace

// Stops at the first error, when the options before it are already stored in o, so o is complete
// only if the returned text is empty. --help and --version merely set a flag and do not end the
// loop. As main looks at the error first, a bad option next to --help gives the error and status
// 2, not the help.
std::string parseOptions(const std::vector<std::string>& args, Options& o) {
    options::Reader reader(args, kOptions);
    for (options::Found<OptionRow> found; reader.next(found);) {
        switch (found.kind) {
            case options::Kind::Option:
                if (!found.row->set(o, found.value)) {
                    return "bad value for " + found.name + ": '" + found.value + "' (try --help)";
                }
                break;
            case options::Kind::ValueToSwitch:
                return found.name + " takes no value";
            case options::Kind::MissingValue:
                return found.name + " needs a value";
            // Both kinds share one message, because the simulator takes no operands.
            case options::Kind::Unknown:
            case options::Kind::Operand:
                return "unknown option " + found.name + " (try --help)";
        }
    }
    // The stream model is continuous output at the line's limit.
    if (o.delivery.model == DeliveryModel::Stream) {
        // Done after the loop so that only the final model counts: the position of --delivery
        // among the options does not matter, and a stream model that a later setter replaced does
        // not turn this on.
        o.sensor.fastest = true;
    }
    return {};
}

std::string usageText() {
    // A raw string: line breaks and quotes are printed as they stand, but a closing parenthesis
    // directly followed by a double quote would end it. main prints it with fputs, which adds no
    // newline, so the text ends with its own. The defaults named here are copies, such as 9600 for
    // Options::baud, and must be changed together with the initial values in the structs.
    return R"(Usage: tiltcal-sensor-sim [options]

A simulated dual-axis tilt sensor on a pseudo-terminal. It answers the console's command
frames like a sensor on the bus, paced like a serial line.

Line:
  --link PATH          publish the pseudo-terminal as a symbolic link at PATH (an existing
                       link there is replaced; any other file there is an error). The link is
                       removed on exit. Without --link only the /dev/pts path is printed.
  --baud N             the sensor's rate: output paced like a line at N baud, 10 bits a
                       byte (default 9600; 0: no line time, every byte is there at once).
                       The terminal starts at this speed; while the console has set another
                       one, frames are not heard and readings arrive garbled (every bit
                       inverted), as on a real line at the wrong rate
  --delivery MODEL     how the bytes reach the reader of the port (default paced):
                         paced   each byte alone, when it has arrived whole on the line
                         whole   each reply (copy, stray byte) in one piece when its last
                                 byte has arrived: a busy machine can delay it, not split it
                         16550   a 16550 UART: 8 bytes at its FIFO trigger, the rest 4
                                 character times after the last byte came in
                         usb:MS  a USB adapter with a latency timer of MS ms (MS >= 1): what
                                 arrived, every MS ms, at a random phase; 62 bytes at once
                         stream  continuous output back to back at the line's limit (as
                                 --fastest), bytes paced
  --delivery-seed N    seed of the delivery models' random choices (default 1); the same
                       seed gives the same split points
  --whole-replies      the same as --delivery whole
  --ignore-stdin       do not end when stdin ends (see "Ending" below)

Sensor:
  --address N          bus address, 0-255, decimal or 0x hex (default 2)
  --params Y/M/D,S,U,N stored identity parameters: date, software number, user code, serial
                       number (default 2006/2/3,1,1,1)
  --mode hex|ascii     output mode at start (default hex)
  --speed N            speed 1-5 at start (default 3)
  --rate R             continuous output at R readings a second, whatever the speed commands
  --fastest            continuous output back to back, as fast as the line takes it
  --count N            continuous output stops after N readings (default 0: never)
  --stream             start continuous output at once, without waiting for 0xA1
  --extra-sensor A[:Y/M/D,S,U,N]
                       another sensor on the same line at address A (repeatable), at the
                       same rate, with its own parameters (default: the first sensor's). It
                       answers single output and parameter reads; continuous output is the
                       first sensor's only

Readings (angles in degrees):
  --x DEG, --y DEG     base angles (default 1.25 and -0.80)
  --drift DEG          amplitude of the slow drift (default 0.20)
  --noise DEG          noise of each reading, at most this much either way (default 0.02)
  --seed N             seed of the noise (default 1); the same seed gives the same readings

Faults (every Nth reply, counting from 1; 0 = off):
  --stray-every N      one stray byte 5A after the reply
  --pause-every N      a pause in the middle of the reply (before its 8th byte)
  --pause-ms M         length of that pause (default 50)
  --bad-check-every N  the reply's check byte inverted
  --double-every N     the reply sent twice, back to back

Output on stdout, one line each, flushed at once:
  pty <slave path>     the pseudo-terminal
  ready <path>         the link (or the slave) exists and frames are taken
  rx <hex>             a frame received, check byte right, e.g. "rx AA AA 04 02 A1 A7 00"
  rx-bad <hex>         a frame-shaped run with a wrong check byte or last byte not 00
  rx-junk <hex>        bytes skipped while looking for a frame
  tx <ns> <hex>        with --log-replies (or --verbose): a reply sent, <ns> the
                       CLOCK_MONOTONIC time in nanoseconds when its last byte was written
  tx-stray <ns> 5A     with --log-replies: a stray byte sent
  late <n> <us>        with --log-replies: reply number <n> (counted as the faults count)
                       had a write more than 1 ms after its model's time, <us> the worst
                       lateness in microseconds
  anything else        what the sensor did: "speed 4, 25 readings/s", "mode ascii",
                       "calibration B0 XMaximum", "ignored: ...", "exit <reason>"

Speeds: 1, 2, 3, 4, 5 give 1, 5, 10, 25 and 50 readings a second. A line too slow for the
rate (15 bytes take 125 ms at 1200 baud) sends its readings back to back instead.

Ending: SIGINT, SIGTERM or SIGHUP; or the end of stdin when stdin is a pipe or socket (so the
simulator ends with the program that started it). A terminal, /dev/null or a file on stdin is
not watched. A line "angles X Y" on a piped stdin sets the base angles (degrees). Exit status 0 on a normal end, 1 when the pseudo-terminal cannot be set up, 2 on
bad options.

  --help               this text
  --version            the version, one line
)";
}

}  // namespace tiltcal::sim
