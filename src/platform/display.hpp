#pragma once
// The display under the window, for window.cpp: whether there is one, and
// whether the connection to it is still there.

#include <cstdint>

struct SDL_Renderer;
struct SDL_Window;

namespace vemra {

// Right after SDL's video subsystem came up: true when SDL fell back on a
// headless driver (offscreen, dummy) that SDL_VIDEODRIVER did not ask for,
// which would run the player with no visible window. SDL's error text then
// says that no display could be opened.
bool videoWithoutDisplay() noexcept;

// SDL_CreateRenderer(window, -1, flags), except under GLX with no GPU behind
// it (Mesa's software rasterisers), where SDL's own software renderer draws
// the window instead, through shared memory; an SDL_RENDER_DRIVER the user set
// is kept as it is. Mesa's X11 software path asks the server for the window's
// size at every present and, when the server has just died, goes on with
// whatever the unanswered query left behind: one present could then take
// seconds and gigabytes before the lost display was noticed.
SDL_Renderer* createRenderer(SDL_Window* window, std::uint32_t flags) noexcept;

// Watches the connection of `window` to its X server, where the platform
// allows (an X11 window, and an Xlib that lets a program outlive a broken
// connection): once it breaks, displayLost() is true and Xlib no longer ends
// the process by itself. Any other window is not watched.
void watchDisplay(SDL_Window* window) noexcept;

// Whether a window manager runs on the display of `window`: on X11, one that
// announces itself on the root window (_NET_SUPPORTING_WM_CHECK naming a
// window that names itself back, so that a manager that has gone is not
// taken for one that runs). Other window systems always have one.
bool windowManagerRunning(SDL_Window* window) noexcept;

// The display of the watched window has gone (its X server died or the
// connection broke). The window's handles are then unusable: destroying them
// would wait for the server for ever.
bool displayLost() noexcept;

}  // namespace vemra
