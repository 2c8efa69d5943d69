#pragma once
// What the audience notices: the one measure by which the companion programs
// judge a picture. vemra-check warns of it before the show, vemra-watch
// raises the alarm during it, vemra-stats counts it after.

#include <cstdint>

namespace vemra::program {

// No new picture for longer than the eye forgives: the picture froze. At 62
// frames a second a late half-frame or two passes unseen; a quarter of a
// second of standstill reads as a stutter in any scroller.
inline constexpr std::uint64_t freezeMs = 250;

}  // namespace vemra::program
