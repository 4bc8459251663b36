// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "sensor-sim/reply_builder.h"
#include "sensor-sim/sensor_model.h"

using namespace tiltcal;
using namespace tiltcal::sim;
using protocol::CommandFrame;
using protocol::ParameterBlock;
using protocol::SensorCommand;

namespace {

// Still angles, so that every reading is known: X 1.25, Y -0.80.
SensorSettings stillSensor() {
    SensorSettings s;
    // Angles are held in hundredths, so 125 is 1.25 and -80 is -0.80. Settings not assigned here
    // keep their defaults, and the tests rely on two of those: address 2 and hex output.
    s.angles.baseX = 125;
    s.angles.baseY = -80;
    s.angles.drift = 0;
    s.angles.noise = 0;
    return s;
}

CommandFrame cmd(std::uint8_t address, SensorCommand c) {
    return protocol::buildCommandFrame(address, c);
}

CommandFrame withWrongCheck(const CommandFrame& f) {
    std::vector<std::uint8_t> b = f.toVector();
    // The check byte is the last but one. The single-output frame for address 2 is AA AA 04 02 A0
    // A6 00, so A6 becomes A7. Flipping a bit always gives a different value, and the rest of the
    // frame stays as built, so the check is the only ground for refusing it.
    b[b.size() - 2] ^= 0x01;
    return CommandFrame(b.data(), b.size());
}

// ---- Which frames are answered, and with what --------------------------------------------

struct Expected {
    // Kind is 0 for a measurement and 0xCD for a parameter reply. Angles are in hundredths, after
    // zeroing.
    int address, kind, xAngle, yAngle;
};

struct ExchangeCase {
    const char* name;
    std::vector<CommandFrame> frames;
    // The replies to all the frames, joined in order. A frame that gets no answer adds nothing, so
    // the list can be shorter than `frames`.
    std::vector<Expected> replies;
    int addressAfter;
};

// GoogleTest finds this overload through the argument's type and uses it in failure messages and
// test listings. Without it the struct would be printed as raw bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

// The frames of a case go to one model, so earlier ones shape later replies. ZeroY turns (125,
// -80) into (125, 0), ZeroX then gives (0, 0), and RestoreFactoryZero brings both angles back. The
// check byte is the XOR of the bytes from the length byte up to it: for the unknown code, 04 ^ 02
// ^ B5 = B3. That frame is therefore well formed and is ignored for its code alone.
const ExchangeCase kExchangeCases[] = {
    {"SingleOutputGivesOneReading", {cmd(2, SensorCommand::SingleOutput)}, {{2, 0, 125, -80}}, 2},
    {"WrongCheckByteIgnored", {withWrongCheck(cmd(2, SensorCommand::SingleOutput))}, {}, 2},
    {"OtherAddressIgnored",
     {cmd(3, SensorCommand::SingleOutput), cmd(3, SensorCommand::ReadParameters),
      cmd(3, SensorCommand::ZeroX), cmd(2, SensorCommand::SingleOutput)},
     {{2, 0, 125, -80}},
     2},
    {"AddressAssignmentTakenAtAnyAddress",
     {protocol::buildAddressFrame(7), cmd(2, SensorCommand::SingleOutput),
      cmd(7, SensorCommand::SingleOutput)},
     {{7, 0, 125, -80}},
     7},
    {"AddressAssignmentWithWrongCheckIgnored",
     {withWrongCheck(protocol::buildAddressFrame(7)), cmd(2, SensorCommand::SingleOutput)},
     {{2, 0, 125, -80}},
     2},
    {"ZeroXLeavesY",
     {cmd(2, SensorCommand::ZeroX), cmd(2, SensorCommand::SingleOutput)},
     {{2, 0, 0, -80}},
     2},
    {"ZeroYThenFactoryZero",
     {cmd(2, SensorCommand::ZeroY), cmd(2, SensorCommand::SingleOutput),
      cmd(2, SensorCommand::ZeroX), cmd(2, SensorCommand::SingleOutput),
      cmd(2, SensorCommand::RestoreFactoryZero), cmd(2, SensorCommand::SingleOutput)},
     {{2, 0, 125, 0}, {2, 0, 0, 0}, {2, 0, 125, -80}},
     2},
    {"CalibrationCommandsAreNotAnswered",
     {cmd(2, SensorCommand::EnterCalibration), cmd(2, SensorCommand::XMaximum),
      cmd(2, SensorCommand::RecordZero), cmd(2, SensorCommand::Y2Minus),
      cmd(2, SensorCommand::ExitCalibration)},
     {},
     2},
    {"UnknownCodeIgnored", {CommandFrame{0xAA, 0xAA, 0x04, 0x02, 0xB5, 0xB3, 0x00}}, {}, 2},
    {"ParameterReadAnswered",
     {cmd(2, SensorCommand::ReadParameters)},
     // Read as a measurement: software * 256 + user, and the serial number.
     {{2, 0xCD, 257, 1}},
     2},
};

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTest, AnswersAsTheSensorWould) {
    const auto& c = GetParam();
    SensorModel model(stillSensor());
    std::vector<ReplyBytes> replies;
    for (const auto& f : c.frames) {
        const Outcome out = model.receive(f);
        replies.insert(replies.end(), out.replies.begin(), out.replies.end());
    }
    // This has to stop the test when the counts differ, because the loop below indexes both lists
    // with the same `i`.
    ASSERT_EQ(replies.size(), c.replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        const protocol::ReplyFrame r = protocol::decodeReply(replies[i]);
        EXPECT_TRUE(r.checkOk);
        // The check byte is at offset 13, so the closing zero after it is tested on its own.
        EXPECT_EQ(r.bytes[14], 0x00);
        EXPECT_EQ(r.address, c.replies[i].address);
        EXPECT_EQ(r.kind, c.replies[i].kind);
        EXPECT_EQ(r.xAngle, c.replies[i].xAngle);
        EXPECT_EQ(r.yAngle, c.replies[i].yAngle);
    }
    EXPECT_EQ(model.address(), c.addressAfter);
}

// Each case name becomes part of the test name. GoogleTest needs these to be unique within the
// suite and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Frames, ExchangeTest, ::testing::ValuesIn(kExchangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SensorModelNotes, CalibrationCommandsAreReported) {
    SensorModel model(stillSensor());
    const Outcome out = model.receive(cmd(2, SensorCommand::EnterCalibration));
    ASSERT_EQ(out.notes.size(), 1u);
    // The text is compared exactly, so rewording the note in the model breaks this test.
    EXPECT_EQ(out.notes[0], "calibration 62 EnterCalibration");
    EXPECT_TRUE(model.calibrating());
    model.receive(cmd(2, SensorCommand::ExitCalibration));
    EXPECT_FALSE(model.calibrating());
}

// ---- Measurement replies -----------------------------------------------------------------

TEST(MeasurementReply, RawValuesGoWithTheAnglesBeforeZeroing) {
    SensorModel model(stillSensor());
    model.receive(cmd(2, SensorCommand::ZeroX));
    const protocol::ReplyFrame r =
        protocol::decodeReply(model.receive(cmd(2, SensorCommand::SingleOutput)).replies.at(0));
    // Raw values move by 10 for each hundredth around a centre of 32768: X 125 gives 32768 + 1250
    // = 34018. ZeroX changes the reported angle to 0 but leaves the raw value as it was.
    EXPECT_EQ(r.rawX, 32768 + 1250);
    EXPECT_EQ(r.rawY, 32768 - 800);
    EXPECT_EQ(r.xAngle, 0);
}

TEST(MeasurementReply, MatchesTheWorkedFrame) {
    // AA AA 0C 02 00 12 34 01 2C FF 38 00 C8 0A 00: raw 4660 and 300, angles -2.00 and 2.00.
    const ReplyBytes expected = {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x12, 0x34, 0x01,
                                 0x2C, 0xFF, 0x38, 0x00, 0xC8, 0x0A, 0x00};
    // -200 is sent as 16-bit two's complement, high byte first: FF 38. The XOR of 0C through C8
    // gives the check byte 0A.
    EXPECT_EQ(buildMeasurementReply(2, 4660, 300, -200, 200), expected);
}

TEST(DriftingAngles, SameSeedSameReadingsAndTheyStayNearTheBase) {
    SensorSettings s;  // default drift 0.20 and noise 0.02 around 1.25, -0.80
    SensorModel a(s), b(s);
    // The seed changes only after `a` and `b` are built, so they share the default one and `other`
    // alone starts from 99. Moving this line up would give all three the same seed.
    s.angles.seed = 99;
    SensorModel other(s);
    bool differs = false;
    bool moves = false;
    int firstX = 0;
    for (int i = 0; i < 1000; ++i) {
        const ReplyBytes ra = a.reading();
        // `a` and `b` each take one reading per pass, which keeps their sequences in step.
        ASSERT_EQ(ra, b.reading()) << "reading " << i;
        // Once a difference is found, the short circuit stops calling `other.reading()`. The
        // result is already settled, so it doesn't matter that `other` falls behind.
        differs = differs || ra != other.reading();
        const protocol::ReplyFrame r = protocol::decodeReply(ra);
        ASSERT_TRUE(r.checkOk);
        // Drift 20 plus noise 2, in hundredths: X must stay within 103 to 147, and Y within -102
        // to -58.
        EXPECT_LE(std::abs(r.xAngle - 125), 22);
        EXPECT_LE(std::abs(r.yAngle + 80), 22);
        if (i == 0) {
            firstX = r.xAngle;
        }
        // Noise of 2 either way can set two readings apart by at most 4, so a gap above 5 needs
        // drift.
        moves = moves || std::abs(r.xAngle - firstX) > 5;
    }
    EXPECT_TRUE(differs) << "another seed gives other noise";
    EXPECT_TRUE(moves) << "the angles drift";
}

// ---- ASCII mode --------------------------------------------------------------------------

struct AsciiCase {
    const char* name;
    std::int16_t x, y;
    const char* text;
};

void PrintTo(const AsciiCase& c, std::ostream* os) {
    *os << c.name;
}

// Each angle takes a sign, three digits, a point and two digits. Two of them with a blank between
// make 7 + 1 + 7 = 15 characters. For -1 the whole part is 0, so the sign must come from the value
// itself. -32768 has no positive counterpart in 16 bits, so its magnitude needs a wider type.
const AsciiCase kAsciiCases[] = {
    {"Zero", 0, 0, "+000.00 +000.00"},
    {"Typical", 125, -80, "+001.25 -000.80"},
    {"Hundredths", -1, 5, "-000.01 +000.05"},
    {"Extremes", -32768, 32767, "-327.68 +327.67"},
};

class AsciiTest : public ::testing::TestWithParam<AsciiCase> {};

TEST_P(AsciiTest, FifteenPrintableCharacters) {
    const auto& c = GetParam();
    const ReplyBytes r = buildAsciiReading(c.x, c.y);
    EXPECT_TRUE(
        std::all_of(r.begin(), r.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }));
    EXPECT_EQ(std::string(r.begin(), r.end()), c.text);
}

INSTANTIATE_TEST_SUITE_P(Angles, AsciiTest, ::testing::ValuesIn(kAsciiCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputMode, AsciiThenHexAgain) {
    SensorModel model(stillSensor());
    model.receive(cmd(2, SensorCommand::AsciiOutput));
    EXPECT_EQ(model.mode(), OutputMode::Ascii);
    // `at(0)` throws when there is no reply, which GoogleTest reports as a failure, where `[0]`
    // would be undefined behaviour.
    const ReplyBytes ascii = model.receive(cmd(2, SensorCommand::SingleOutput)).replies.at(0);
    EXPECT_EQ(std::string(ascii.begin(), ascii.end()), "+001.25 -000.80");

    model.receive(cmd(2, SensorCommand::HexOutput));
    const ReplyBytes hex = model.receive(cmd(2, SensorCommand::SingleOutput)).replies.at(0);
    EXPECT_TRUE(protocol::decodeReply(hex).checkOk);
    EXPECT_EQ(protocol::decodeReply(hex).xAngle, 125);
}

// ---- Identity parameters -----------------------------------------------------------------

struct ParameterCase {
    const char* name;
    bool write;
    ParameterBlock block;  // written, or expected from the start
};

void PrintTo(const ParameterCase& c, std::ostream* os) {
    *os << c.name;
}

// 513 is 0x0201: its two bytes differ, so a swapped byte order would show. The largest values fill
// each 8-bit and 16-bit field.
const ParameterCase kParameterCases[] = {
    {"InitialParameters", false, {2006, 2, 3, 1, 1, 1}},
    {"WrittenBlockEchoed", true, {2024, 3, 7, 9, 4, 513}},
    {"LargestValues", true, {65535, 255, 255, 255, 255, 65535}},
    {"Zeros", true, {0, 0, 0, 0, 0, 0}},
};

class ParameterTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(ParameterTest, ReadGivesTheStoredBlock) {
    const auto& c = GetParam();
    SensorModel model(stillSensor());
    if (c.write) {
        // A parameter write is carried out without an answer. Cases with `write` false skip it and
        // so check the block the model starts with.
        EXPECT_TRUE(model.receive(protocol::buildParameterFrame(2, c.block)).replies.empty());
    }
    const Outcome out = model.receive(cmd(2, SensorCommand::ReadParameters));
    ASSERT_EQ(out.replies.size(), 1u);
    const protocol::ReplyFrame r = protocol::decodeReply(out.replies[0]);
    EXPECT_TRUE(r.checkOk);
    EXPECT_EQ(r.kind, protocol::kParameterReplyKind);
    EXPECT_EQ(protocol::decodeParameterReply(out.replies[0]), c.block);
    // Same bytes at offsets 5-12 as the parameter write that would store this block.
    const CommandFrame w = protocol::buildParameterFrame(2, c.block);
    // The end offset 13 is exclusive, so eight bytes are compared. This frame is built for
    // comparison and never sent. It ties the reply to the layout of the write, which a decode
    // alone would not do.
    EXPECT_TRUE(std::equal(w.begin() + 5, w.begin() + 13, out.replies[0].begin() + 5));
}

INSTANTIATE_TEST_SUITE_P(Blocks, ParameterTest, ::testing::ValuesIn(kParameterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParameterReply, MatchesTheWorkedFrame) {
    const ReplyBytes expected = {0xAA, 0xAA, 0x0C, 0x02, 0xCD, 0x07, 0xD6, 0x02,
                                 0x03, 0x01, 0x01, 0x00, 0x01, 0x12, 0x00};
    EXPECT_EQ(buildParameterReply(2, {2006, 2, 3, 1, 1, 1}), expected);
}

// ---- Continuous output -------------------------------------------------------------------

TEST(ContinuousOutput, SpeedCommandsSetThePeriod) {
    SensorModel model(stillSensor());
    const SensorCommand speeds[] = {SensorCommand::Speed1, SensorCommand::Speed2,
                                    SensorCommand::Speed3, SensorCommand::Speed4,
                                    SensorCommand::Speed5};
    // These are 1, 5, 10, 25 and 50 readings a second, as nanoseconds between readings.
    const std::int64_t periods[] = {1'000'000'000, 200'000'000, 100'000'000, 40'000'000,
                                    20'000'000};
    for (int i = 0; i < 5; ++i) {
        model.receive(cmd(2, speeds[i]));
        EXPECT_EQ(model.speed(), i + 1);
        EXPECT_EQ(model.streamPeriodNs(), periods[i]);
    }
}

TEST(ContinuousOutput, RateOptionAndFastestOverrideTheSpeed) {
    SensorSettings s = stillSensor();
    s.rate = 200;
    SensorModel rated(s);
    rated.receive(cmd(2, SensorCommand::Speed1));
    // 1,000,000,000 / 200 = 5,000,000 ns, although Speed1 alone would give a full second.
    EXPECT_EQ(rated.streamPeriodNs(), 5'000'000);
    s.fastest = true;
    // `rate` is still 200 in these settings, so this also shows that `fastest` wins over it.
    EXPECT_EQ(SensorModel(s).streamPeriodNs(), 0);
}

TEST(ContinuousOutput, StopsAfterTheCountAndRestartsOnRequest) {
    SensorSettings s = stillSensor();
    s.count = 3;
    SensorModel model(s);
    EXPECT_FALSE(model.streaming());
    EXPECT_TRUE(model.receive(cmd(2, SensorCommand::ContinuousOutput)).streamStarted);
    int readings = 0;
    // The bound of 10 makes a stream that ignores its count fail the check below instead of
    // looping forever.
    for (int i = 0; i < 10 && model.streaming(); ++i) {
        const Outcome out = model.streamReading();
        ASSERT_EQ(out.replies.size(), 1u);
        EXPECT_TRUE(protocol::decodeReply(out.replies[0]).checkOk);
        ++readings;
    }
    EXPECT_EQ(readings, 3);
    EXPECT_TRUE(model.streamReading().replies.empty());

    model.receive(cmd(2, SensorCommand::ContinuousOutput));
    EXPECT_TRUE(model.streaming());
}

TEST(ContinuousOutput, SingleOutputEndsTheStream) {
    SensorModel model(stillSensor());
    model.receive(cmd(2, SensorCommand::ContinuousOutput));
    ASSERT_TRUE(model.streaming());
    EXPECT_EQ(model.receive(cmd(2, SensorCommand::SingleOutput)).replies.size(), 1u);
    EXPECT_FALSE(model.streaming());
}

TEST(ContinuousOutput, StreamFollowsTheOutputModeAndAddress) {
    SensorModel model(stillSensor());
    model.receive(cmd(2, SensorCommand::ContinuousOutput));
    model.receive(protocol::buildAddressFrame(9));
    // The stream began at address 2, yet this reading carries 9: the address is taken for each
    // reading, not fixed at the start. The next command must go to 9 to be heard.
    EXPECT_EQ(protocol::decodeReply(model.streamReading().replies.at(0)).address, 9);
    model.receive(cmd(9, SensorCommand::AsciiOutput));
    const ReplyBytes r = model.streamReading().replies.at(0);
    EXPECT_EQ(std::string(r.begin(), r.end()), "+001.25 -000.80");
}

}  // namespace
