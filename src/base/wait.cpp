// The futex behind WakeCounter: waits that sleep until a flag may have changed.

#include "base/wait.hpp"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vemra {
namespace {

// std::atomic::wait has no time-out, so the futex is called directly. The
// counter is a plain 32-bit word in std::atomic, as the futex needs.
long futex(const std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           const timespec* timeout) noexcept {
    return ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), operation, value, timeout,
                     nullptr, 0);
}

}  // namespace

void WakeCounter::notify() noexcept {
    m_count.fetch_add(1, std::memory_order_seq_cst);
    futex(&m_count, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void WakeCounter::sleepWhileUnchanged(std::uint32_t seen, std::chrono::nanoseconds timeout) const noexcept {
    if (timeout <= std::chrono::nanoseconds::zero()) {
        futex(&m_count, FUTEX_WAIT_PRIVATE, seen, nullptr);
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec relative{static_cast<time_t>(seconds.count()),
                            static_cast<long>((timeout - seconds).count())};
    futex(&m_count, FUTEX_WAIT_PRIVATE, seen, &relative);
}

}  // namespace vemra
