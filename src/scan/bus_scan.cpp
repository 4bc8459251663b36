// SPDX-License-Identifier: MIT
#include "scan/bus_scan.h"

#include <algorithm>
#include <string>

#include "messages/label_messages.h"
#include "scan/log.h"

namespace tiltcal::scan {

namespace {

using std::chrono::microseconds;

constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

bool isListedRate(int baud) {
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

}  // namespace

std::vector<int> defaultRates(int current) {
    std::vector<int> rates;
    if (isListedRate(current)) {
        rates.push_back(current);
    }
    // Then the fastest first: a silent address costs less the faster the line (48 ms at 38400,
    // 533 ms at 1200), so a sensor at any of the others is found soonest on average.
    for (auto rate = std::rbegin(kRates); rate != std::rend(kRates); ++rate) {
        if (*rate != current) {
            rates.push_back(*rate);
        }
    }
    return rates;
}

ScanPlan defaultPlan(int currentBaud) {
    ScanPlan plan;
    plan.rates = defaultRates(currentBaud);
    return plan;
}

microseconds lineTime(std::size_t bytes, int baud) {
    const long long bits = static_cast<long long>(bytes) * kBitsPerByte;
    return microseconds((bits * 1'000'000 + baud - 1) / baud);
}

microseconds replyWait(int baud) {
    // The sensor's reply takes its own line time once the frame is in. What then keeps it from
    // the console is the receiving side: a USB adapter holds what it got for up to its latency
    // period (16 ms on an FTDI chip), a 16550 hands the tail of a reply over 4 character times
    // after its last byte. The intake's hold bound covers twice both with room to spare, and it
    // is also how long the run itself waits for the rest of a split reply: a reply the console
    // would take in a run is never given up on here, and a silent address costs no more than
    // that. Longer would only slow the scan (256 addresses at six rates), shorter would miss
    // the slowest adapter.
    return lineTime(protocol::kReplySize, baud) + serial::holdBoundForBaud(baud);
}

microseconds silentAddressCost(int baud) {
    return lineTime(protocol::kPlainFrameSize, baud) + replyWait(baud);
}

microseconds planDuration(const ScanPlan& plan) {
    microseconds total{0};
    for (const int rate : plan.rates) {
        total += silentAddressCost(rate) * static_cast<long long>(plan.addressCount());
    }
    return total;
}

BusScan::BusScan(serial::SerialPort& port, const Clock& clock)
    : port_(port),
      clock_(clock),
      intake_([this](const protocol::ReplyBytes& bytes) { reply(bytes); },
              [](const protocol::ReplyBytes&) {}) {
    intake_.setModes(true, false);
}

std::optional<Text> BusScan::start(const ScanPlan& plan) {
    if (active()) {
        return Text(U"查找正在进行");
    }
    if (!port_.portOpen()) {
        return Text(U"串口未打开：请先在主窗口打开串口，再查找传感器");
    }
    if (plan.rates.empty() || plan.addressCount() == 0 || plan.firstAddress < 0 ||
        plan.lastAddress > 255) {
        return Text(U"没有可查的波特率或地址");
    }
    plan_ = plan;
    found_.clear();
    failure_.clear();
    savedSettings_ = port_.settings();
    rateIndex_ = 0;
    address_ = plan_.firstAddress;
    asked_ = 0;
    state_ = ScanState::Running;
    setRate(plan_.rates.front());
    sendCurrent();
    return std::nullopt;
}

void BusScan::setRate(int baud) {
    if (port_.settings().baud != baud) {
        serial::PortSettings settings = port_.settings();  // the line's framing stays
        settings.baud = baud;
        port_.setSettings(settings);
    }
    intake_.clear();
    intake_.setBaud(baud);
}

void BusScan::sendCurrent() {
    if (!port_.portOpen()) {
        failure_ = messages::kPortHungUp;
        finish(ScanState::Failed);
        return;
    }
    const int baud = plan_.rates[rateIndex_];
    answered_ = false;
    const protocol::CommandFrame frame = protocol::buildCommandFrame(
        static_cast<std::uint8_t>(address_), protocol::SensorCommand::ReadParameters);
    if (const serial::PortResult failure = port_.output(frame)) {
        failure_ = failure->text.empty() ? messages::kPortWriteFailed : failure->text;
        finish(ScanState::Failed);
        return;
    }
    ++asked_;
    qCDebug(lcScan) << "asked address" << address_ << "at" << baud << "baud";
    // The write only queues the frame: its wait begins once its last byte is on the line.
    waitEnds_ = clock_.monotonicNow() + lineTime(frame.size(), baud) + replyWait(baud);
}

void BusScan::bytesArrived() {
    port_.input(buffer_);
    if (!active() || buffer_.empty()) {
        return;
    }
    intake_.arrived(buffer_, clock_.monotonicNow());
    if (answered_) {
        advance();
    }
}

void BusScan::timePassed() {
    if (!active()) {
        return;
    }
    const MonotonicTime now = clock_.monotonicNow();
    intake_.timePassed(now);
    if (answered_ || now >= waitEnds_) {
        advance();
    }
}

std::optional<MonotonicTime> BusScan::deadline() const {
    if (!active()) {
        return std::nullopt;
    }
    const std::optional<MonotonicTime> intake = intake_.deadline();
    return intake ? std::min(*intake, waitEnds_) : waitEnds_;
}

void BusScan::cancel() {
    if (state_ == ScanState::Running) {
        state_ = ScanState::Cancelling;
    }
}

void BusScan::reply(const protocol::ReplyBytes& bytes) {
    const protocol::ReplyFrame frame = protocol::decodeReply(bytes);
    // Only the answer to the parameter read names a sensor; a reading streamed by a sensor at
    // this rate says nothing of its identity and is left out.
    if (frame.kind != protocol::kParameterReplyKind) {
        return;
    }
    const int baud = plan_.rates[rateIndex_];
    // A failed check leaves the address byte in doubt: the sensor asked is the one that spoke.
    const int address = frame.checkOk ? frame.address : address_;
    if (address == address_) {
        answered_ = true;
    }
    qCDebug(lcScan) << "answer from address" << address << "at" << baud << "baud,"
                    << (frame.checkOk ? "check ok" : "check failed");
    FoundSensor sensor;
    sensor.address = address;
    sensor.baud = baud;
    sensor.parameters = protocol::decodeParameterReply(bytes);
    sensor.checkOk = frame.checkOk;
    sensor.bytes = bytes;
    const auto same = std::find_if(found_.begin(), found_.end(), [&](const FoundSensor& s) {
        return s.address == address && s.baud == baud;
    });
    if (same == found_.end()) {
        found_.push_back(sensor);
    } else if (!same->checkOk && sensor.checkOk) {
        *same = sensor;  // a correct answer replaces a garbled one
    }
}

void BusScan::advance() {
    if (state_ == ScanState::Cancelling) {
        finish(ScanState::Cancelled);
        return;
    }
    if (address_ < plan_.lastAddress) {
        ++address_;
    } else if (rateIndex_ + 1 < plan_.rates.size()) {
        ++rateIndex_;
        address_ = plan_.firstAddress;
        setRate(plan_.rates[rateIndex_]);
    } else {
        finish(ScanState::Finished);
        return;
    }
    sendCurrent();
}

void BusScan::finish(ScanState how) {
    state_ = how;
    intake_.clear();
    // Back at the rate the port had, open or (after a hang-up) closed.
    if (port_.settings() != savedSettings_) {
        port_.setSettings(savedSettings_);
    }
}

microseconds BusScan::timeAfterCurrent() const {
    if (state_ != ScanState::Running) {
        return microseconds{0};
    }
    microseconds total =
        silentAddressCost(plan_.rates[rateIndex_]) * (plan_.lastAddress - address_);
    for (std::size_t i = rateIndex_ + 1; i < plan_.rates.size(); ++i) {
        total += silentAddressCost(plan_.rates[i]) * static_cast<long long>(plan_.addressCount());
    }
    return total;
}

ScanProgress BusScan::progress() const {
    ScanProgress p;
    p.rateCount = plan_.rates.size();
    p.total = plan_.addressCount() * plan_.rates.size();
    p.asked = asked_;
    if (!active()) {
        return p;
    }
    p.baud = plan_.rates[rateIndex_];
    p.address = address_;
    p.rateNumber = rateIndex_ + 1;
    const auto now = clock_.monotonicNow();
    const microseconds current =
        waitEnds_ > now ? std::chrono::ceil<microseconds>(waitEnds_ - now) : microseconds{0};
    p.left = current + timeAfterCurrent();
    return p;
}

Text verdictText(bool checkOk) {
    return checkOk ? Text(U"数据校验正确") : Text(U"数据校验错误");
}

Text sensorLine(const FoundSensor& s) {
    const protocol::ParameterBlock& p = s.parameters;
    return U"地址 " + decimalText(s.address) + U"  波特率 " + decimalText(s.baud) + U"  日期 " +
           protocol::parameterDateText(p.year, p.month, p.day) + U"  软件号 " +
           decimalText(p.softwareNumber) + U"  用户代码 " + decimalText(p.userCode) + U"  序列号 " +
           decimalText(p.serialNumber) + U"  " + verdictText(s.checkOk);
}

Text ratesText(const std::vector<int>& rates) {
    Text out;
    for (const int rate : rates) {
        if (!out.empty()) {
            out += U"、";
        }
        out += decimalText(rate);
    }
    return out;
}

Text addressesText(const ScanPlan& plan) {
    if (plan.firstAddress == plan.lastAddress) {
        return decimalText(plan.firstAddress);
    }
    return decimalText(plan.firstAddress) + U"–" + decimalText(plan.lastAddress);
}

Text outcomeText(const BusScan& scan) {
    const ScanPlan& plan = scan.plan();
    const ScanProgress progress = scan.progress();
    Text tried = U"波特率 " + ratesText(plan.rates) + U"，地址 " + addressesText(plan);
    Text head;
    switch (scan.state()) {
        case ScanState::Idle:
            return {};
        case ScanState::Running:
        case ScanState::Cancelling:
            head = U"正在查找传感器（" + tried + U"）。";
            break;
        case ScanState::Finished:
            head = U"查找完毕（" + tried + U"）。";
            break;
        case ScanState::Cancelled:
            head = U"查找已取消：已查 " + decimalText(static_cast<long long>(progress.asked)) +
                   U" / " + decimalText(static_cast<long long>(progress.total)) + U" 个地址（" +
                   tried + U"）。";
            break;
        case ScanState::Failed:
            head = U"查找中断：" + scan.failure() + U"（已查 " +
                   decimalText(static_cast<long long>(progress.asked)) + U" / " +
                   decimalText(static_cast<long long>(progress.total)) + U" 个地址）。";
            break;
    }
    const std::vector<FoundSensor>& found = scan.found();
    if (found.empty()) {
        if (scan.state() == ScanState::Running || scan.state() == ScanState::Cancelling) {
            return head;
        }
        return head +
               U"未找到传感器。常见原因：电缆未接好或接错；电源未打开；RS-485 "
               U"转换器的收发方向不对（A、B 线接反，或方向控制不对）；传感器未通电。";
    }
    Text list;
    for (const FoundSensor& s : found) {
        if (!list.empty()) {
            list += U"；";
        }
        list += U"地址 " + decimalText(s.address) + U"，" + decimalText(s.baud) + U" 波特";
        if (!s.checkOk) {
            list += U"（" + verdictText(false) + U"）";
        }
    }
    return head + U"找到 " + decimalText(static_cast<long long>(found.size())) + U" 个传感器：" +
           list + U"。";
}

std::optional<std::vector<int>> parseRates(TextView text) {
    std::vector<int> rates;
    std::size_t i = 0;
    while (i <= text.size()) {
        const std::size_t comma = std::min(text.find(U',', i), text.size());
        long long value = 0;
        std::size_t digits = 0;
        for (std::size_t k = i; k < comma; ++k) {
            if (text[k] < U'0' || text[k] > U'9' || digits > 6) {
                return std::nullopt;
            }
            value = value * 10 + (text[k] - U'0');
            ++digits;
        }
        const int rate = static_cast<int>(value);
        if (digits == 0 || !isListedRate(rate) ||
            std::find(rates.begin(), rates.end(), rate) != rates.end()) {
            return std::nullopt;
        }
        rates.push_back(rate);
        i = comma + 1;
    }
    return rates;
}

bool parseAddresses(TextView text, ScanPlan& plan) {
    auto number = [](TextView t, int& out) {
        if (t.empty() || t.size() > 3) {
            return false;
        }
        int v = 0;
        for (const char32_t c : t) {
            if (c < U'0' || c > U'9') {
                return false;
            }
            v = v * 10 + static_cast<int>(c - U'0');
        }
        out = v;
        return v <= 255;
    };
    int first = 0;
    int last = 0;
    const std::size_t dash = text.find(U'-');
    if (dash == TextView::npos) {
        if (!number(text, first)) {
            return false;
        }
        last = first;
    } else if (!number(text.substr(0, dash), first) || !number(text.substr(dash + 1), last)) {
        return false;
    }
    if (first > last) {
        return false;
    }
    plan.firstAddress = first;
    plan.lastAddress = last;
    return true;
}

}  // namespace tiltcal::scan
