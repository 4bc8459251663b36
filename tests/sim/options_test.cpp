// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sensor-sim/options.h"

using namespace tiltcal;
using namespace tiltcal::sim;

namespace {

TEST(Options, EveryValueReachesItsSetting) {
    Options o;
    // Mixes the two ways to give a value, "--name value" and "--name=value". The "-2.5" after --x
    // starts with a dash and must still be taken as the value, not as an option. Switches such as
    // --fastest stand alone, so the argument after one is read as the next option.
    const std::vector<std::string> args = {"--link",
                                           "/tmp/x",
                                           "--address=0x10",
                                           "--baud",
                                           "1200",
                                           "--speed",
                                           "5",
                                           "--rate",
                                           "12.5",
                                           "--count",
                                           "7",
                                           "--mode",
                                           "ascii",
                                           "--params",
                                           "2024/3/7,9,4,513",
                                           "--x",
                                           "-2.5",
                                           "--y=0.05",
                                           "--drift",
                                           "0",
                                           "--noise",
                                           "0.01",
                                           "--seed",
                                           "42",
                                           "--fastest",
                                           "--stream",
                                           "--verbose",
                                           "--ignore-stdin",
                                           "--stray-every",
                                           "2",
                                           "--pause-every",
                                           "3",
                                           "--pause-ms",
                                           "80",
                                           "--bad-check-every",
                                           "4",
                                           "--double-every",
                                           "5",
                                           "--delivery",
                                           "usb:16",
                                           "--delivery-seed",
                                           "4294967295"};
    // An empty string means success; otherwise the result is the error message. The test stops
    // here on an error, since the settings checked below would then say nothing.
    ASSERT_EQ(parseOptions(args, o), "");
    EXPECT_EQ(o.link, "/tmp/x");
    // Numbers may be given in hexadecimal: 0x10 is 16.
    EXPECT_EQ(o.sensor.address, 0x10);
    EXPECT_EQ(o.baud, 1200);
    EXPECT_EQ(o.sensor.speed, 5);
    EXPECT_DOUBLE_EQ(o.sensor.rate, 12.5);
    EXPECT_EQ(o.sensor.count, 7u);
    EXPECT_EQ(o.sensor.mode, OutputMode::Ascii);
    // The date's three parts are separated by slashes and the other three fields by commas. 513
    // does not fit in one byte, so a last field cut to 8 bits would show up as 1.
    EXPECT_EQ(o.sensor.parameters, (protocol::ParameterBlock{2024, 3, 7, 9, 4, 513}));
    // Angles are given as decimals and kept as whole hundredths: -2.5 becomes -250, 0.05 becomes 5
    // and the noise of 0.01 becomes 1.
    EXPECT_EQ(o.sensor.angles.baseX, -250);
    EXPECT_EQ(o.sensor.angles.baseY, 5);
    EXPECT_EQ(o.sensor.angles.drift, 0);
    EXPECT_EQ(o.sensor.angles.noise, 1);
    EXPECT_EQ(o.sensor.angles.seed, 42u);
    EXPECT_TRUE(o.sensor.fastest);
    EXPECT_TRUE(o.streamAtStart);
    // Set by --verbose; there is no separate field for that name in this test.
    EXPECT_TRUE(o.logReplies);
    // The switch works the other way round from its field: --ignore-stdin clears watchStdin, which
    // is true by default.
    EXPECT_FALSE(o.watchStdin);
    EXPECT_EQ(o.faults.strayEvery, 2u);
    EXPECT_EQ(o.faults.pauseEvery, 3u);
    EXPECT_EQ(o.faults.pauseMs, 80u);
    EXPECT_EQ(o.faults.badCheckEvery, 4u);
    EXPECT_EQ(o.faults.doubleEvery, 5u);
    // "usb:16" fills two settings, the model here and the period in milliseconds on the next line.
    EXPECT_EQ(o.delivery.model, DeliveryModel::Usb);
    EXPECT_EQ(o.delivery.usbLatency, std::chrono::milliseconds(16));
    // The largest value 32 bits can hold. DeliverySeedAbove32Bits below gives one more and must be
    // refused.
    EXPECT_EQ(o.delivery.seed, 4294967295u);
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.version);
}

TEST(Options, ExtraSensorsOnTheLineTakeTheirAddressAndParameters) {
    Options o;
    // The option may be repeated, and each use adds a sensor in the order given. The address may
    // be followed by a colon and a parameter block in the same form as for --params; 0x25 is 37.
    ASSERT_EQ(parseOptions({"--extra-sensor", "9", "--extra-sensor=0x25:2020/5/6,3,4,77"}, o), "");
    // Has to stop the test when it fails, because the lines below index both elements.
    ASSERT_EQ(o.extraSensors.size(), 2u);
    EXPECT_EQ(o.extraSensors[0].address, 9);
    // Without a block after the address the sensor is only marked as having no parameters of its
    // own; what its `parameters` field then holds is left open here.
    EXPECT_FALSE(o.extraSensors[0].ownParameters);
    EXPECT_EQ(o.extraSensors[1].address, 37);
    EXPECT_TRUE(o.extraSensors[1].ownParameters);
    EXPECT_EQ(o.extraSensors[1].parameters, (protocol::ParameterBlock{2020, 5, 6, 3, 4, 77}));
}

// An empty argument list is valid. A change to one of these defaults changes what a plain start of
// the simulator does, so it has to be made here as well.
TEST(Options, DefaultsWithoutArguments) {
    Options o;
    ASSERT_EQ(parseOptions({}, o), "");
    EXPECT_EQ(o.sensor.address, 2);
    EXPECT_EQ(o.baud, 9600);
    EXPECT_EQ(o.sensor.parameters, (protocol::ParameterBlock{2006, 2, 3, 1, 1, 1}));
    EXPECT_TRUE(o.watchStdin);
    EXPECT_FALSE(o.logReplies);
    EXPECT_EQ(o.delivery.model, DeliveryModel::Paced);
    EXPECT_EQ(o.delivery.seed, 1u);
    EXPECT_FALSE(o.sensor.fastest);
}

struct DeliveryCase {
    const char* name;
    std::vector<std::string> args;
    DeliveryModel model;
    int usbMs;  // 0: not the USB model
    // True only in the stream row: that model switches `fastest` on by itself, without --fastest
    // among the arguments.
    bool fastest;
    const char* shownAs;  // the model's name
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

// The last column is the text that --delivery takes, period included, so the name shown can be
// given back as the option's value. --whole-replies is a second way to choose "whole" and is shown
// under that same name.
const DeliveryCase kDeliveryCases[] = {
    {"Paced", {"--delivery", "paced"}, DeliveryModel::Paced, 0, false, "paced"},
    {"Whole", {"--delivery=whole"}, DeliveryModel::Whole, 0, false, "whole"},
    {"WholeRepliesIsWhole", {"--whole-replies"}, DeliveryModel::Whole, 0, false, "whole"},
    {"Uart16550", {"--delivery", "16550"}, DeliveryModel::Uart16550, 0, false, "16550"},
    {"Usb1", {"--delivery", "usb:1"}, DeliveryModel::Usb, 1, false, "usb:1"},
    {"Usb16", {"--delivery", "usb:16"}, DeliveryModel::Usb, 16, false, "usb:16"},
    // Continuous output at the line's limit, whatever the rate says.
    {"StreamIsFastest",
     {"--rate", "5", "--delivery", "stream"},
     DeliveryModel::Stream,
     0,
     true,
     "stream"},
};

class DeliveryOption : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryOption, ChoosesTheModel) {
    const auto& c = GetParam();
    Options o;
    ASSERT_EQ(parseOptions(c.args, o), "");
    EXPECT_EQ(o.delivery.model, c.model);
    // The period is compared only where the row gives one; for the other models its value is not
    // part of what is promised.
    if (c.usbMs > 0) {
        EXPECT_EQ(o.delivery.usbLatency, std::chrono::milliseconds(c.usbMs));
    }
    EXPECT_EQ(o.sensor.fastest, c.fastest);
    EXPECT_EQ(deliveryModelName(o.delivery), c.shownAs);
}

INSTANTIATE_TEST_SUITE_P(Models, DeliveryOption, ::testing::ValuesIn(kDeliveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Options, VersionIsASwitch) {
    Options o;
    ASSERT_EQ(parseOptions({"--version"}, o), "");
    EXPECT_TRUE(o.version);
}

// `messageStart` holds only the part of the message that names the option at fault, so the wording
// after it can change without touching the table.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* messageStart;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

// Several rows sit just past a limit: 256 is one more than a byte holds, 65536 one more than 16
// bits hold, and speed 6 is one above the 5 accepted earlier. "5x" and "usb:16ms" begin with a
// good number, so the parser has to look at the whole text and not stop at the first character
// that is no digit. ValueMissing works because --baud is the last argument, with nothing after it
// to take.
const BadCase kBadCases[] = {
    {"AddressAboveAByte", {"--address", "256"}, "bad value for --address"},
    {"SpeedSix", {"--speed", "6"}, "bad value for --speed"},
    {"ParamsMissingAField", {"--params", "2006/2/3,1,1"}, "bad value for --params"},
    {"SerialAbove16Bits", {"--params", "2006/2/3,1,1,65536"}, "bad value for --params"},
    {"TrailingTextOnANumber", {"--count", "5x"}, "bad value for --count"},
    {"UnknownMode", {"--mode", "binary"}, "bad value for --mode"},
    {"ValueMissing", {"--baud"}, "--baud needs a value"},
    {"UnknownOption", {"--colour"}, "unknown option --colour"},
    {"SwitchWithValue", {"--fastest=1"}, "--fastest takes no value"},
    {"UnknownDelivery", {"--delivery", "serial"}, "bad value for --delivery"},
    {"UsbWithoutPeriod", {"--delivery", "usb:"}, "bad value for --delivery"},
    {"UsbPeriodZero", {"--delivery", "usb:0"}, "bad value for --delivery"},
    {"UsbPeriodNotANumber", {"--delivery", "usb:16ms"}, "bad value for --delivery"},
    {"UsbPeriodNegative", {"--delivery", "usb:-1"}, "bad value for --delivery"},
    {"ExtraSensorAboveAByte", {"--extra-sensor", "256"}, "bad value for --extra-sensor"},
    {"ExtraSensorBadParams", {"--extra-sensor", "3:2006/2/3"}, "bad value for --extra-sensor"},
    {"DeliverySeedAbove32Bits", {"--delivery-seed", "4294967296"}, "bad value for --delivery-seed"},
};

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, AreRefusedByName) {
    const auto& c = GetParam();
    Options o;
    const std::string message = parseOptions(c.args, o);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix: 0
    // when the message begins with the expected text, npos otherwise. An empty message, meaning
    // the arguments were accepted, fails as well.
    EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Args, BadOptions, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The list is kept by hand: a new option is covered only once its name is added here. Besides the
// options it holds the values of --delivery.
TEST(Options, HelpNamesEveryOption) {
    const std::string help = usageText();
    for (const char* name : {"--link",
                             "--baud",
                             "--extra-sensor",
                             "--ignore-stdin",
                             "--address",
                             "--params",
                             "--mode",
                             "--speed",
                             "--rate",
                             "--fastest",
                             "--count",
                             "--stream",
                             "--x",
                             "--y",
                             "--drift",
                             "--noise",
                             "--seed",
                             "--stray-every",
                             "--pause-every",
                             "--pause-ms",
                             "--bad-check-every",
                             "--double-every",
                             "--log-replies",
                             "--verbose",
                             "--whole-replies",
                             "--delivery",
                             "--delivery-seed",
                             "paced",
                             "whole",
                             "16550",
                             "usb:MS",
                             "stream",
                             "late",
                             "--help",
                             "--version"}) {
        // Does not stop at the first failure, so one run lists all the names the help lacks.
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

}  // namespace
