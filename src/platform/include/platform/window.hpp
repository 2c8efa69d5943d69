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
#include <string_view>
#include <vector>

#include "base/owned.hpp"
#include "base/result.hpp"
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

class Window {
public:
    // Asked by shouldClose, from the window's thread: whether the program
    // wants the window closed for a reason of its own. Safe to call often.
    using CloseRequested = bool (*)() noexcept;

    // Opens the 360 x 170 window titled "Vemra", resizable by the user (not
    // below 360 x 170), in `mode`, with a renderer that does not wait for
    // vertical sync (it would cap the pace at the screen's rate) and a black
    // drawing target. Leaves every signal's action as it is (SDL's own
    // handlers are not installed); `closeRequested`, when given, is asked by
    // shouldClose. One window at a time. Errors: NoDevice (no display,
    // and SDL_VIDEODRIVER asked for no headless driver), Unexpected (no video
    // device, window, renderer or target); lastPlatformError() says why.
    static Result<Window> open(WindowMode mode = WindowMode::windowed,
                               CloseRequested closeRequested = nullptr) noexcept;

    // Moved, never assigned over: a live window's parts must go in their order.
    Window(Window&& other) noexcept = default;
    Window& operator=(Window&& other) = delete;
    ~Window() { close(); }

    // Frames per second that endDrawing holds; 0 or less: no pacing.
    void setTargetFps(int framesPerSecond) noexcept;

    // Takes the pending window events and reports whether the window is to
    // close: its close button, the Escape key, a request from the program
    // (closeRequested), or a lost display. F11 and Alt+Enter switch between
    // the window and fullscreen. Cheap, and safe between beginDrawing and
    // endDrawing, so that a wait inside a frame can stay responsive.
    bool shouldClose() noexcept;

    // Drawing goes into the persistent target: what was painted stays until
    // it is overpainted (SDL leaves the back buffer undefined after a show).
    void beginDrawing() noexcept;
    // Fills the rectangle; a colour with alpha below 255 blends over what is
    // there.
    void drawRectangle(int x, int y, int width, int height, Colour colour) noexcept;
    // Shows the target (scaled to the window's size), takes the window
    // events, then sleeps to the end of the frame period.
    void endDrawing() noexcept;

    // Windowed when no window is open.
    WindowMode mode() const noexcept;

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
    Window() noexcept = default;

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
    FrameClock::duration m_period{};
    FrameClock::time_point m_deadline{};
    bool m_closeRequested = false;  // button or Escape
    CloseRequested m_closeRequestedElsewhere = nullptr;
};

}  // namespace vemra
