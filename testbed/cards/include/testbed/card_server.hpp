#pragma once
// Serves one virtual card on one vpcd reader slot until told to stop: keeps
// reconnecting while the driver is away or does not speak, and stays out
// after a "drop" fault, like a card pulled from its reader: for good, or until
// it is pushed back.

#include <atomic>
#include <chrono>

#include "testbed/card_behaviour.hpp"

namespace vemra::cards {

struct CardControl {
    std::atomic<bool> stopping{false};  // main thread sets, card thread polls
    std::atomic<int> fd{-1};            // card thread publishes its socket so a stop can shut it down
};

struct ServeOptions {
    const char* host = "127.0.0.1";
    bool trace = false;  // one standard-error line per exchange
    // The driver speaks first, when pcscd next polls the slot (about every
    // 400 ms). A connection that brings nothing for this long is left and
    // made again: it may have landed on the listener of a pcscd that was
    // going away, whose end of it vanished without a reset, and the card,
    // which only answers, would otherwise wait on it for good.
    std::chrono::milliseconds firstMessageLimit{3000};
};

void serveCard(CardBehaviour& card, CardControl& control, const ServeOptions& options) noexcept;

// Wakes a card thread blocked in connect or read.
void requestStop(CardControl& control) noexcept;

}  // namespace vemra::cards
