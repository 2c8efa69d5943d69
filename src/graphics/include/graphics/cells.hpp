#pragma once
// The picture's cells as the window paints them: the colour a cell byte
// stands for, in the window's own colour type.

#include <cstdint>

#include "platform/window.hpp"
#include "protocol/picture.hpp"

namespace vemra {

static_assert(pictureWidth == windowWidth && pictureHeight == windowHeight,
              "the picture fills the window");

constexpr Colour cellColour(std::uint8_t cell) noexcept {
    const CellRgb rgb = cellRgb(cell);
    return {rgb.r, rgb.g, rgb.b, 0xFF};
}

}  // namespace vemra
