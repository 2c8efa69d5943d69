#pragma once
// Waiting for another thread in a test without hanging the test: a lost
// wake-up or a stop request that never arrives fails the test at a deadline,
// and the caller can then wake the thread by other means before joining it.

#include <atomic>
#include <chrono>
#include <thread>

namespace vemra::test {

// True once `done` is set; false when `limit` passed first.
inline bool becomesTrueWithin(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done.load()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

}  // namespace vemra::test
