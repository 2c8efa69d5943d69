#pragma once
// How the 360 x 170 picture reaches a window of any size, and the switch
// between the window and desktop fullscreen. Used by Window; kept apart from
// it so that the window's life cycle and the way its picture is shown can
// change independently.
//
// The picture is enlarged by the largest whole factor that fits, pixel for
// pixel (nearest neighbour), and centred on black: a whole factor keeps every
// cell a square of equal size with sharp edges, as a fraction or a smoothing
// filter would not. At 360 x 170 the picture is shown unchanged.

#include <algorithm>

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

// Fills the renderer's output with black and copies `picture` (a 360 x 170
// texture) into its area. The renderer must be drawing to the window.
void drawScaledPicture(SDL_Renderer* renderer, SDL_Texture* picture) noexcept;

// F11, or Enter with Alt held; a held key's repeats do not toggle again, or
// the window would flicker between the two for as long as it is held.
bool isFullscreenToggle(const SDL_Event& event) noexcept;

WindowMode windowMode(SDL_Window* window) noexcept;

// From the window to desktop fullscreen on the screen the window is on (the
// screen keeps its mode: no mode switch, no other window moved), or back.
// Quietly stays as it was when the window system refuses: the show goes on.
void toggleWindowMode(SDL_Window* window) noexcept;

// The mouse cursor is hidden in fullscreen and shown in the window. Called
// after every change of size, since a window manager may take the window in
// or out of fullscreen by itself.
void matchCursorToWindowMode(SDL_Window* window) noexcept;

}  // namespace vemra
