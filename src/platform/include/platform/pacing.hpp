#pragma once
// Frame pacing: each frame ends at an absolute deadline one period after the
// previous one, so rounding never accumulates into drift; a frame that ends
// late starts the next period from now, so the loop never bursts to catch up.

#include <chrono>

namespace vemra {

using FrameClock = std::chrono::steady_clock;

// The period of `framesPerSecond` frames a second, rounded to nanoseconds.
constexpr FrameClock::duration framePeriod(int framesPerSecond) noexcept {
    return std::chrono::duration_cast<FrameClock::duration>(std::chrono::nanoseconds{1'000'000'000} /
                                                            framesPerSecond);
}

// When the frame that began its period at `previousDeadline` is to end, given
// that its work is done at `now`.
constexpr FrameClock::time_point nextFrameDeadline(FrameClock::time_point previousDeadline,
                                                   FrameClock::time_point now,
                                                   FrameClock::duration period) noexcept {
    const FrameClock::time_point onTime = previousDeadline + period;
    return onTime > now ? onTime : now;
}

// Sleeps until `deadline`, resuming after signals: a SIGTERM close request
// must not cut a frame short.
void sleepUntil(FrameClock::time_point deadline) noexcept;

}  // namespace vemra
