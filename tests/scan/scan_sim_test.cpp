// SPDX-License-Identifier: MIT
// The bus scan over the real port against the simulated sensor on a pseudo-terminal: the sensor
// answers only at its own address and rate, as on a real bus. Deadlines are generous; nothing
// is timed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/station_clock.h"
#include "scan/bus_scan.h"
#include "scan/command_line_scan.h"
#include "serial/qt_serial_port.h"
#include "support/sim_process.h"

namespace tiltcal::scan {
namespace {

// The fixture's TILTCAL_COM7 variable carries this same number; the two have to change together.
constexpr int kPortNumber = 7;

// Each test calls start() first, which brings up the simulator and opens the port at 9600, then
// runs a scan to its end and checks both the scan's results and the simulator's log. Helpers that
// use ASSERT_ macros return void, as gtest requires.
class ScanAgainstSimulator : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& args) {
        ASSERT_TRUE(sim.start(args));
        // The link is known only once the simulator runs, and the variable has to be in place
        // before the port opens. The last argument, 1, replaces a value already in the
        // environment.
        setenv("TILTCAL_COM7", sim.link().c_str(), 1);
        port.setCommPort(kPortNumber);
        ASSERT_FALSE(port.open());
        // The baseline for the later checks that a scan gives the port its rate back.
        ASSERT_EQ(port.settings().baud, 9600);
    }
    void TearDown() override {
        port.close();
        unsetenv("TILTCAL_COM7");
    }

    static ScanPlan plan(std::vector<int> rates, int first, int last) {
        ScanPlan p;
        p.rates = std::move(rates);
        // Callers may pass a neighbour outside the address range: for a sensor at 0 the range -1
        // to 1 becomes 0 to 1, and for one at 255 the range 254 to 256 becomes 254 to 255.
        p.firstAddress = std::max(first, 0);
        p.lastAddress = std::min(last, 255);
        return p;
    }
    void scanToEnd(const ScanPlan& p) {
        // start() returns a text only when it refuses, so an empty result means the scan is
        // running.
        ASSERT_FALSE(scan.start(p));
        runScanToEnd(scan, port, clock);
    }
    /// The line is at `baud` for the sensor at `address`: it answers a parameter read.
    bool answersAt(int address) {
        std::vector<std::uint8_t> in;
        port.setArrivalHandler([&] {
            std::vector<std::uint8_t> more;
            port.input(more);
            // A reply can come in several pieces, so they are gathered until a whole one is there.
            in.insert(in.end(), more.begin(), more.end());
        });
        const bool sent = !port.output(protocol::buildCommandFrame(
            static_cast<std::uint8_t>(address), protocol::SensorCommand::ReadParameters));
        const bool came =
            QTest::qWaitFor([&] { return in.size() >= protocol::kReplySize; }, 10'000);
        // The handler holds a reference to the local `in`, so it must be gone before this function
        // returns.
        port.setArrivalHandler({});
        // `came` is tested before the indexing, so a timeout with too few bytes gives false
        // instead of reading past the end.
        return sent && came && in[3] == address && in[4] == protocol::kParameterReplyKind;
    }

    testing::SimulatorProcess sim;
    serial::QtSerialPort port;
    SystemClock clock;
    // Declared after the port and clock it is built on, so it is also destroyed before them.
    BusScan scan{port, clock};
};

TEST_F(ScanAgainstSimulator, ASensorAtARandomAddressAndRateIsFoundWithItsIdentity) {
    std::random_device seed;
    std::mt19937 random(seed());
    const int baud = kRates[random() % 6];
    const int address = static_cast<int>(random() % 256);
    // At most 65535, so the cast to 16 bits in the expected block loses nothing.
    const int serial = static_cast<int>(random() % 65536);
    // The values differ from run to run; a failure prints them, so that the case can be repeated
    // with fixed ones.
    SCOPED_TRACE("sensor at address " + std::to_string(address) + ", " + std::to_string(baud) +
                 " baud, serial number " + std::to_string(serial));
    start({"--address", std::to_string(address), "--baud", std::to_string(baud), "--params",
           "2021/8/9,5,6," + std::to_string(serial)});
    // Every rate, the console's first; the addresses around the sensor's.
    scanToEnd(plan(defaultRates(9600), address - 1, address + 1));
    EXPECT_EQ(scan.state(), ScanState::Finished);
    ASSERT_EQ(scan.found().size(), 1u);
    const FoundSensor& found = scan.found()[0];
    EXPECT_EQ(found.address, address);
    EXPECT_EQ(found.baud, baud);
    EXPECT_TRUE(found.checkOk);
    EXPECT_EQ(found.parameters,
              (protocol::ParameterBlock{2021, 8, 9, 5, 6, static_cast<std::uint16_t>(serial)}));
    // Every rate was tried on the line itself: the sensor heard the other five as garbage.
    sim.drain();
    std::set<std::string> heardAt;
    for (const std::string& line : sim.linesStartingWith("ignored: line at ")) {
        // The prefix is 17 characters long, so this takes the word after it: "ignored: line at
        // 2400 ..." gives "2400". The set folds the repeats from several addresses asked at one
        // rate.
        heardAt.insert(line.substr(17, line.find(' ', 17) - 17));
    }
    std::set<std::string> others;
    for (const int rate : kRates) {
        if (rate != baud) {
            others.insert(std::to_string(rate));
        }
    }
    // Equality checks both directions: a rate that was skipped fails, and so does the sensor's own
    // rate among the ignored ones.
    EXPECT_EQ(heardAt, others);
    EXPECT_EQ(port.settings().baud, 9600);
}

TEST_F(ScanAgainstSimulator, TwoSensorsOnOneLineAreBothFound) {
    start({"--baud", "19200", "--address", "5", "--extra-sensor", "9:2020/5/6,3,4,77"});
    scanToEnd(plan({9600, 19200}, 0, 15));
    ASSERT_EQ(scan.found().size(), 2u);
    EXPECT_EQ(scan.found()[0].address, 5);
    // No --params was given for this sensor, so these are the simulator's own defaults.
    EXPECT_EQ(scan.found()[0].parameters, (protocol::ParameterBlock{2006, 2, 3, 1, 1, 1}));
    EXPECT_EQ(scan.found()[1].address, 9);
    EXPECT_EQ(scan.found()[1].parameters, (protocol::ParameterBlock{2020, 5, 6, 3, 4, 77}));
    for (const FoundSensor& s : scan.found()) {
        EXPECT_EQ(s.baud, 19200);
        EXPECT_TRUE(s.checkOk);
    }
}

TEST_F(ScanAgainstSimulator, NothingFoundLeavesTheLineAtItsRate) {
    start({"--baud", "9600", "--address", "200"});
    // The last rate is the sensor's own, but address 200 lies outside 0 to 9, so it stays silent
    // there too.
    scanToEnd(plan({2400, 38400, 9600}, 0, 9));
    EXPECT_EQ(scan.state(), ScanState::Finished);
    EXPECT_TRUE(scan.found().empty());
    const std::string outcome = toUtf8(outcomeText(scan));
    EXPECT_NE(outcome.find("未找到传感器"), std::string::npos) << outcome;
    EXPECT_EQ(port.settings().baud, 9600);
    // The setting alone is only the port's word; an answer from a sensor that listens at 9600
    // shows that the line itself is back.
    EXPECT_TRUE(answersAt(200));
}

TEST_F(ScanAgainstSimulator, CancelSendsNothingMoreAndGivesTheLineBack) {
    start({"--baud", "9600", "--address", "250"});
    ASSERT_FALSE(scan.start(plan({1200}, 0, 255)));
    std::size_t askedAtCancel = 0;
    runScanToEnd(scan, port, clock, [&] {
        // The callback runs repeatedly; once cancelled, the state is no longer Running, so
        // cancel() is called once.
        if (scan.state() == ScanState::Running && scan.progress().asked == 3) {
            scan.cancel();
            askedAtCancel = scan.progress().asked;
        }
    });
    EXPECT_EQ(scan.state(), ScanState::Cancelled);
    EXPECT_EQ(askedAtCancel, 3u);
    EXPECT_EQ(scan.progress().asked, 3u);
    // The simulator is a separate process and may log the frames later than they were sent, hence
    // the wait.
    ASSERT_TRUE(sim.waitForLineCount("rx AA AA 04", 3));
    EXPECT_EQ(port.settings().baud, 9600);
    EXPECT_TRUE(answersAt(250));
    sim.drain();
    // The three frames of the scan and the one after it, no more.
    EXPECT_EQ(sim.linesStartingWith("rx AA AA 04").size(), 4u);
}

TEST_F(ScanAgainstSimulator, AnAnswerWithAFailedCheckIsListedAndMarked) {
    // With 1, every reply carries a wrong check.
    start({"--baud", "4800", "--address", "3", "--bad-check-every", "1"});
    scanToEnd(plan({4800}, 0, 5));
    ASSERT_EQ(scan.found().size(), 1u);
    EXPECT_EQ(scan.found()[0].address, 3);
    EXPECT_FALSE(scan.found()[0].checkOk);
    EXPECT_NE(toUtf8(sensorLine(scan.found()[0])).find("数据校验错误"), std::string::npos);
}

}  // namespace
}  // namespace tiltcal::scan
