#pragma once
// Which card paints which half-frame. Half-frame h is half h mod 2 of frame
// h div 2; with N cards, card i serves half-frames i, i + N, i + 2N, ...

#include <cstdint>

#include "protocol/graphics_applet.hpp"

namespace vemra {

// The first assignment of card `index`.
constexpr HalfFrame firstAssignment(std::uint8_t index) noexcept {
    return {static_cast<std::uint16_t>(index / 2), static_cast<std::uint16_t>(index % 2)};
}

// The half-frame `cardCount` half-frames after `current`.
constexpr HalfFrame nextAssignment(HalfFrame current, std::uint16_t cardCount) noexcept {
    const unsigned step = current.half + cardCount;
    return {static_cast<std::uint16_t>(current.frame + step / 2), static_cast<std::uint16_t>(step % 2)};
}

// The half-frame after `current` in picture order.
constexpr HalfFrame following(HalfFrame current) noexcept { return nextAssignment(current, 1); }

}  // namespace vemra
