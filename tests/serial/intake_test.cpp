#include "serial/intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace tiltcal::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Two good replies from address 2, a spoilt one (A with a byte changed on the line), and an
// ASCII reading. In a row's bytes, "A", "B", "X" and "T" stand for these, "A[0:8]" for a slice,
// and two hex digits for one byte.
Bytes withCheck(Bytes r) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < 13; ++i) {
        x ^= r[i];
    }
    r[13] = x;
    return r;
}
const Bytes kA = withCheck(
    {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x80, 0x7D, 0x7F, 0xB0, 0x00, 0x7D, 0xFF, 0xB0, 0x00, 0x00});
const Bytes kB = withCheck(
    {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x80, 0x81, 0x7F, 0x9A, 0x00, 0x81, 0xFF, 0x9A, 0x00, 0x00});
const Bytes kX = [] {
    Bytes x = kA;
    x[6] ^= 0x10;
    return x;
}();
const Bytes kT{'+', '0', '0', '1', '.', '2', '5', ' ', '-', '0', '0', '0', '.', '8', '0'};

Bytes parse(const std::string& text) {
    Bytes out;
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
        const char name = w.size() == 1 || w[1] == '[' ? w[0] : '\0';
        const Bytes* whole = name == 'A'   ? &kA
                             : name == 'B' ? &kB
                             : name == 'X' ? &kX
                             : name == 'T' ? &kT
                                           : nullptr;
        if (whole == nullptr) {
            out.push_back(static_cast<std::uint8_t>(std::strtoul(w.c_str(), nullptr, 16)));
            continue;
        }
        std::size_t from = 0, to = whole->size();
        if (w.size() > 1) {  // A[from:to], either end may be left out
            const std::size_t colon = w.find(':');
            if (colon > 2) {
                from = std::stoul(w.substr(2, colon - 2));
            }
            if (w[colon + 1] != ']') {
                to = std::stoul(w.substr(colon + 1));
            }
        }
        out.insert(out.end(), whole->begin() + static_cast<std::ptrdiff_t>(from),
                   whole->begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

/// "A", "B", "X" for a known reply, "?" for anything else.
std::string nameOf(const protocol::ReplyBytes& r) {
    const Bytes b(r.begin(), r.end());
    return b == kA ? "A" : b == kB ? "B" : b == kX ? "X" : b == kT ? "T" : "?";
}

struct Step {
    double atMs;        // on the monotonic clock, from the first step
    const char* bytes;  // what arrives then; "" = only time passes
};

struct IntakeCase {
    const char* name;
    bool hex;
    bool ascii;
    int baud;
    std::vector<Step> steps;
    const char* hexWant;    // the readings handed on, in order
    const char* asciiWant;  //
    std::size_t heldAfter;  // bytes still held after the last step
};

void PrintTo(const IntakeCase& c, std::ostream* os) {
    *os << c.name;
}

// A line: every step's bytes arrive at its time; between steps, and after the last one, time
// passes as a timer set to the intake's deadline would let it.
struct Line {
    std::string hex, ascii;
    Intake intake{
        [this](const protocol::ReplyBytes& r) { hex += (hex.empty() ? "" : " ") + nameOf(r); },
        [this](const protocol::ReplyBytes& r) { ascii += (ascii.empty() ? "" : " ") + nameOf(r); }};
    MonotonicTime t0 = MonotonicTime{} + 1h;

    MonotonicTime at(double ms) const {
        return t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double, std::milli>(ms));
    }
    /// Wakes the intake at every deadline before `until`, then at `until`.
    void passUntil(MonotonicTime until) {
        while (const auto due = intake.deadline()) {
            if (*due > until) {
                break;
            }
            intake.timePassed(*due);
        }
        intake.timePassed(until);
    }
};

class IntakeRules : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeRules, TakeWhatTheLineDelivered) {
    const IntakeCase& c = GetParam();
    Line run;
    run.intake.setBaud(c.baud);
    run.intake.setModes(c.hex, c.ascii);
    for (const Step& step : c.steps) {
        run.passUntil(run.at(step.atMs));
        run.intake.arrived(parse(step.bytes), run.at(step.atMs));
    }
    EXPECT_EQ(run.hex, c.hexWant);
    EXPECT_EQ(run.ascii, c.asciiWant);
    EXPECT_EQ(run.intake.heldCount(), c.heldAfter);
}

// The quiet window is 3 ms at 9600 and 17 ms at 1200; the hold bound 72 ms at 9600, 350 ms at
// 1200. A step with no bytes lets time pass to its moment.
const IntakeCase kIntakeCases[] = {
    {"WholeReply", true, false, 9600, {{0, "A"}}, "A", "", 0},
    {"TwoRepliesInOneWrite", true, false, 9600, {{0, "A B"}}, "A B", "", 0},
    {"StrayByteBefore", true, false, 9600, {{0, "5A A"}}, "A", "", 0},
    {"StrayBytesAfter", true, false, 9600, {{0, "A 5A 00"}, {5, ""}}, "A", "", 0},
    {"RepliesGluedByStrayBytes", true, false, 9600, {{0, "A 5A AA B 00"}}, "A B", "", 0},
    {"Uart16550At1200", true, false, 1200, {{0, "A[0:8]"}, {92, "A[8:]"}}, "A", "", 0},
    {"Uart16550At9600", true, false, 9600, {{0, "A[0:8]"}, {11.5, "A[8:]"}}, "A", "", 0},
    {"Usb16msAnySplit",
     true,
     false,
     9600,
     {{0, "A[0:1]"}, {16, "A[1:14]"}, {32, "A[14:]"}},
     "A",
     "",
     0},
    {"SplitInsideTheHeader", true, false, 19200, {{0, "A[0:2]"}, {16, "A[2:]"}}, "A", "", 0},
    {"GapJustUnderTheBound", true, false, 9600, {{0, "A[0:8]"}, {71, "A[8:]"}}, "A", "", 0},
    {"HeldStartGivenUpAfterTheBound", true, false, 9600, {{0, "A[0:8]"}, {72, ""}}, "", "", 0},
    {"NewReplyAfterAStartGivenUp", true, false, 9600, {{0, "A[0:8]"}, {100, "B"}}, "B", "", 0},
    {"BrokenStartThenAWholeReply", true, false, 9600, {{0, "A[0:5]"}, {4, "B"}}, "B", "", 0},
    {"FifteenBytesWithoutHeaderAreNoise",
     true,
     false,
     9600,
     {{0, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"}, {5, ""}},
     "",
     "",
     0},
    {"BadCheckEndingTheBatchIsAReading", true, false, 9600, {{0, "X"}, {3, ""}}, "X", "", 0},
    {"BadCheckWaitsForTheQuietWindow", true, false, 9600, {{0, "X"}, {2.9, ""}}, "", "", 15},
    {"BadCheckFollowedByAHeader", true, false, 9600, {{0, "X A"}}, "X A", "", 0},
    {"BadCheckFollowedByAReplysStart", true, false, 9600, {{0, "X AA"}, {3, ""}}, "X", "", 1},
    {"BadCheckFollowedByOtherBytesIsNoReply",
     true,
     false,
     9600,
     {{0, "X 5A 5A 5A"}, {5, ""}},
     "",
     "",
     0},
    {"BadCheckInPiecesAtTheQuietWindow",
     true,
     false,
     9600,
     {{0, "X[0:8]"}, {11.5, "X[8:]"}, {14.5, ""}},
     "X",
     "",
     0},
    {"NoPollerDropsEverything", false, false, 9600, {{0, "A T A[0:4]"}, {5, ""}}, "", "", 0},
    {"AsciiReading", false, true, 9600, {{0, "T"}, {3, ""}}, "", "T", 0},
    {"AsciiWaitsForTheQuietWindow", false, true, 9600, {{0, "T"}, {2.9, ""}}, "", "", 15},
    {"AsciiInPieces", false, true, 9600, {{0, "T[0:8]"}, {16, "T[8:]"}, {19, ""}}, "", "T", 0},
    {"AsciiTooLongIsDropped", false, true, 9600, {{0, "T 41"}, {3, ""}}, "", "", 0},
    {"AsciiShortPieceGivenUp", false, true, 9600, {{0, "T[0:8]"}, {72, ""}}, "", "", 0},
    {"AsciiModeTakesAFramedReplyAsCharacters", false, true, 9600, {{0, "A"}, {3, ""}}, "", "A", 0},
    {"BothModesFramedToHex", true, true, 9600, {{0, "A"}}, "A", "", 0},
    {"BothModesCharactersToAscii", true, true, 9600, {{0, "T"}, {3, ""}}, "", "T", 0},
    {"BothModesOneAfterTheOther",
     true,
     true,
     9600,
     {{0, "T"}, {40, "A"}, {80, "T"}, {83, ""}},
     "A",
     "T T",
     0},
    {"BothModesAsciiInPieces",
     true,
     true,
     9600,
     {{0, "T[0:8]"}, {16, "T[8:]"}, {19, ""}},
     "",
     "T",
     0},
};

INSTANTIATE_TEST_SUITE_P(Deliveries, IntakeRules, ::testing::ValuesIn(kIntakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- timing ----

TEST(IntakeDeadline, NothingHeldNothingToWaitFor) {
    Line run;
    run.intake.setModes(true, false);
    EXPECT_FALSE(run.intake.deadline());
    run.intake.arrived(kA, run.at(0));
    EXPECT_EQ(run.hex, "A");
    EXPECT_FALSE(run.intake.deadline());  // a whole reply leaves no timer behind
}

TEST(IntakeDeadline, QuietWindowFromTheLastArrivalThenTheHoldBound) {
    Line run;
    run.intake.setBaud(9600);
    run.intake.setModes(true, false);
    run.intake.arrived(parse("A[0:4]"), run.at(0));
    run.intake.arrived(parse("A[4:8]"), run.at(2));
    EXPECT_EQ(run.intake.deadline(), run.at(2 + 3));  // from the last arrival, not the first

    run.intake.timePassed(run.at(4.9));  // early: nothing changes
    EXPECT_EQ(run.intake.deadline(), run.at(5));
    run.intake.timePassed(run.at(5));
    EXPECT_EQ(run.intake.deadline(), run.at(2 + 72));
    EXPECT_EQ(run.intake.heldCount(), 8u);

    // A late wake-up (the machine was busy) changes nothing about what is taken.
    run.intake.arrived(parse("A[8:]"), run.at(60));
    EXPECT_EQ(run.hex, "A");
    EXPECT_FALSE(run.intake.deadline());
}

// A sensor streaming back to back never lets the line go quiet: each reply is taken the moment
// its last byte is in.
TEST(IntakeStream, RepliesAreTakenAsTheyCompleteWithoutAQuietWindow) {
    Line run;
    run.intake.setBaud(38400);
    run.intake.setModes(true, false);
    const Bytes stream = parse("A B X A B");
    for (std::size_t i = 0; i < stream.size(); ++i) {
        run.intake.arrived(&stream[i], 1, run.at(0.26 * static_cast<double>(i)));
        if (i == 14 || i == 29) {
            EXPECT_EQ(run.hex, i == 14 ? "A" : "A B") << "after byte " << i;
        }
    }
    EXPECT_EQ(run.hex, "A B X A B");  // X was decided by the header after it
    EXPECT_FALSE(run.intake.deadline());
}

TEST(IntakeTimes, QuietWindowAndHoldBoundFollowTheRate) {
    struct Row {
        int baud;
        long quietMs;
        long boundMs;
    };
    for (const Row r : {Row{1200, 17, 350}, Row{2400, 9, 192}, Row{4800, 5, 112}, Row{9600, 3, 72},
                        Row{19200, 3, 52}, Row{38400, 3, 42}, Row{0, 3, 72}}) {
        EXPECT_EQ(pollPeriodForBaud(r.baud).count(), r.quietMs) << r.baud;
        EXPECT_EQ(holdBoundForBaud(r.baud).count(), r.boundMs) << r.baud;
        // The bound covers a 16550's gap (11 byte times) and a USB adapter's 16 ms, with margin.
        EXPECT_GT(holdBoundForBaud(r.baud).count(), 2 * (110'000 / (r.baud ? r.baud : 9600) + 16))
            << r.baud;
    }
}

TEST(BaudOfSettings, ReadsTheRateAndFallsBackTo9600) {
    EXPECT_EQ(baudOfSettings(U"2400,N,8,1"), 2400);
    EXPECT_EQ(baudOfSettings(U"38400,N,8,1"), 38400);
    EXPECT_EQ(baudOfSettings(U"0,N,8,1"), 9600);
    EXPECT_EQ(baudOfSettings(U""), 9600);
    EXPECT_EQ(baudOfSettings(U",N,8,1"), 9600);
    EXPECT_EQ(baudOfSettings(U"99999999999,N,8,1"), 9600);
}

}  // namespace
}  // namespace tiltcal::serial
