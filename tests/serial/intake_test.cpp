// SPDX-License-Identifier: MIT
#include "serial/intake.h"
#include "../support/replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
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
using tiltcal::testing::withCheck;
const Bytes kA = tiltcal::testing::measurementReply(2, 0x807D, 0x7FB0, 0x007D, -80);
const Bytes kB = tiltcal::testing::measurementReply(2, 0x8081, 0x7F9A, 0x0081, -102);
const Bytes kX = [] {
    Bytes x = kA;
    x[6] ^= 0x10;
    return x;
}();
const Bytes kT{'+', '0', '0', '1', '.', '2', '5', ' ', '-', '0', '0', '0', '.', '8', '0'};
const Bytes kU{'+', '0', '0', '2', '.', '2', '2', ' ', '-', '0', '0', '0', '.', '3', '3'};
// Two replies a line delivered after a cut-off one: a cut-off start joined to C's first ten
// bytes has a right check; D came as a 16550 hands it over.
const Bytes kC = tiltcal::testing::measurementReply(2, 0x804F, 0x7FB0, 0x004F, -80);
const Bytes kD = tiltcal::testing::measurementReply(2, 0x807E, 0x7FB1, 0x007E, -79);
// E holds a header in its data; the frame from there to F's kind byte has a right check too.
const Bytes kE = withCheck(
    {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x11, 0x22, 0x33, 0x00, 0x00});
const Bytes kF = [] {
    std::uint8_t kind = 0;
    for (std::size_t i = 5; i < 15; ++i) {
        kind ^= kE[i];
    }
    kind ^= 0xAA ^ 0xAA ^ 0x0C ^ 0x03;
    return withCheck(
        {0xAA, 0xAA, 0x0C, 0x03, kind, 0x80, 0x7D, 0x7F, 0xB0, 0x00, 0x7D, 0xFF, 0xB0, 0x00, 0x00});
}();
// I: a reply with a header inside it at byte 10, whose frame joined to a cut-off start
// (AA AA 0C 02 00) in front has a right check too. K: a reply whose check byte is AA.
const Bytes kI{0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x11, 0x22, 0x33,
               0x00, 0x00, 0xAA, 0xAA, 0x0C, 0x02, 0x00};
const Bytes kK = [] {
    Bytes k = kA;
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < 13; ++i) {
        x ^= k[i];
    }
    k[13] = static_cast<std::uint8_t>(x ^ 0xAA);
    k[14] = 0xAA;
    return k;
}();
/// A with byte `i` changed in one bit on the line.
Bytes spoilt(std::size_t i) {
    Bytes x = kA;
    x[i] ^= 0x01;
    return x;
}
// P, Q, R: A damaged in its header's first, second, third byte; Z: in its last byte.
const Bytes kP = spoilt(0);
const Bytes kQ = spoilt(1);
const Bytes kR = spoilt(2);
const Bytes kZ = spoilt(14);

const Bytes* named(char name) {
    switch (name) {
        case 'A':
            return &kA;
        case 'B':
            return &kB;
        case 'C':
            return &kC;
        case 'D':
            return &kD;
        case 'E':
            return &kE;
        case 'F':
            return &kF;
        case 'I':
            return &kI;
        case 'K':
            return &kK;
        case 'P':
            return &kP;
        case 'Q':
            return &kQ;
        case 'R':
            return &kR;
        case 'T':
            return &kT;
        case 'U':
            return &kU;
        case 'X':
            return &kX;
        case 'Z':
            return &kZ;
        default:
            return nullptr;
    }
}

Bytes parse(const std::string& text) {
    Bytes out;
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
        const Bytes* whole = w.size() == 1 || w[1] == '[' ? named(w[0]) : nullptr;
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

/// The name of a known reply, "?" for anything else.
std::string nameOf(const protocol::ReplyBytes& r) {
    const Bytes b(r.begin(), r.end());
    for (const char name : std::string("ABCDEFIKPQRTUXZ")) {
        if (b == *named(name)) {
            return std::string(1, name);
        }
    }
    return "?";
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
// 1200. An ASCII batch without a layout ends after a pause of 19 ms at 9600 (the quiet window
// and a USB adapter's 16 ms), at 1200 of 51 ms before a lone byte and 109 ms before 8 or more
// (a 16550's hold). A step with no bytes lets time pass to its moment.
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
    {"NoModeTakesNothingButKeepsTheBytes",
     false,
     false,
     9600,
     {{0, "A T A[0:4]"}, {500, ""}},
     "",
     "",
     34},
    // A cut-off reply's start never joins the next reply's bytes into a reading.
    {"CutOffStartThenAWholeReply", true, false, 9600, {{0, "C[0:5]"}, {20, "C"}}, "C", "", 0},
    {"CutOffStartThenAReplyIn16550Pieces",
     true,
     false,
     9600,
     {{0, "A[0:7]"}, {28.3, "D[0:8]"}, {39.8, "D[8:]"}},
     "D",
     "",
     0},
    {"CutOffStartThenASpoiltReply",
     true,
     false,
     9600,
     {{0, "A[0:5]"}, {20, "X"}, {25, ""}},
     "X",
     "",
     0},
    {"CutOffStartThenAReplyNeverCompleted",
     true,
     false,
     9600,
     {{0, "C[0:5]"}, {20, "D[0:10]"}, {200, ""}},
     "",
     "",
     0},
    {"AReplyWithAHeaderInItsDataBeforeTheNext", true, false, 9600, {{0, "E F"}}, "E F", "", 0},
    // A reply damaged in its header is still a reading, with the failed verdict.
    {"DamagedFirstHeaderByte", true, false, 9600, {{0, "P"}, {3, ""}}, "P", "", 0},
    {"DamagedSecondHeaderByte", true, false, 9600, {{0, "Q"}, {3, ""}}, "Q", "", 0},
    {"DamagedThirdHeaderByte", true, false, 9600, {{0, "R"}, {3, ""}}, "R", "", 0},
    {"DamagedHeaderIn16550Pieces",
     true,
     false,
     9600,
     {{0, "P[0:8]"}, {11.5, "P[8:]"}, {14.5, ""}},
     "P",
     "",
     0},
    {"DamagedHeaderWaitsForTheQuietWindow", true, false, 9600, {{0, "Q"}, {2.9, ""}}, "", "", 15},
    {"DamagedHeaderWithMoreBytesIsNoReading", true, false, 9600, {{0, "R 5A"}, {5, ""}}, "", "", 0},
    {"DamagedHeaderBeforeAReply", true, false, 9600, {{0, "P[0:5] A"}}, "A", "", 0},
    {"CutOffStartThenAReplyDamagedInItsHeaderByteByByte",
     true,
     false,
     9600,
     {{0, "A[0:5]"},
      {20, "P[0:1]"},
      {21, "P[1:2]"},
      {22, "P[2:3]"},
      {23, "P[3:4]"},
      {24, "P[4:5]"},
      {25, "P[5:6]"},
      {26, "P[6:7]"},
      {27, "P[7:8]"},
      {28, "P[8:9]"},
      {29, "P[9:10]"},
      {30, "P[10:11]"},
      {31, "P[11:12]"},
      {32, "P[12:13]"},
      {33, "P[13:14]"},
      {34, "P[14:]"},
      {40, ""}},
     "P",
     "",
     0},
    {"DamagedReplyWithThreeHeaderBytesInsideThenAWholeOne",
     true,
     false,
     9600,
     {{0, "P[0:5] AA AA AA P[8:] B"}, {10, ""}},
     "B",
     "",
     0},
    {"DamagedHeaderAndAHeaderAtItsEndIsNoReading",
     true,
     false,
     9600,
     {{0, "P[0:12] AA AA AA"}, {10, ""}},
     "",
     "",
     15},
    {"DamagedReplyEndingInAaThatStartsTheNextReply",
     true,
     false,
     9600,
     {{0, "P[0:14] AA"}, {10, "A[1:]"}, {100, ""}},
     "A",
     "",
     0},
    {"BothChecksRightAndHeadersAfterBothTheInnerWins",
     true,
     false,
     9600,
     {{0, "AA AA 0C 02 00 I B"}},
     "I B",
     "",
     0},
    {"StrayHeaderByteThenAReplyWhoseCheckIsAa", true, false, 9600, {{0, "AA K B"}}, "K B", "", 0},
    {"BadCheckInTheLastByteWaitsForTheQuietWindow",
     true,
     false,
     9600,
     {{0, "Z"}, {2.9, ""}},
     "",
     "",
     15},
    {"AsciiReading", false, true, 9600, {{0, "T"}, {19, ""}}, "", "T", 0},
    {"AsciiWaitsUntilTheLineIsKnownQuiet", false, true, 9600, {{0, "T"}, {18.9, ""}}, "", "", 15},
    {"AsciiInPieces", false, true, 9600, {{0, "T[0:8]"}, {16, "T[8:]"}, {35, ""}}, "", "T", 0},
    {"AsciiTooLongIsDropped", false, true, 9600, {{0, "T 41"}, {3, ""}}, "", "", 0},
    {"AsciiShortPieceGivenUp", false, true, 9600, {{0, "T[0:8]"}, {72, ""}}, "", "", 0},
    {"AsciiModeTakesAFramedReplyAsCharacters", false, true, 9600, {{0, "A"}, {19, ""}}, "", "A", 0},
    {"AsciiFragmentThenAWholeReading",
     false,
     true,
     9600,
     {{0, "23 23 23 23 23"}, {30, "T"}, {49, ""}},
     "",
     "T",
     0},
    {"AsciiPieceThenAWholeReading",
     false,
     true,
     9600,
     {{0, "T[0:8]"}, {19, "T"}, {38, ""}},
     "",
     "T",
     0},
    {"AsciiFragmentCompletedByTheStartOfAReading",
     false,
     true,
     1200,
     {{0, "T[0:14]"}, {100, "T[0:1]"}, {110, "T[1:]"}, {219, ""}},
     "",
     "T",
     0},
    // A fragment, then readings back to back as a 16550 (8 + 7, 10 + 5) or a USB adapter
    // (every 16 ms) hands them over: the pauses cannot tell a fragment from a reading's first
    // piece, so nothing is shown, rather than the fragment and a reading's start; the reading
    // after a pause long enough is.
    {"AsciiFragmentThenReadingsIn16550Pieces",
     false,
     true,
     9600,
     {{0, "31 32 33 34 35 36 37"},
      {10, "T[0:8]"},
      {16, "T[8:]"},
      {26, "U[0:8]"},
      {32, "U[8:]"},
      {42, "T[0:8]"},
      {48, "T[8:]"},
      {100, "U[0:8]"},
      {106, "U[8:]"},
      {150, ""}},
     "",
     "U",
     0},
    {"AsciiFragmentThenReadingsInPiecesOf10And5",
     false,
     true,
     9600,
     {{0, "31 32 33 34 35"},
      {10, "T[0:10]"},
      {16, "T[10:]"},
      {26, "U[0:10]"},
      {32, "U[10:]"},
      {100, "T[0:10]"},
      {106, "T[10:]"},
      {150, ""}},
     "",
     "T",
     0},
    {"AsciiFragmentThenReadingsEvery16msOverUsb",
     false,
     true,
     9600,
     {{0, "31 32 33 34 35 36 37 T[0:8]"},
      {16, "T[8:] U[0:8]"},
      {32, "U[8:] T"},
      {48, "U"},
      {100, ""}},
     "",
     "",
     0},
    {"AsciiReadingsBackToBackOverUsbAreNeverShownCut",
     false,
     true,
     9600,
     {{0, "T"}, {16, "U"}, {32, "T[0:2]"}, {48, "T[2:] U[0:2]"}, {64, "U[2:]"}, {120, ""}},
     "",
     "",
     0},
    {"AsciiHoldsAtMost15", false, true, 9600, {{0, "T"}, {1, "T[0:1]"}, {2, "T"}}, "", "", 0},
    {"AsciiAfterAnOverlongBatch",
     false,
     true,
     9600,
     {{0, "T T"}, {1, "T"}, {40, "T"}, {59, ""}},
     "",
     "T",
     0},
    {"BothModesFramedToHex", true, true, 9600, {{0, "A"}}, "A", "", 0},
    {"BothModesCharactersToAscii", true, true, 9600, {{0, "T"}, {19, ""}}, "", "T", 0},
    {"BothModesOneAfterTheOther",
     true,
     true,
     9600,
     {{0, "T"}, {40, "A"}, {80, "T"}, {99, ""}},
     "A",
     "T T",
     0},
    {"BothModesReplyStartThenCharacters",
     true,
     true,
     9600,
     {{0, "A[0:5]"}, {10, "U"}, {29, ""}},
     "",
     "U",
     0},
    {"BothModesAsciiFragmentThenAWholeReading",
     true,
     true,
     9600,
     {{0, "23 23 23 23 23"}, {30, "T"}, {49, ""}},
     "",
     "T",
     0},
    {"BothModesAReplysEndHandedOverWithCharacters",
     true,
     true,
     9600,
     {{0, "A[0:14]"}, {16, "A[14:] 41 42"}, {100, ""}},
     "A",
     "",
     0},
    {"BothModesAsciiInPieces",
     true,
     true,
     9600,
     {{0, "T[0:8]"}, {16, "T[8:]"}, {35, ""}},
     "",
     "T",
     0},
};

INSTANTIATE_TEST_SUITE_P(Deliveries, IntakeRules, ::testing::ValuesIn(kIntakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ASCII readings framed by the layout the settings name ----

// With the layout known, readings back to back are each shown once, however the line splits
// them, and a text that does not fit it is never shown. T and U are "+000.00 +000.00" readings.
TEST(IntakeAsciiLayout, ReadingsBackToBackAreEachShownOnce) {
    struct Row {
        const char* name;
        const char* width;
        const char* lineEnd;
        int baud;
        std::vector<Step> steps;
        const char* want;
    };
    const Row rows[] = {
        {"WidthWholeWrites", "+000.00 +000.00", "", 9600, {{0, "T U T"}}, "T U T"},
        {"WidthAfterAFragmentIn16550Pieces",
         "+000.00 +000.00",
         "",
         9600,
         {{0, "31 32 33 34 35 36 37"},
          {10, "T[0:8]"},
          {16, "T[8:]"},
          {26, "U[0:8]"},
          {32, "U[8:]"}},
         "T U"},
        {"WidthEvery16msOverUsb",
         "+000.00 +000.00",
         "",
         38400,
         {{0, "T[2:] U[0:4]"}, {16, "U[4:] T U[0:1]"}, {32, "U[1:]"}},
         "U T U"},
        {"WidthPiecesFurtherApartThanAnAdapterHolds",
         "+000.00 +000.00",
         "",
         9600,
         {{0, "T[0:8]"}, {25, "T[8:]"}},
         "T"},
        {"WidthSplitAtTheHoldBoundIsDropped",
         "+000.00 +000.00",
         "",
         9600,
         {{0, "T[0:8]"}, {100, "T[8:] U"}},
         "U"},
        {"LineEndCrLf",
         "",
         "CRLF",
         1200,
         {{0, "T[9:] 0D 0A"}, {5, "T 0D"}, {20, "0A U 0D 0A"}},
         "T U"},
        {"LineEndLineTooLongIsDropped", "", "LF", 9600, {{0, "0A T 41 0A U 0A"}}, "U"},
        {"WidthAndLineEnd", "+000.00 +000.00", "CR LF", 9600, {{0, "T 0D 0A U 0D 0A T 0D"}}, "T U"},
    };
    for (const Row& r : rows) {
        const std::optional<AsciiLayout> layout = asciiLayoutOf(r.width, r.lineEnd);
        ASSERT_TRUE(layout) << r.name;
        Line run;
        run.intake.setBaud(r.baud);
        run.intake.setAsciiLayout(*layout);
        run.intake.setModes(false, true);
        for (const Step& step : r.steps) {
            run.passUntil(run.at(step.atMs));
            run.intake.arrived(parse(step.bytes), run.at(step.atMs));
        }
        run.passUntil(run.at(2000));
        EXPECT_EQ(run.ascii, r.want) << r.name;
        EXPECT_EQ(run.intake.asciiUnframedCount(), 0u) << r.name;
    }
}

TEST(IntakeAsciiLayout, OnlyLayoutsThatCanFrameReadingsAreTaken) {
    EXPECT_TRUE(asciiLayoutOf("+000.00 +000.00", ""));
    EXPECT_TRUE(asciiLayoutOf("", "crlf"));
    EXPECT_FALSE(asciiLayoutOf("+00.00+00.00", ""));  // X and Y alike, nothing between them
    EXPECT_TRUE(asciiLayoutOf("+00.00+00.00", "CRLF"));
    EXPECT_FALSE(asciiLayoutOf("+000.00 +000.00 ", ""));  // 16
    EXPECT_FALSE(asciiLayoutOf("....", ""));
    EXPECT_FALSE(asciiLayoutOf("", "CRCR"));
}

// Without a layout, readings back to back are counted as coming too fast to be framed.
TEST(IntakeAsciiLayout, WithoutOneReadingsBackToBackAreCountedTooFast) {
    Line run;
    run.intake.setModes(false, true);
    run.intake.arrived(parse("T U"), run.at(0));
    run.intake.arrived(parse("T"), run.at(16));
    run.passUntil(run.at(100));
    EXPECT_EQ(run.ascii, "");
    EXPECT_EQ(run.intake.asciiUnframedCount(), 1u);
    EXPECT_EQ(run.intake.droppedCount(), 45u);
}

// ---- bytes that came while no mode was on ----

// What came before any mode was chosen is the first mode's batch, gone quiet: a reply read out
// before hex output was chosen is shown then, not lost.
TEST(IntakeModes, BytesBeforeAnyModeAreTheNextModesBatch) {
    struct Row {
        const char* bytes;
        bool hex, ascii;
        const char* hexWant;
        const char* asciiWant;
    };
    const Bytes noise(1100, 0x5A);
    for (const Row& r : {Row{"5A A", true, false, "A", ""}, Row{"A B", true, false, "A B", ""},
                         Row{"X", true, false, "X", ""}, Row{"T", false, true, "", "T"},
                         Row{"T T", false, true, "", ""}, Row{"A", true, true, "A", ""},
                         Row{"T", true, true, "", "T"}, Row{"NOISE A", true, false, "A", ""}}) {
        Line run;
        Bytes bytes = std::string(r.bytes).rfind("NOISE", 0) == 0 ? noise : Bytes{};
        const Bytes rest = parse(bytes.empty() ? r.bytes : r.bytes + 5);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        run.intake.arrived(bytes, run.at(0));
        EXPECT_FALSE(run.intake.deadline()) << r.bytes << ": no wake-up while no mode is on";
        run.passUntil(run.at(5000));
        EXPECT_EQ(run.hex + run.ascii, "") << r.bytes;
        EXPECT_LE(run.intake.heldCount(), Intake::kKeptWithoutMode) << r.bytes;

        run.intake.setModes(r.hex, r.ascii);
        run.passUntil(run.at(6000));
        EXPECT_EQ(run.hex, r.hexWant) << r.bytes;
        EXPECT_EQ(run.ascii, r.asciiWant) << r.bytes;
        EXPECT_EQ(run.intake.heldCount(), 0u) << r.bytes;
    }
}

// Every byte that goes into no reading is counted, whichever rule dropped it.
TEST(IntakeCount, EveryByteOutsideAReadingIsCounted) {
    struct Row {
        bool hex, ascii;
        std::vector<Step> steps;
        std::uint64_t dropped;
    };
    const Row rows[] = {
        {true, false, {{0, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"}}, 15},
        {true, false, {{0, "C[0:5]"}, {20, "C"}}, 5},
        {true, false, {{0, "A[0:8]"}}, 8},
        {true, false, {{0, "5A A 5A"}}, 2},
        {true, false, {{0, "R 5A"}}, 16},
        {false, true, {{0, "T 41"}}, 16},
        {false, true, {{0, "T[0:8]"}, {19, "T"}}, 8},
        {false, true, {{0, "T[0:8]"}, {16, "T"}}, 23},
        {true, true, {{0, "A[0:5]"}, {10, "T"}}, 5},
    };
    for (const Row& r : rows) {
        Line run;
        run.intake.setModes(r.hex, r.ascii);
        for (const Step& step : r.steps) {
            run.passUntil(run.at(step.atMs));
            run.intake.arrived(parse(step.bytes), run.at(step.atMs));
        }
        run.passUntil(run.at(1000));
        EXPECT_EQ(run.intake.droppedCount(), r.dropped) << r.steps.front().bytes;
    }
}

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
        EXPECT_EQ(quietWindowForBaud(r.baud).count(), r.quietMs) << r.baud;
        EXPECT_EQ(holdBoundForBaud(r.baud).count(), r.boundMs) << r.baud;
        // The bound covers a 16550's gap (11 byte times) and a USB adapter's 16 ms, with margin.
        EXPECT_GT(holdBoundForBaud(r.baud).count(), 2 * (110'000 / (r.baud ? r.baud : 9600) + 16))
            << r.baud;
    }
}

}  // namespace
}  // namespace tiltcal::serial
