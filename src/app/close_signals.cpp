// SIGINT, SIGTERM and SIGHUP as close requests, counted and timed for the
// shutdown watch, and a wake-up for whoever waits for one.

#include "app/close_signals.hpp"

#include <atomic>
#include <csignal>
#include <ctime>

namespace vemra {
namespace {

// Set, timed and counted by the handler; read by the window
// (closeSignalled), the shutdown watch and the start-up's wait for a music
// card (closeSignalled, closeSignalCount and the times). Each is stored
// before the count, and the count before the wake-up, so that a waiter that
// sees the count has changed sees the times of that signal too.
std::atomic<bool> closeRequest{false};
std::atomic<std::int64_t> requestedAt{0};
std::atomic<std::int64_t> lastSignalAt{0};
std::atomic<std::uint32_t> closeSignals{0};
WakeCounter closeWake;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "timed in a signal handler");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "counted in a signal handler");

constexpr int closeSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP};

// clock_gettime may be called from a signal handler; the steady clock's
// now() is not promised to be.
std::int64_t monotonicNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

extern "C" void requestClose(int) {
    const std::int64_t now = monotonicNanoseconds();
    if (!closeRequest.exchange(true)) requestedAt.store(now);
    lastSignalAt.store(now);
    closeSignals.fetch_add(1);
    // A futex wake: a system call, safe in a handler.
    closeWake.notify();
}

bool setAction(void (*handler)(int), int flags) noexcept {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (const int signal : closeSignalNumbers)
        if (::sigaction(signal, &action, nullptr) != 0) return false;
    return true;
}

}  // namespace

bool installCloseSignals() noexcept {
    closeRequest.store(false);
    requestedAt.store(0);
    // The signal may land on any thread, a worker inside a card exchange
    // among them: interrupted reads and writes resume. The main thread never
    // blocks for long (a frame's sleep, a 10 ms wait), so it sees the request
    // promptly all the same.
    return setAction(requestClose, SA_RESTART);
}

void restoreDefaultSignalActions() noexcept { setAction(SIG_DFL, 0); }

bool closeSignalled() noexcept { return closeRequest.load(); }

std::uint32_t closeSignalCount() noexcept { return closeSignals.load(); }

std::chrono::nanoseconds closeRequestedAt() noexcept { return std::chrono::nanoseconds{requestedAt.load()}; }

std::chrono::nanoseconds lastCloseSignalAt() noexcept { return std::chrono::nanoseconds{lastSignalAt.load()}; }

WakeCounter& closeSignalWake() noexcept { return closeWake; }

}  // namespace vemra
