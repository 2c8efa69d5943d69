// The picture enlarged into an output of any size, the keys that change how
// it is shown, and the screen it is shown on.

#include "platform/presentation.hpp"

#include <SDL.h>

#include <cstring>

namespace vemra {

void scalePicture(std::span<const std::uint32_t> picture, PictureArea area, ScreenBounds visible,
                  std::uint8_t* output, int pitch) noexcept {
    const int factor = area.width / windowWidth;
    if (factor < 1 || picture.size() < static_cast<std::size_t>(windowWidth) * windowHeight) return;
    const auto rowBytes = static_cast<std::size_t>(visible.width) * sizeof(std::uint32_t);
    int widenedFrom = -1;  // the source row the last widened output row came from
    std::uint8_t* widened = nullptr;
    for (int y = 0; y < visible.height; ++y) {
        std::uint8_t* const line = output + static_cast<std::ptrdiff_t>(y) * pitch;
        const int sourceRow = (visible.y + y - area.y) / factor;
        if (sourceRow == widenedFrom) {
            std::memcpy(line, widened, rowBytes);
            continue;
        }
        const std::uint32_t* const source = picture.data() + static_cast<std::size_t>(sourceRow) * windowWidth;
        auto* const pixels = reinterpret_cast<std::uint32_t*>(line);
        int x = 0;
        // The first source pixel may be cut by the left edge of the output.
        int sourceColumn = (visible.x - area.x) / factor;
        int left = factor - (visible.x - area.x) % factor;
        while (x < visible.width) {
            const std::uint32_t pixel = source[sourceColumn++];
            for (const int end = std::min(x + left, visible.width); x < end; ++x) pixels[x] = pixel;
            left = factor;
        }
        widenedFrom = sourceRow;
        widened = line;
    }
}

namespace {

bool freshKeyDown(const SDL_Event& event) noexcept { return event.type == SDL_KEYDOWN && event.key.repeat == 0; }

}  // namespace

bool isFullscreenToggle(const SDL_Event& event) noexcept {
    if (!freshKeyDown(event)) return false;
    const SDL_Keysym& key = event.key.keysym;
    const bool enter = key.sym == SDLK_RETURN || key.sym == SDLK_KP_ENTER;
    return key.sym == SDLK_F11 || (enter && (key.mod & KMOD_ALT) != 0);
}

bool isOverlayToggle(const SDL_Event& event) noexcept {
    return freshKeyDown(event) && event.key.keysym.sym == SDLK_F3;
}

ScreenChoice chooseScreen(std::span<const ScreenBounds> screens, std::optional<std::uint32_t> wanted) noexcept {
    ScreenChoice choice;
    if (wanted) {
        choice.found = *wanted < screens.size();
        if (choice.found) choice.index = *wanted;
    }
    if (screens.empty()) return choice;
    const ScreenBounds& screen = screens[choice.index];
    choice.window = {screen.x + (screen.width - windowWidth) / 2, screen.y + (screen.height - windowHeight) / 2,
                     windowWidth, windowHeight};
    return choice;
}

}  // namespace vemra
