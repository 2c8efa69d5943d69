#pragma once
// How the 360 x 170 picture reaches a window of any size, and on which
// screen. Used by Window; kept apart from it so that the window's life cycle
// and the way its picture is shown can change independently.
//
// The picture is enlarged by the largest whole factor that fits, pixel for
// pixel (nearest neighbour), and centred on black: a whole factor keeps every
// cell a square of equal size with sharp edges, as a fraction or a smoothing
// filter would not. At 360 x 170 the picture is shown unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/window.hpp"

union SDL_Event;

namespace vemra {

// Where the picture goes in the output: its top left corner and its scaled size.
struct PictureArea {
    int x = 0;
    int y = 0;
    int width = windowWidth;
    int height = windowHeight;

    friend bool operator==(const PictureArea&, const PictureArea&) = default;
};

// The area for an output of `outputWidth` x `outputHeight` pixels. The factor
// is at least 1: an output smaller than the picture crops it evenly on every
// side rather than shrinking it into blurred or missing rows of cells.
constexpr PictureArea pictureArea(int outputWidth, int outputHeight) noexcept {
    const int factor = std::max(1, std::min(outputWidth / windowWidth, outputHeight / windowHeight));
    const int width = windowWidth * factor;
    const int height = windowHeight * factor;
    return {(outputWidth - width) / 2, (outputHeight - height) / 2, width, height};
}

// The part of `area` inside an output of `outputWidth` x `outputHeight`
// pixels: all of it, unless the output is smaller than the picture.
constexpr ScreenBounds visiblePart(PictureArea area, int outputWidth, int outputHeight) noexcept {
    const int left = std::max(area.x, 0);
    const int top = std::max(area.y, 0);
    const int right = std::min(area.x + area.width, outputWidth);
    const int bottom = std::min(area.y + area.height, outputHeight);
    return {left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

// Writes the 360 x 170 `picture` (32-bit pixels, row by row), enlarged into
// `area`, to the `visible` part of the output (visiblePart(area, ...)), whose
// top left pixel is at `output`, `pitch` bytes a row. One source row is
// widened once and copied down for the other rows of its factor: the whole
// cost is about one write per output pixel, which is what keeps a 5x
// fullscreen cheap where the renderer has no GPU.
void scalePicture(std::span<const std::uint32_t> picture, PictureArea area, ScreenBounds visible,
                  std::uint8_t* output, int pitch) noexcept;

// F11, or Enter with Alt held; a held key's repeats do not toggle again, or
// the window would flicker between the two for as long as it is held.
bool isFullscreenToggle(const SDL_Event& event) noexcept;

// F3, the rehearsal overlay's key; repeats do not toggle again either.
bool isOverlayToggle(const SDL_Event& event) noexcept;

// The screen the window opens on: screen `wanted` (numbered from 0 in the
// order of `screens`) when there is one, otherwise the first, with `found`
// false. With `wanted` empty, the first screen, found.
struct ScreenChoice {
    std::size_t index = 0;
    bool found = true;
    // The 360 x 170 window centred on that screen.
    ScreenBounds window{};
};
ScreenChoice chooseScreen(std::span<const ScreenBounds> screens, std::optional<std::uint32_t> wanted) noexcept;

}  // namespace vemra
