#pragma once
// The display under the window, for window.cpp: whether there is one, and
// whether the connection to it is still there.

struct SDL_Window;

namespace vemra {

// Right after SDL's video subsystem came up: true when SDL fell back on a
// headless driver (offscreen, dummy) that SDL_VIDEODRIVER did not ask for,
// which would run the player with no visible window. SDL's error text then
// says that no display could be opened.
bool videoWithoutDisplay() noexcept;

// Watches the connection of `window` to its X server, where the platform
// allows (an X11 window, and an Xlib that lets a program outlive a broken
// connection): once it breaks, displayLost() is true and Xlib no longer ends
// the process by itself. Any other window is not watched.
void watchDisplay(SDL_Window* window) noexcept;

// The display of the watched window has gone (its X server died or the
// connection broke). The window's handles are then unusable: destroying them
// would wait for the server for ever.
bool displayLost() noexcept;

}  // namespace vemra
