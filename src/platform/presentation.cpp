// The picture scaled and centred in a window of any size, and the switch to
// and from fullscreen.

#include "platform/presentation.hpp"

#include <SDL.h>

namespace vemra {

void drawScaledPicture(SDL_Renderer* renderer, SDL_Texture* picture) noexcept {
    int outputWidth = windowWidth;
    int outputHeight = windowHeight;
    SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight);
    const PictureArea area = pictureArea(outputWidth, outputHeight);
    // The back buffer is undefined after every show, so the border is
    // painted on every frame, not only when the size changes.
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    const SDL_Rect destination{area.x, area.y, area.width, area.height};
    SDL_RenderCopy(renderer, picture, nullptr, &destination);
}

bool isFullscreenToggle(const SDL_Event& event) noexcept {
    if (event.type != SDL_KEYDOWN || event.key.repeat != 0) return false;
    const SDL_Keysym& key = event.key.keysym;
    const bool enter = key.sym == SDLK_RETURN || key.sym == SDLK_KP_ENTER;
    return key.sym == SDLK_F11 || (enter && (key.mod & KMOD_ALT) != 0);
}

WindowMode windowMode(SDL_Window* window) noexcept {
    return (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0 ? WindowMode::fullscreen
                                                                     : WindowMode::windowed;
}

void toggleWindowMode(SDL_Window* window) noexcept {
    const bool fullscreen = windowMode(window) == WindowMode::fullscreen;
    SDL_SetWindowFullscreen(window, fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    matchCursorToWindowMode(window);
}

void matchCursorToWindowMode(SDL_Window* window) noexcept {
    SDL_ShowCursor(windowMode(window) == WindowMode::fullscreen ? SDL_DISABLE : SDL_ENABLE);
}

}  // namespace vemra
