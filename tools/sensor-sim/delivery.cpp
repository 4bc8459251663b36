// SPDX-License-Identifier: MIT
#include "delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <random>

namespace tiltcal::sim {

namespace {

// Smallest k with k * d >= num (d > 0), for either sign of num.
std::int64_t ceilDiv(std::int64_t num, std::int64_t d) {
    return num >= 0 ? (num + d - 1) / d : -((-num) / d);
}

}  // namespace

bool parseDeliveryModel(const std::string& text, DeliverySettings& s) {
    if (text == "paced") {
        s.model = DeliveryModel::Paced;
    } else if (text == "whole") {
        s.model = DeliveryModel::Whole;
    } else if (text == "16550") {
        s.model = DeliveryModel::Uart16550;
    } else if (text == "stream") {
        s.model = DeliveryModel::Stream;
    } else if (text.rfind("usb:", 0) == 0) {
        const std::string ms = text.substr(4);
        if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        errno = 0;
        const long v = std::strtol(ms.c_str(), nullptr, 10);
        if (errno != 0 || v < 1 || v > 60000) {
            return false;
        }
        s.model = DeliveryModel::Usb;
        s.usbLatency = std::chrono::milliseconds(v);
    } else {
        return false;
    }
    return true;
}

std::string deliveryModelName(const DeliverySettings& s) {
    switch (s.model) {
        case DeliveryModel::Paced:
            return "paced";
        case DeliveryModel::Whole:
            return "whole";
        case DeliveryModel::Uart16550:
            return "16550";
        case DeliveryModel::Usb:
            return "usb:" + std::to_string(s.usbLatency.count());
        case DeliveryModel::Stream:
            return "stream";
    }
    return "?";
}

Nanos usbTimerPhase(const DeliverySettings& s) {
    // The adapter's timer runs on its own clock: where its ticks fall against the line is
    // chance. std::mt19937_64's output is fixed by the standard, so a seed means the same
    // phase everywhere.
    std::mt19937_64 random(s.seed);
    const auto period = static_cast<std::uint64_t>(
        Nanos(std::max(s.usbLatency, std::chrono::milliseconds(1))).count());
    return Nanos(static_cast<std::int64_t>(random() % period));
}

Delivery::Delivery(const DeliverySettings& settings, long baud, Nanos start)
    : settings_(settings),
      byte_(baud > 0 ? Nanos(10'000'000'000LL / baud) : Nanos(0)),
      usbTick0_(start + usbTimerPhase(settings)),
      lineFree_(Nanos(std::numeric_limits<std::int64_t>::min() / 2)) {
    if (settings_.usbLatency < std::chrono::milliseconds(1)) {
        settings_.usbLatency = std::chrono::milliseconds(1);
    }
}

void Delivery::enqueue(const std::vector<OutChunk>& chunks, unsigned reply, Nanos now) {
    std::size_t last = chunks.size();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!chunks[i].bytes.empty()) {
            last = i;
        }
    }
    if (last == chunks.size()) {
        return;
    }
    Nanos t = std::max(now, lineFree_);
    for (std::size_t i = 0; i <= last; ++i) {
        const OutChunk& c = chunks[i];
        if (c.bytes.empty()) {
            continue;
        }
        for (std::size_t b = 0; b < c.bytes.size(); ++b) {
            t += byte_;
            if (c.pauseBefore > 0 && b == c.pauseBefore) {
                t += std::chrono::milliseconds(c.pauseMs);
            }
            queue_.push_back({c.bytes[b], t, b == 0, b + 1 == c.bytes.size()});
        }
        chunks_.push_back({c.bytes, c.isReply, reply, i == last});
    }
    lateness_.push_back({reply, Nanos(0)});
    lineFree_ = t;
}

std::size_t Delivery::backlog(Nanos now) const {
    std::size_t n = 0;
    for (auto b = queue_.rbegin(); b != queue_.rend() && b->at > now; ++b) {
        ++n;
    }
    return n;
}

Nanos Delivery::backlogBelow(std::size_t n) const {
    // Arrival times never go down along the queue: the n-th byte from the end arriving leaves
    // fewer than n to come.
    return queue_.size() < n || n == 0 ? Nanos::min() : queue_[queue_.size() - n].at;
}

std::size_t Delivery::wholeCount() const {
    std::size_t n = 0;
    while (n < queue_.size() && !queue_[n].last) {
        ++n;
    }
    return std::min(n + 1, queue_.size());
}

// The FIFO holds what arrived since the last hand-over, which is the front of the queue: the
// first hand-over is at the 8th byte, or 4 character times after a byte that no other byte
// followed within that time.
PlannedWrite Delivery::plan16550() const {
    const Nanos timeout = k16550TimeoutChars * byte_;
    std::size_t held = 0;
    Nanos lastIn{0};
    for (const Byte& b : queue_) {
        if (held > 0 && b.at > lastIn + timeout) {
            break;
        }
        ++held;
        lastIn = b.at;
        if (held == k16550Trigger) {
            return {lastIn, held};
        }
    }
    // No byte put on the line later can arrive before this: it arrives a byte time after now.
    return {lastIn + timeout, held};
}

// Ticks of the latency timer lie whole periods apart; at the first tick at or after the front
// byte's arrival, everything that has arrived is handed over, unless a full packet gathered
// before it.
PlannedWrite Delivery::planUsb() const {
    const std::int64_t period = Nanos(settings_.usbLatency).count();
    const std::int64_t k = ceilDiv((queue_.front().at - usbTick0_).count(), period);
    const Nanos tick = usbTick0_ + Nanos(k * period);
    std::size_t arrived = 0;
    while (arrived < queue_.size() && queue_[arrived].at <= tick) {
        ++arrived;
    }
    if (arrived >= kUsbPacketBytes) {
        return {queue_[kUsbPacketBytes - 1].at, kUsbPacketBytes};
    }
    return {tick, arrived};
}

PlannedWrite Delivery::plan() const {
    PlannedWrite p;
    if (queue_.empty()) {
        return p;
    }
    switch (settings_.model) {
        case DeliveryModel::Paced:
        case DeliveryModel::Stream:
            p = {queue_.front().at, 1};
            break;
        case DeliveryModel::Whole: {
            const std::size_t n = wholeCount();
            p = {queue_[n - 1].at, n};
            break;
        }
        case DeliveryModel::Uart16550:
            p = plan16550();
            break;
        case DeliveryModel::Usb:
            p = planUsb();
            break;
    }
    finish(p);
    return p;
}

void Delivery::finish(PlannedWrite& p) const {
    p.midChunk = !queue_.front().first;
    p.opensChunk = false;
    for (std::size_t i = 0; i < p.count; ++i) {
        p.opensChunk = p.opensChunk || queue_[i].first;
    }
}

void Delivery::shift(Nanos by) {
    for (Byte& b : queue_) {
        b.at += by;
    }
    lineFree_ += by;
}

std::optional<PlannedWrite> Delivery::due(Nanos now) {
    if (queue_.empty()) {
        return std::nullopt;
    }
    PlannedWrite p = plan();
    if (p.at > now) {
        return std::nullopt;
    }
    if (now - p.at > kMaxLag) {
        const Nanos by = now - p.at - kMaxLag;
        shift(by);
        lastShift_ += by;
        p = plan();
        if (p.at > now) {
            return std::nullopt;
        }
    }
    last_ = p;
    return p;
}

std::vector<std::uint8_t> Delivery::front(std::size_t n) const {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n && i < queue_.size(); ++i) {
        out.push_back(queue_[i].value);
    }
    return out;
}

void Delivery::popFront(bool sent, Nanos lateness, std::vector<SentChunk>* out) {
    const Byte b = queue_.front();
    queue_.pop_front();
    Lateness& late = lateness_.front();
    if (sent) {
        late.worst = std::max(late.worst, lateness);
    }
    if (!b.last) {
        return;
    }
    Chunk c = std::move(chunks_.front());
    chunks_.pop_front();
    if (sent && out != nullptr) {
        out->push_back({std::move(c.bytes), c.isReply, c.reply, c.endsReply,
                        c.endsReply ? late.worst : Nanos(0)});
    }
    if (c.endsReply) {
        lateness_.pop_front();
    }
}

std::vector<SentChunk> Delivery::written(std::size_t n, Nanos t) {
    std::vector<SentChunk> out;
    const Nanos lateness = std::max(Nanos(0), t - last_.at + lastShift_);
    for (std::size_t i = 0; i < n && !queue_.empty(); ++i) {
        popFront(true, lateness, &out);
    }
    lastShift_ = Nanos(0);
    return out;
}

void Delivery::dropRestOfChunk() {
    while (!queue_.empty() && !queue_.front().first) {
        popFront(false, Nanos(0), nullptr);
    }
}

}  // namespace tiltcal::sim
