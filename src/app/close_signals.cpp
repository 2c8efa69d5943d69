// SIGINT, SIGTERM and SIGHUP as close requests, counted for the shutdown watch.

#include "app/close_signals.hpp"

#include <atomic>
#include <csignal>

namespace vemra {
namespace {

// Set and counted by the handler; read by the window (closeSignalled) and
// the shutdown watch (closeSignalCount).
std::atomic<bool> closeRequest{false};
std::atomic<std::uint32_t> closeSignals{0};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "counted in a signal handler");

extern "C" void requestClose(int) {
    closeRequest.store(true, std::memory_order_relaxed);
    closeSignals.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool installCloseSignals() noexcept {
    closeRequest.store(false, std::memory_order_relaxed);
    struct sigaction action{};
    action.sa_handler = requestClose;
    sigemptyset(&action.sa_mask);
    // The signal may land on any thread, a worker inside a card exchange
    // among them: interrupted reads and writes resume. The main thread never
    // blocks for long (a frame's sleep, a 10 ms wait), so it sees the request
    // promptly all the same.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
           sigaction(SIGHUP, &action, nullptr) == 0;
}

bool closeSignalled() noexcept { return closeRequest.load(std::memory_order_relaxed); }

std::uint32_t closeSignalCount() noexcept { return closeSignals.load(std::memory_order_relaxed); }

}  // namespace vemra
