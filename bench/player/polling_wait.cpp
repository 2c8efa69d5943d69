// WakeCounter as a plain poll, for vemra-polling only: every wait sleeps
// 100 ns (resumed with the rest after a signal) and the caller re-checks its
// condition. Measured against the futex of vemra_wait to show what sleeping
// on the counter saves.

#include <cerrno>
#include <ctime>

#include "base/wait.hpp"

namespace vemra {

void WakeCounter::notify() noexcept { m_count.fetch_add(1, std::memory_order_seq_cst); }

void WakeCounter::sleepWhileUnchanged(std::uint32_t, std::chrono::nanoseconds) const noexcept {
    timespec left{0, 100};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

}  // namespace vemra
