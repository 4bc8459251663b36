// SPDX-License-Identifier: MIT
#include "faults.h"

namespace tiltcal::sim {

namespace {

// Testing `every` first keeps the modulo from dividing by zero when a fault is off. With every =
// 3, replies 3, 6 and 9 are hit.
bool due(unsigned every, unsigned n) {
    return every > 0 && n % every == 0;
}

}  // namespace

std::vector<OutChunk> FaultInjector::chunksFor(const protocol::ReplyBytes& reply) {
    const unsigned n = ++replies_;
    OutChunk first;
    first.bytes.assign(reply.begin(), reply.end());
    if (due(settings_.badCheckEvery, n)) {
        first.bytes[13] ^= 0xFF;
    }
    std::vector<OutChunk> chunks;
    // Taken after the check byte fault but before the pause, so a doubled reply repeats a wrong
    // check byte and never the pause.
    OutChunk copy = first;
    if (due(settings_.pauseEvery, n)) {
        first.pauseBefore = kPauseBeforeByte;
        first.pauseMs = settings_.pauseMs;
    }
    chunks.push_back(first);
    if (due(settings_.doubleEvery, n)) {
        chunks.push_back(copy);
    }
    if (due(settings_.strayEvery, n)) {
        chunks.push_back({{kStrayByte}, false, 0, 0});
    }
    return chunks;
}

}  // namespace tiltcal::sim
