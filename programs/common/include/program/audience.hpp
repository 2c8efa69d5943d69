#pragma once
// What the audience notices: the measures by which the companion programs
// judge a picture and the sound. vemra-check warns of them before the show;
// vemra-watch raises the alarm on a frozen picture during it, vemra-stats
// counts it after.

#include <cstdint>

namespace vemra::program {

// No new picture for longer than the eye forgives: the picture froze. At 62
// frames a second a late half-frame or two passes unseen; a quarter of a
// second of standstill reads as a stutter in any scroller.
inline constexpr std::uint64_t freezeMs = 250;

// Silence in the middle of the song long enough to be heard as a break, not
// as a click: what a slow music block must cost before it is called a
// dropout. Shorter gaps also come from a busy machine's scheduling at the
// start, when the song's lead is a block or two.
inline constexpr std::uint64_t dropoutMs = 100;

}  // namespace vemra::program
