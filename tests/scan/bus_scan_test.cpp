// SPDX-License-Identifier: MIT
// The bus scan over the in-memory port and clock: what it sends, when it goes on, what it lists,
// and that the port is back at its rate however the scan ends.
#include "scan/bus_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/replies.h"
#include "serial/fakes.h"

namespace tiltcal::scan {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using Bytes = std::vector<std::uint8_t>;

Bytes parameterReply(int address, protocol::ParameterBlock p, bool checkOk = true,
                     std::uint8_t kind = protocol::kParameterReplyKind) {
    Bytes b = tiltcal::testing::replyBytes(
        static_cast<std::uint8_t>(address), kind,
        {static_cast<std::uint8_t>(p.year >> 8), static_cast<std::uint8_t>(p.year & 0xFF), p.month,
         p.day, p.softwareNumber, p.userCode, static_cast<std::uint8_t>(p.serialNumber >> 8),
         static_cast<std::uint8_t>(p.serialNumber & 0xFF)});
    if (!checkOk) {
        b[13] ^= 0x5A;
    }
    return b;
}

const protocol::ParameterBlock kIdentity{2019, 11, 4, 7, 3, 1234};

/// A sensor on the fake line: answers a parameter read at its address and rate.
struct Sensor {
    int address;
    int baud;
    protocol::ParameterBlock parameters = kIdentity;
    bool checkOk = true;
};

class BusScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port.setSettings(serial::PortSettings{9600});
        ASSERT_FALSE(port.open());
        port.setArrivalHandler([this] { scan.bytesArrived(); });
        port.clearCalls();
    }

    static ScanPlan plan(std::vector<int> rates, int first, int last) {
        ScanPlan p;
        p.rates = std::move(rates);
        p.firstAddress = first;
        p.lastAddress = last;
        return p;
    }

    /// Lets each frame reach the sensors as it is written, and time pass while nobody answers,
    /// until the scan ends. Records when each frame was written.
    void run(const std::vector<Sensor>& sensors) {
        while (scan.active()) {
            answer(sensors);
            if (!scan.active()) {
                break;
            }
            clock.advance(std::chrono::ceil<microseconds>(*scan.deadline() - clock.monotonicNow()));
            scan.timePassed();
        }
    }
    /// Frames written so far reach the sensors; their answers arrive at once.
    void answer(const std::vector<Sensor>& sensors) {
        while (seen_ < port.writes().size()) {
            const Bytes frame = port.writes()[seen_++];
            sentAt.push_back(clock.monotonicNow());
            const int baud = port.settings().baud;
            for (const Sensor& s : sensors) {
                if (frame[3] == s.address && baud == s.baud) {
                    port.pushInput(parameterReply(s.address, s.parameters, s.checkOk));
                }
            }
        }
    }
    std::vector<int> addressesAsked() const {
        std::vector<int> out;
        for (const Bytes& w : port.writes()) {
            out.push_back(w[3]);
        }
        return out;
    }

    serial::FakeSerialPort port;
    serial::FakeClock clock;
    BusScan scan{port, clock};
    std::vector<MonotonicTime> sentAt;

  private:
    std::size_t seen_ = 0;
};

TEST(ScanTiming, TheWaitIsTheFrameTheReplyAndTheHoldBound) {
    // Frame 70 bits, reply 150 bits, rounded up to whole microseconds; the hold bound of the
    // intake (350, 72, 42 ms).
    struct Row {
        int baud;
        long long frameUs, replyUs, holdMs;
    };
    for (const Row& r :
         {Row{1200, 58334, 125000, 350}, Row{9600, 7292, 15625, 72}, Row{38400, 1823, 3907, 42}}) {
        SCOPED_TRACE(r.baud);
        EXPECT_EQ(replyWait(r.baud).count(), r.replyUs + r.holdMs * 1000);
        EXPECT_EQ(silentAddressCost(r.baud).count(), r.frameUs + r.replyUs + r.holdMs * 1000);
    }
    // All six rates over 256 addresses: about five minutes.
    EXPECT_GT(planDuration(defaultPlan(9600)), 290s);
    EXPECT_LT(planDuration(defaultPlan(9600)), 310s);
}

TEST(ScanPlanTest, DefaultsAndTheCommandLineForms) {
    // The current rate, then the fastest first: the cheapest to scan.
    EXPECT_EQ(defaultRates(2400), (std::vector<int>{2400, 38400, 19200, 9600, 4800, 1200}));
    EXPECT_EQ(defaultRates(57600), (std::vector<int>{38400, 19200, 9600, 4800, 2400, 1200}));
    const ScanPlan d = defaultPlan(9600);
    EXPECT_EQ(d.firstAddress, 0);
    EXPECT_EQ(d.lastAddress, 255);

    struct RatesCase {
        const char32_t* text;
        std::optional<std::vector<int>> rates;
    };
    for (const RatesCase& c : std::vector<RatesCase>{
             {U"9600", std::vector<int>{9600}},
             {U"2400,1200", std::vector<int>{2400, 1200}},
             {U"1200,2400,4800,9600,19200,38400",
              std::vector<int>(std::begin(kRates), std::end(kRates))},
             {U"", std::nullopt},
             {U"9600,", std::nullopt},
             {U"9600,9600", std::nullopt},  // each once
             {U"57600", std::nullopt},      // not one of the six
             {U"96OO", std::nullopt},
             {U"-9600", std::nullopt},
         }) {
        EXPECT_EQ(parseRates(c.text), c.rates) << toUtf8(c.text);
    }

    struct AddressCase {
        const char32_t* text;
        bool ok;
        int first, last;
    };
    for (const AddressCase& c : {AddressCase{U"0-255", true, 0, 255},
                                 {U"37", true, 37, 37},
                                 {U"30-40", true, 30, 40},
                                 {U"7-7", true, 7, 7},
                                 {U"40-30", false, 0, 0},
                                 {U"0-256", false, 0, 0},
                                 {U"-5", false, 0, 0},
                                 {U"", false, 0, 0},
                                 {U"1-", false, 0, 0},
                                 {U"0x10", false, 0, 0}}) {
        ScanPlan p;
        EXPECT_EQ(parseAddresses(c.text, p), c.ok) << toUtf8(c.text);
        if (c.ok) {
            EXPECT_EQ(p.firstAddress, c.first) << toUtf8(c.text);
            EXPECT_EQ(p.lastAddress, c.last) << toUtf8(c.text);
        }
    }
}

TEST_F(BusScanTest, ASilentBusIsAskedOnceAtEveryAddressAndRateAtTheLinesPace) {
    ASSERT_FALSE(scan.start(plan({2400, 9600}, 3, 5)));
    const MonotonicTime began = clock.monotonicNow();
    run({});
    EXPECT_EQ(scan.state(), ScanState::Finished);
    EXPECT_TRUE(scan.found().empty());
    EXPECT_EQ(addressesAsked(), (std::vector<int>{3, 4, 5, 3, 4, 5}));
    for (const Bytes& w : port.writes()) {
        EXPECT_EQ(
            w,
            protocol::buildCommandFrame(w[3], protocol::SensorCommand::ReadParameters).toVector());
    }
    // Each frame after the last one's whole wait, not a moment more.
    ASSERT_EQ(sentAt.size(), 6u);
    for (std::size_t i = 1; i < sentAt.size(); ++i) {
        EXPECT_EQ(sentAt[i] - sentAt[i - 1], silentAddressCost(i <= 3 ? 2400 : 9600)) << i;
    }
    EXPECT_EQ(clock.monotonicNow() - began,
              3 * silentAddressCost(2400) + 3 * silentAddressCost(9600));
    // To 2400 and back to the rate it had; nothing else asked of the port.
    EXPECT_EQ(port.calls(),
              (std::vector<std::string>{"settings 2400,N,8,1", "settings 9600,N,8,1"}));
    EXPECT_EQ(port.settings().baud, 9600);
}

TEST_F(BusScanTest, SensorsAreListedWithTheirIdentityAndAnAnswerGoesOnAtOnce) {
    const protocol::ParameterBlock other{2024, 1, 31, 2, 9, 40000};
    ASSERT_FALSE(scan.start(plan({9600, 2400}, 0, 40)));
    run({{37, 2400}, {5, 9600, other}, {6, 9600}});
    EXPECT_EQ(scan.state(), ScanState::Finished);
    ASSERT_EQ(scan.found().size(), 3u);
    const FoundSensor& a = scan.found()[0];
    EXPECT_EQ(a.address, 5);
    EXPECT_EQ(a.baud, 9600);
    EXPECT_EQ(a.parameters, other);
    EXPECT_TRUE(a.checkOk);
    EXPECT_EQ(scan.found()[1].address, 6);
    EXPECT_EQ(scan.found()[2].address, 37);
    EXPECT_EQ(scan.found()[2].baud, 2400);
    EXPECT_EQ(scan.found()[2].parameters, kIdentity);
    // The address after one that answered is asked at the same moment; every address still is.
    EXPECT_EQ(sentAt[6], sentAt[5]);  // 6 after 5
    EXPECT_EQ(sentAt[7], sentAt[6]);  // 7 after 6
    EXPECT_EQ(port.writes().size(), 82u);
    EXPECT_EQ(port.settings().baud, 9600);
    EXPECT_EQ(
        toUtf8(sensorLine(a)),
        "地址 5  波特率 9600  日期 2024/1/31  软件号 2  用户代码 9  序列号 40000  数据校验正确");
    const std::string outcome = toUtf8(outcomeText(scan));
    EXPECT_NE(outcome.find("找到 3 个传感器"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("地址 37，2400 波特"), std::string::npos) << outcome;
}

// What arrives during the wait of address 4 (at 9600), and what the scan makes of it.
struct WaitCase {
    const char* name;
    Bytes bytes;
    bool listed;        // a sensor is listed
    int listedAddress;  // at this address
    bool checkOk;       // with this verdict
    bool goesOnAtOnce;  // address 5 is asked before the wait is over
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class WhatArrives : public BusScanTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WhatArrives, DuringTheWait) {
    const WaitCase& c = GetParam();
    ASSERT_FALSE(scan.start(plan({9600}, 4, 5)));
    const MonotonicTime sent = clock.monotonicNow();
    if (!c.bytes.empty()) {
        clock.advance(10ms);
        port.pushInput(c.bytes);
    }
    // A reply whose check fails is taken once the line has been quiet for the quiet window.
    while (port.writes().size() < 2 && scan.active()) {
        clock.advance(std::chrono::ceil<microseconds>(*scan.deadline() - clock.monotonicNow()));
        scan.timePassed();
    }
    ASSERT_EQ(port.writes().size(), 2u);
    EXPECT_EQ(port.writes()[1][3], 5);
    EXPECT_EQ(clock.monotonicNow() - sent < silentAddressCost(9600), c.goesOnAtOnce);
    ASSERT_EQ(scan.found().size(), c.listed ? 1u : 0u);
    if (c.listed) {
        EXPECT_EQ(scan.found()[0].address, c.listedAddress);
        EXPECT_EQ(scan.found()[0].checkOk, c.checkOk);
        EXPECT_EQ(scan.found()[0].parameters, kIdentity);
    }
}

const WaitCase kWaitCases[] = {
    {"Nothing", {}, false, 0, false, false},
    {"ItsAnswer", parameterReply(4, kIdentity), true, 4, true, true},
    {"ItsAnswerGarbled", parameterReply(4, kIdentity, false), true, 4, false, true},
    // A garbled address byte: the sensor asked is the one that spoke.
    {"ItsAnswerWithAGarbledAddress", parameterReply(9, kIdentity, false), true, 4, false, true},
    // A slow answer of the address before: listed where it says, the wait of 4 goes on.
    {"AnotherAddressesAnswer", parameterReply(3, kIdentity), true, 3, true, false},
    // A sensor streaming at this rate tells its address but not who it is.
    {"AReading", parameterReply(4, kIdentity, true, 0x00), false, 0, false, false},
    {"Noise", {0x55, 0xF3, 0x00, 0xFF, 0x12}, false, 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, WhatArrives, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first half of a reply comes just before the scan moves to the next rate; its rest and
// the answer at the new rate come after the move. Bytes of one rate never join bytes of the
// next: only the new rate's answer is listed.
TEST_F(BusScanTest, BytesHeldAtOneRateNeverJoinTheNextRatesAnswer) {
    const protocol::ParameterBlock other{2024, 1, 31, 2, 9, 40000};
    ASSERT_FALSE(scan.start(plan({9600, 2400}, 4, 4)));
    const Bytes late = parameterReply(4, kIdentity);
    clock.advance(std::chrono::ceil<microseconds>(*scan.deadline() - clock.monotonicNow()) - 1ms);
    port.pushInput(Bytes(late.begin(), late.begin() + 7));
    clock.advance(1ms);
    scan.timePassed();
    ASSERT_EQ(port.writes().size(), 2u);  // address 4 again, now at 2400
    ASSERT_EQ(port.settings().baud, 2400);
    Bytes after(late.begin() + 7, late.end());
    const Bytes answer = parameterReply(4, other);
    after.insert(after.end(), answer.begin(), answer.end());
    port.pushInput(after);
    run({});
    ASSERT_EQ(scan.found().size(), 1u);
    EXPECT_EQ(scan.found()[0].baud, 2400);
    EXPECT_EQ(scan.found()[0].parameters, other);
}

TEST_F(BusScanTest, CancelSendsNothingMoreAndEndsWithTheWaitOfTheFrameSent) {
    ASSERT_FALSE(scan.start(plan({2400, 9600}, 0, 255)));
    clock.advance(silentAddressCost(2400));
    scan.timePassed();  // address 1 asked
    clock.advance(20ms);
    scan.cancel();
    EXPECT_EQ(scan.state(), ScanState::Cancelling);
    EXPECT_EQ(port.settings().baud, 2400);  // the answer to address 1 would come at 2400
    // A late answer still comes to the scan.
    port.pushInput(parameterReply(1, kIdentity));
    EXPECT_EQ(scan.state(), ScanState::Cancelled);
    EXPECT_EQ(scan.found().size(), 1u);
    EXPECT_EQ(port.writes().size(), 2u);
    EXPECT_EQ(port.settings().baud, 9600);

    // Without an answer: at the end of that wait, not before.
    BusScan silent(port, clock);
    port.setArrivalHandler([&] { silent.bytesArrived(); });
    port.clearWrites();
    ASSERT_FALSE(silent.start(plan({38400}, 0, 255)));
    const MonotonicTime sent = clock.monotonicNow();
    silent.cancel();
    EXPECT_EQ(*silent.deadline(), sent + silentAddressCost(38400));
    clock.advance(silentAddressCost(38400) - 1us);
    silent.timePassed();
    EXPECT_TRUE(silent.active());
    clock.advance(1us);
    silent.timePassed();
    EXPECT_EQ(silent.state(), ScanState::Cancelled);
    EXPECT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.settings().baud, 9600);
    const std::string outcome = toUtf8(outcomeText(silent));
    EXPECT_NE(outcome.find("已取消"), std::string::npos) << outcome;
}

TEST_F(BusScanTest, AClosedOrLostPortEndsItWithTheRateBack) {
    port.close();
    const std::optional<Text> refused = scan.start(plan({9600}, 0, 255));
    ASSERT_TRUE(refused);
    EXPECT_NE(toUtf8(*refused).find("串口未打开"), std::string::npos);
    EXPECT_EQ(scan.state(), ScanState::Idle);
    EXPECT_TRUE(port.writes().empty());

    ASSERT_FALSE(port.open());
    ASSERT_FALSE(scan.start(plan({4800}, 0, 255)));
    port.hangUp();
    clock.advance(silentAddressCost(4800));
    scan.timePassed();
    EXPECT_EQ(scan.state(), ScanState::Failed);
    EXPECT_EQ(scan.failure(), messages::kPortHungUp);
    EXPECT_FALSE(scan.deadline());
    EXPECT_EQ(port.writes().size(), 1u);
    EXPECT_EQ(port.settings().baud, 9600);
}

TEST_F(BusScanTest, NothingFoundSaysWhatWasTriedAndTheUsualCauses) {
    ASSERT_FALSE(scan.start(plan({19200, 1200}, 10, 12)));
    EXPECT_EQ(scan.progress().left, 3 * silentAddressCost(19200) + 3 * silentAddressCost(1200));
    EXPECT_EQ(scan.progress().baud, 19200);
    EXPECT_EQ(scan.progress().total, 6u);
    run({});
    const std::string outcome = toUtf8(outcomeText(scan));
    for (const char* part :
         {"19200、1200", "10–12", "未找到传感器", "电缆", "电源", "RS-485", "传感器未通电"}) {
        EXPECT_NE(outcome.find(part), std::string::npos) << part << " in " << outcome;
    }
}

}  // namespace
}  // namespace tiltcal::scan
