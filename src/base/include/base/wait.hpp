#pragma once
// Waiting for shared flags without burning the CPU. Every writer of a watched
// flag stores the flag, then calls notify(); a waiter reads the counter before
// it checks its condition and sleeps only while the counter is unchanged, so
// a change between the check and the sleep is never missed.
//
//   job.ready.store(1);  job.wake.notify();                   // writer
//   waitUntil(job.wake, [&] { return job.ready.load() == 1; }); // waiter
//
// notify() and sleepWhileUnchanged() are defined by the library a program
// links: vemra_wait (a futex) for the player and the tests; the benchmarks
// link a 100 ns polling one into a second player to measure what the futex
// saves.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vemra {

class WakeCounter {
public:
    // Bumps the counter and wakes every thread sleeping on it.
    void notify() noexcept;

    std::uint32_t value() const noexcept { return m_count.load(std::memory_order_seq_cst); }

    // Sleeps while the counter still equals `seen`: until notify(), a signal,
    // a spurious wake-up, or `timeout` (zero or less: no limit) has passed.
    void sleepWhileUnchanged(std::uint32_t seen, std::chrono::nanoseconds timeout) const noexcept;

private:
    std::atomic<std::uint32_t> m_count{0};
};

// Returns once `done()` is true; `done` is re-checked after every wake-up.
template <typename Condition>
void waitUntil(const WakeCounter& wake, Condition done) {
    for (;;) {
        const std::uint32_t seen = wake.value();
        if (done()) return;
        wake.sleepWhileUnchanged(seen, std::chrono::nanoseconds::zero());
    }
}

// As waitUntil, but gives up after about `timeout`; returns done().
template <typename Condition>
bool waitUntilFor(const WakeCounter& wake, Condition done, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::uint32_t seen = wake.value();
        if (done()) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return false;
        wake.sleepWhileUnchanged(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
}

}  // namespace vemra
