#pragma once
// The picture the graphics cards' blocks make: 14 rows of 36 cells, each
// cell byte a colour, painted as 10 x 10 pixel squares from the top left of a
// 360 x 170 frame; the 30 rows below the cells stay black.

#include <cstdint>

#include "protocol/graphics_applet.hpp"

namespace vemra {

inline constexpr int cellSize = 10;
inline constexpr int pictureWidth = cellsPerRow * cellSize;  // 360
inline constexpr int pictureHeight = 170;
static_assert(2 * rowsPerHalf * cellSize <= pictureHeight);

struct CellRgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// A cell byte holds red in bits 7-5, green in 4-2 and blue in 1-0, each kept
// at the top of its channel: FF is (224, 224, 192), not white.
constexpr CellRgb cellRgb(std::uint8_t cell) noexcept {
    return {static_cast<std::uint8_t>(cell & 0xE0), static_cast<std::uint8_t>((cell & 0x1C) << 3),
            static_cast<std::uint8_t>((cell & 0x03) << 6)};
}

}  // namespace vemra
