#pragma once
// The frame loop: hands the graphics workers their half-frames in a fixed
// rotation, waits for each half-frame in picture order and paints it as 10 x
// 10 pixel cells, until the window is to close.

#include <span>

#include "main/graphics.hpp"
#include "platform/audio.hpp"
#include "platform/window.hpp"

namespace vemra {

inline constexpr int cellSize = 10;
inline constexpr int cellsPerRow = 36;
inline constexpr int rowsPerHalf = 7;

// A cell byte holds red in bits 7-5, green in 4-2 and blue in 1-0, each kept
// at the top of its channel: FF is (224, 224, 192), not white.
constexpr Colour cellColour(std::uint8_t cell) noexcept {
    return {static_cast<std::uint8_t>(cell & 0xE0), static_cast<std::uint8_t>((cell & 0x1C) << 3),
            static_cast<std::uint8_t>((cell & 0x03) << 6), 0xFF};
}

// Releases the workers with their first assignments and runs the loop until
// the window is to close. Playback starts once, with the first painted (or
// skipped) half-frame, or before the first frame without graphics cards;
// `audio` is null without a music card.
void runFrameLoop(Window& window, std::span<GfxJob> jobs, AudioDevice* audio) noexcept;

}  // namespace vemra
