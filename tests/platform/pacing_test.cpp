// Frame pacing: the period, and deadlines after on-time and late frames.

#include "platform/pacing.hpp"

#include <gtest/gtest.h>

namespace vemra {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(FramePacing, PeriodOfSixtyTwoFrames) {
    EXPECT_EQ(framePeriod(62), std::chrono::nanoseconds{16'129'032});
}

TEST(FramePacing, DeadlineAfterOnTimeAndLateFrames) {
    const auto period = framePeriod(62);
    const FrameClock::time_point start{milliseconds{1000}};
    struct Case {
        const char* what;
        FrameClock::duration workDone;  // since the previous deadline
        FrameClock::duration expected;  // next deadline, since the previous one
    };
    for (const Case& c : {Case{"early: waits for the whole period", microseconds{100}, period},
                          Case{"just in time", period - microseconds{1}, period},
                          Case{"exactly at the deadline", period, period},
                          Case{"late: restarts from now, no burst", period + milliseconds{5}, period + milliseconds{5}},
                          Case{"several periods late: still no burst", 4 * period, 4 * period}})
        EXPECT_EQ(nextFrameDeadline(start, start + c.workDone, period), start + c.expected) << c.what;
}

// Deadlines are absolute: work that varies within the period leaves the
// thousandth frame exactly a thousand periods on, whatever rounding a
// relative sleep would have added frame by frame.
TEST(FramePacing, OnTimeFramesDoNotDrift) {
    const auto period = framePeriod(62);
    FrameClock::time_point deadline{};
    for (int frame = 0; frame < 1000; ++frame)
        deadline = nextFrameDeadline(deadline, deadline + microseconds{frame % 7 * 1000}, period);
    EXPECT_EQ(deadline, FrameClock::time_point{} + 1000 * period);
}

// After one late frame the schedule moves by the lateness and keeps the pace
// from there: it does not shorten later frames to catch up.
TEST(FramePacing, LateFrameShiftsLaterDeadlines) {
    const auto period = framePeriod(62);
    FrameClock::time_point deadline{};
    deadline = nextFrameDeadline(deadline, deadline + 3 * period, period);
    EXPECT_EQ(deadline, FrameClock::time_point{} + 3 * period);
    for (int frame = 0; frame < 5; ++frame) {
        const auto previous = deadline;
        deadline = nextFrameDeadline(deadline, deadline + microseconds{10}, period);
        EXPECT_EQ(deadline - previous, period);
    }
}

}  // namespace
}  // namespace vemra
