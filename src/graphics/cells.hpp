#pragma once
// The picture's cells: their geometry in the window and the colour a cell
// byte stands for. Shared by the frame loop and the log replay, which must
// paint the same picture.

#include <cstddef>
#include <cstdint>

#include "platform/window.hpp"

namespace vemra {

inline constexpr int cellSize = 10;
inline constexpr int cellsPerRow = 36;
inline constexpr int rowsPerHalf = 7;
inline constexpr std::size_t graphicsCellCount = 252;  // one half-frame: 7 rows of 36 cells

// A cell byte holds red in bits 7-5, green in 4-2 and blue in 1-0, each kept
// at the top of its channel: FF is (224, 224, 192), not white.
constexpr Colour cellColour(std::uint8_t cell) noexcept {
    return {static_cast<std::uint8_t>(cell & 0xE0), static_cast<std::uint8_t>((cell & 0x1C) << 3),
            static_cast<std::uint8_t>((cell & 0x03) << 6), 0xFF};
}

}  // namespace vemra
