#pragma once
// The show's pace and what its audience notices, by which every program
// measures a run: the player paces its window by them, vemra-check warns of
// them before the show, vemra-watch raises its alarms on them during it,
// vemra-stats and vemra-replay count and rebuild a run after it.

#include <cstdint>

namespace vemra {

// The window paints this many frames a second, two half-frames each: the pace
// the graphics cards must keep between them, and the one the log records.
inline constexpr unsigned showFramesPerSecond = 62;

// No new picture for longer than the eye forgives: the picture froze. At 62
// frames a second a late half-frame or two passes unseen; a quarter of a
// second of standstill reads as a stutter in any scroller.
inline constexpr std::uint64_t freezeMs = 250;

// Silence in the middle of the song long enough to be heard as a break, not
// as a click: what a slow music block must cost before it is called a
// dropout. Shorter gaps also come from a busy machine's scheduling at the
// start, when the song's lead is a block or two.
inline constexpr std::uint64_t dropoutMs = 100;

}  // namespace vemra
