// Frame pacing: the sleep to the end of each frame period.

#include "platform/pacing.hpp"

#include <cerrno>
#include <ctime>

namespace vemra {

void sleepUntil(FrameClock::time_point deadline) noexcept {
    // steady_clock is CLOCK_MONOTONIC on Linux; an absolute sleep on it is
    // not lengthened by the time spent before the call.
    static_assert(FrameClock::is_steady);
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const timespec until{static_cast<time_t>(seconds.count()), static_cast<long>((sinceEpoch - seconds).count())};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace vemra
