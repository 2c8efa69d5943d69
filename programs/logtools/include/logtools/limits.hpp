#pragma once
// What no run of the player can produce, whatever its log claims: the log
// programs count a record beyond these as suspect, or a silence beyond them
// as a gap, instead of spending time and memory on what it claims.

#include <cstdint>

#include "protocol/music_applet.hpp"

namespace vemra::logtools {

// Frames an audio read may hand the device: no device period is a second long.
inline constexpr std::uint64_t longestAudioRead = songSampleRate;

// The longest silence between two window frames shown second by second (or
// frame by frame in a video); a longer one is a gap: a card stalled for good
// or the wall clock set forward, shown and reported as one.
inline constexpr std::uint64_t longestFilledSilenceMs = 60'000;

// How far a time stamp may lie before the latest one above it: lines are
// written in the order records complete, not in the order their time stamps
// were taken, so a few milliseconds back is normal; a second is a clock set
// back.
inline constexpr std::uint64_t longestStepBackMs = 1'000;

// How long a gap lasts in a replayed video.
inline constexpr std::uint64_t gapShownForMs = 2'000;

}  // namespace vemra::logtools
