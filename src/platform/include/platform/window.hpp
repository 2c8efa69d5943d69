#pragma once
// The window of the player: one owner for the SDL window, its renderer and
// the persistent drawing target, in the frame loop's vocabulary:
//
//   Result<Window> opened = Window::open();  // 360 x 170, titled "Vemra"
//   Window& window = opened.value();
//   window.setTargetFps(62);
//   while (!window.shouldClose()) {
//       window.beginDrawing();
//       window.drawRectangle(x, y, 10, 10, colour);
//       window.endDrawing();                 // show, then hold the pace
//   }
//   window.close();                          // the audio device lives on
//
// An object rather than free functions over hidden globals: the handles have
// one owner that releases them on every path, and the frame loop gets the
// window passed in. Close requests from outside the window (the program's
// signals) reach it through a function it asks.
//
// Every call is made from the thread that opened the window (the main thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/owned.hpp"
#include "base/result.hpp"
#include "platform/overlay_figures.hpp"
#include "platform/pacing.hpp"
#include "platform/platform_error.hpp"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Rect;

namespace vemra {

struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;

    friend bool operator==(const Colour&, const Colour&) = default;
};

inline constexpr int windowWidth = 360;
inline constexpr int windowHeight = 170;
inline constexpr std::string_view windowTitle = "Vemra";

// How the window shows the picture: a 360 x 170 window the user may resize,
// or the whole screen it is on. Either way the picture is enlarged by the
// largest whole factor that fits and centred on black.
enum class WindowMode : std::uint8_t { windowed, fullscreen };

// A screen, or a window, on the desktop: its top left corner and its size.
struct ScreenBounds {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const ScreenBounds&, const ScreenBounds&) = default;
};

// What the window opens with.
struct WindowSettings {
    WindowMode mode = WindowMode::windowed;
    // The screen to open on, numbered from 0 as the video library lists
    // them; empty: where the window system puts it. A screen that does not
    // exist gives the first screen (see Window::screenFound).
    std::optional<std::uint32_t> screen;
    // Asked by shouldClose, from the window's thread: whether the program
    // wants the window closed for a reason of its own. Safe to call often.
    bool (*closeRequested)() noexcept = nullptr;
};

class Overlay;

class Window {
public:
    // Opens the 360 x 170 window titled "Vemra", resizable by the user (not
    // below 360 x 170), as `settings` say, with a renderer that does not wait
    // for vertical sync (it would cap the pace at the screen's rate) and a
    // black drawing target. Leaves every signal's action as it is (SDL's own
    // handlers are not installed). One window at a time. Errors: NoDevice (no
    // display, and SDL_VIDEODRIVER asked for no headless driver), Unexpected
    // (no video device, window, renderer or target), OutOfMemory;
    // lastPlatformError() says why.
    static Result<Window> open(const WindowSettings& settings = {}) noexcept;

    // Moved, never assigned over: a live window's parts must go in their order.
    Window(Window&& other) noexcept;
    Window& operator=(Window&& other) = delete;
    ~Window();

    // Frames per second that endDrawing holds; 0 or less: no pacing.
    void setTargetFps(int framesPerSecond) noexcept;

    // Takes the pending window events and reports whether the window is to
    // close: its close button, the Escape key, a request from the program
    // (closeRequested), or a lost display. F11 and Alt+Enter switch between
    // the window and fullscreen, F3 shows or hides the overlay. Whenever the
    // window needs its picture again (exposed, resized, switched), the last
    // whole picture is shown at once. Cheap, and safe between beginDrawing
    // and endDrawing, so that a wait inside a frame stays responsive and its
    // window keeps a picture.
    bool shouldClose() noexcept;

    // Drawing goes into the persistent target: what was painted stays until
    // it is overpainted (SDL leaves the back buffer undefined after a show).
    void beginDrawing() noexcept;
    // Fills the rectangle; a colour with alpha below 255 blends over what is
    // there.
    void drawRectangle(int x, int y, int width, int height, Colour colour) noexcept;
    // Keeps the target as the last whole picture and shows it (scaled to the
    // window's size), takes the window events, then sleeps to the end of the
    // frame period.
    void endDrawing() noexcept;

    // Windowed when no window is open.
    WindowMode mode() const noexcept;

    // The screens as the video library lists them, and the one the window
    // opened on; false when the screen asked for does not exist.
    const std::vector<ScreenBounds>& screens() const noexcept { return m_screens; }
    std::size_t screen() const noexcept { return m_screen; }
    bool screenFound() const noexcept { return m_screenFound; }

    // The rehearsal overlay: whether it is shown (F3; hidden at first), and
    // its figures, worded by overlayText and shown from the next show on.
    // Figures given while it is hidden are dropped; the caller asks
    // overlayShown() first so that a hidden overlay costs nothing. Without
    // the memory for the text the overlay keeps its last one.
    bool overlayShown() const noexcept;
    void setOverlayFigures(const OverlayFigures& figures) noexcept;
    // Why the overlay could not be shown (no font), or empty.
    std::string_view overlayFailure() const noexcept;

    // Destroys the window (only the window: the audio device is not
    // touched). Safe to call twice. After a lost display the handles are
    // abandoned instead: nothing could take them down.
    void close() noexcept;

    // The connection to the window's X server broke while the window was
    // open (watched where the platform allows: X11 and a recent Xlib).
    bool lostDisplay() const noexcept;

    // Test-only: the drawing target's pixels (360 x 170, whatever the
    // window's size), row by row, for tests and benchmarks without a
    // display; the player never reads its picture back. Errors: Unexpected
    // (no window, a pixel outside it, or the read failed), OutOfMemory.
    Result<std::vector<Colour>> readPixels() noexcept;
    Result<Colour> readPixel(int x, int y) noexcept;

private:
    Window() noexcept;

    void toggleFullscreen() noexcept;
    void cover() noexcept;
    void uncover() noexcept;
    void matchCursor() noexcept;
    // The last whole picture, scaled to the window, with the overlay, shown.
    void show() noexcept;
    // Brings the picture to a screen-sized texture when it has changed.
    bool prepareScreenTexture(int width, int height) noexcept;

    // Reads `area` (all of it when null) of the drawing target.
    bool readTarget(const SDL_Rect* area, void* pixels, int pitch) noexcept;

    static void quitVideo(bool) noexcept;
    static void destroyWindow(SDL_Window* window) noexcept;
    static void destroyRenderer(SDL_Renderer* renderer) noexcept;
    static void destroyTexture(SDL_Texture* texture) noexcept;

    // Released in reverse: the target, the renderer, the window, the video subsystem.
    Owned<bool, quitVideo, false> m_video;
    Owned<SDL_Window*, destroyWindow> m_window;
    Owned<SDL_Renderer*, destroyRenderer> m_renderer;
    Owned<SDL_Texture*, destroyTexture> m_target;
    // The picture enlarged to the window's size, border included: the
    // software renderer then copies it without scaling or converting.
    Owned<SDL_Texture*, destroyTexture> m_screenTexture;
    int m_screenTextureWidth = 0;
    int m_screenTextureHeight = 0;
    std::uint32_t m_pixelFormat = 0;
    // The last whole picture, in m_pixelFormat: what every show shows.
    std::vector<std::uint32_t> m_picture;
    std::unique_ptr<Overlay> m_overlay;

    std::vector<ScreenBounds> m_screens;
    std::size_t m_screen = 0;
    bool m_screenFound = true;
    // Fullscreen made by the player itself, with no window manager: the
    // window covers its screen; m_windowedBounds is where it goes back to.
    bool m_covering = false;
    ScreenBounds m_windowedBounds{};
    // The window lost its picture (exposed, resized, switched) since the
    // last show.
    bool m_pictureLost = false;

    FrameClock::duration m_period{};
    FrameClock::time_point m_deadline{};
    bool m_closeRequested = false;  // button or Escape
    bool (*m_closeRequestedElsewhere)() noexcept = nullptr;
};

}  // namespace vemra
