// The window over SDL: one owner for the window, its renderer, the drawing
// target and the last whole picture; fullscreen with or without a window
// manager.

#include "platform/window.hpp"

#include <SDL.h>

#include <new>

#include "base/stderr.hpp"
#include "display.hpp"
#include "overlay.hpp"
#include "platform/presentation.hpp"

namespace vemra {
namespace {

// The texture format the target is made in and read back in: bytes R, G, B, A
// in memory order.
constexpr Uint32 targetFormat = SDL_PIXELFORMAT_RGBA32;

// The format the picture is kept and enlarged in: the window's own, so that
// the software renderer copies it to the window as it is; any other 32-bit
// format works too, only slower.
Uint32 pictureFormat(SDL_Window* window) noexcept {
    const Uint32 format = SDL_GetWindowPixelFormat(window);
    const bool fourBytes = format != SDL_PIXELFORMAT_UNKNOWN && !SDL_ISPIXELFORMAT_FOURCC(format) &&
                           SDL_BYTESPERPIXEL(format) == 4;
    return fourBytes ? format : static_cast<Uint32>(SDL_PIXELFORMAT_ARGB8888);
}

std::uint32_t blackIn(Uint32 format) noexcept {
    SDL_PixelFormat* const described = SDL_AllocFormat(format);
    if (described == nullptr) return 0;
    const Uint32 black = SDL_MapRGBA(described, 0, 0, 0, 255);
    SDL_FreeFormat(described);
    return black;
}

// Where the overlay's text goes in an output of `width` x `height` showing
// the picture in `area`: in fullscreen the black border below the picture
// (at most as tall as the picture's unpainted strip), when it is at least as
// tall as the strip at 1x; otherwise that strip, the 30 rows below the cells.
ScreenBounds overlayBand(PictureArea area, int width, int height, WindowMode mode) noexcept {
    constexpr int strip = 30;
    const int stripHeight = strip * (area.width / windowWidth);
    const int below = area.y + area.height;
    const int left = std::max(area.x, 0);
    const int bandWidth = std::min(area.width, width);
    if (mode == WindowMode::fullscreen && height - below >= strip)
        return {left, below, bandWidth, std::min(height - below, stripHeight)};
    return {left, below - stripHeight, bandWidth, stripHeight};
}

}  // namespace

void Window::quitVideo(bool) noexcept { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
void Window::destroyWindow(SDL_Window* window) noexcept { SDL_DestroyWindow(window); }
void Window::destroyRenderer(SDL_Renderer* renderer) noexcept { SDL_DestroyRenderer(renderer); }
void Window::destroyTexture(SDL_Texture* texture) noexcept { SDL_DestroyTexture(texture); }

Window::Window() noexcept = default;
Window::Window(Window&& other) noexcept = default;
Window::~Window() { close(); }

Result<Window> Window::open(const WindowSettings& settings) noexcept {
    // SDL's own handlers would queue a quit for SIGINT and SIGTERM; what a
    // signal means is the program's to say (closeRequested).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return Error::Unexpected;

    // From here on the owners undo whatever was made, on every way out.
    Window window;
    window.m_video.reset(true);
    if (videoWithoutDisplay()) return Error::NoDevice;
    try {
        for (int index = 0; index < SDL_GetNumVideoDisplays(); ++index) {
            SDL_Rect bounds{};
            if (SDL_GetDisplayBounds(index, &bounds) == 0)
                window.m_screens.push_back({bounds.x, bounds.y, bounds.w, bounds.h});
        }
        window.m_picture.resize(static_cast<std::size_t>(windowWidth) * windowHeight);
        window.m_overlay.reset(new Overlay);
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
    const ScreenChoice screen = chooseScreen(window.m_screens, settings.screen);
    window.m_screen = screen.index;
    window.m_screenFound = screen.found;
    // Without a screen asked for, the window system places the window as it
    // always has.
    const int x = settings.screen ? screen.window.x : SDL_WINDOWPOS_UNDEFINED;
    const int y = settings.screen ? screen.window.y : SDL_WINDOWPOS_UNDEFINED;
    window.m_window.reset(SDL_CreateWindow(windowTitle.data(), x, y, windowWidth, windowHeight,
                                           SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE));
    if (!window.m_window) return Error::Unexpected;
    SDL_SetWindowMinimumSize(window.m_window.get(), windowWidth, windowHeight);
    watchDisplay(window.m_window.get());
    window.m_renderer.reset(createRenderer(window.m_window.get(), SDL_RENDERER_TARGETTEXTURE));
    if (!window.m_renderer) return Error::Unexpected;
    SDL_Renderer* const renderer = window.m_renderer.get();
    window.m_target.reset(
        SDL_CreateTexture(renderer, targetFormat, SDL_TEXTUREACCESS_TARGET, windowWidth, windowHeight));
    if (!window.m_target) return Error::Unexpected;
    SDL_Texture* const target = window.m_target.get();
    SDL_SetTextureBlendMode(target, SDL_BLENDMODE_NONE);
    if (SDL_SetRenderTarget(renderer, target) != 0) return Error::Unexpected;
    // A new texture holds whatever the driver left in it.
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderTarget(renderer, nullptr);
    window.m_pixelFormat = pictureFormat(window.m_window.get());
    std::fill(window.m_picture.begin(), window.m_picture.end(), blackIn(window.m_pixelFormat));

    if (settings.mode == WindowMode::fullscreen) window.toggleFullscreen();
    window.matchCursor();
    window.m_closeRequestedElsewhere = settings.closeRequested;
    window.m_deadline = FrameClock::now();
    return window;
}

void Window::setTargetFps(int framesPerSecond) noexcept {
    m_period = framesPerSecond > 0 ? framePeriod(framesPerSecond) : FrameClock::duration::zero();
    m_deadline = FrameClock::now();
}

bool Window::shouldClose() noexcept {
    if (m_window) {
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
            const bool escape = event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE;
            const bool closeButton =
                event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE;
            if (event.type == SDL_QUIT || escape || closeButton) m_closeRequested = true;
            if (isFullscreenToggle(event)) toggleFullscreen();
            if (isOverlayToggle(event)) {
                m_overlay->toggle();
                m_pictureLost = true;
                // Pressed in rehearsal, looked for on the screen: the reason
                // goes where the crew sees it.
                if (!m_overlay->failure().empty())
                    StandardErrorLine{"warning: no overlay ("}.add(m_overlay->failure()).add(")").write();
            }
            if (event.type != SDL_WINDOWEVENT) continue;
            switch (event.window.event) {
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    // A window manager may take the window in or out of
                    // fullscreen by itself.
                    matchCursor();
                    m_pictureLost = true;
                    break;
                case SDL_WINDOWEVENT_EXPOSED:
                case SDL_WINDOWEVENT_SHOWN:
                case SDL_WINDOWEVENT_RESTORED:
                    m_pictureLost = true;
                    break;
                default:
                    break;
            }
        }
        if (m_pictureLost && !lostDisplay()) show();
    }
    return m_closeRequested || (m_closeRequestedElsewhere != nullptr && m_closeRequestedElsewhere()) || lostDisplay();
}

bool Window::lostDisplay() const noexcept { return m_window && displayLost(); }

void Window::beginDrawing() noexcept {
    if (m_renderer) SDL_SetRenderTarget(m_renderer.get(), m_target.get());
}

void Window::drawRectangle(int x, int y, int width, int height, Colour colour) noexcept {
    if (!m_renderer) return;
    SDL_SetRenderDrawColor(m_renderer.get(), colour.r, colour.g, colour.b, colour.a);
    const SDL_Rect rectangle{x, y, width, height};
    SDL_RenderFillRect(m_renderer.get(), &rectangle);
}

void Window::endDrawing() noexcept {
    if (m_renderer) {
        SDL_Renderer* const renderer = m_renderer.get();
        SDL_SetRenderTarget(renderer, m_target.get());
        SDL_RenderReadPixels(renderer, nullptr, m_pixelFormat, m_picture.data(),
                             windowWidth * static_cast<int>(sizeof(std::uint32_t)));
        SDL_SetRenderTarget(renderer, nullptr);
        show();
        shouldClose();
    }
    if (m_period > FrameClock::duration::zero()) {
        m_deadline = nextFrameDeadline(m_deadline, FrameClock::now(), m_period);
        sleepUntil(m_deadline);
    }
}

bool Window::prepareScreenTexture(int width, int height) noexcept {
    if (m_screenTexture && width == m_screenTextureWidth && height == m_screenTextureHeight) return true;
    m_screenTexture.reset(
        SDL_CreateTexture(m_renderer.get(), m_pixelFormat, SDL_TEXTUREACCESS_STREAMING, width, height));
    if (!m_screenTexture) return false;
    SDL_Texture* const texture = m_screenTexture.get();
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    // The border is painted once here; each show writes only the picture.
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) {
        m_screenTexture.reset();
        return false;
    }
    const std::uint32_t black = blackIn(m_pixelFormat);
    for (int row = 0; row < height; ++row) {
        auto* const line = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(pixels) + row * pitch);
        std::fill(line, line + width, black);
    }
    SDL_UnlockTexture(texture);
    m_screenTextureWidth = width;
    m_screenTextureHeight = height;
    return true;
}

void Window::show() noexcept {
    SDL_Renderer* const renderer = m_renderer.get();
    // Called inside a frame too (a wait that keeps the window's picture):
    // the frame's drawing target is put back afterwards.
    SDL_Texture* const drawingTo = SDL_GetRenderTarget(renderer);
    SDL_SetRenderTarget(renderer, nullptr);
    int width = windowWidth;
    int height = windowHeight;
    SDL_GetRendererOutputSize(renderer, &width, &height);
    const PictureArea area = pictureArea(width, height);
    if (prepareScreenTexture(width, height)) {
        const ScreenBounds visible = visiblePart(area, width, height);
        const SDL_Rect locked{visible.x, visible.y, visible.width, visible.height};
        void* pixels = nullptr;
        int pitch = 0;
        if (visible.width > 0 && visible.height > 0 &&
            SDL_LockTexture(m_screenTexture.get(), &locked, &pixels, &pitch) == 0) {
            scalePicture(m_picture, area, visible, static_cast<std::uint8_t*>(pixels), pitch);
            SDL_UnlockTexture(m_screenTexture.get());
        }
        SDL_RenderCopy(renderer, m_screenTexture.get(), nullptr, nullptr);
    } else {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
    }
    m_overlay->draw(renderer, overlayBand(area, width, height, mode()));
    SDL_RenderPresent(renderer);
    m_pictureLost = false;
    SDL_SetRenderTarget(renderer, drawingTo);
}

WindowMode Window::mode() const noexcept {
    if (!m_window) return WindowMode::windowed;
    const bool fullscreen = m_covering || (SDL_GetWindowFlags(m_window.get()) & SDL_WINDOW_FULLSCREEN) != 0;
    return fullscreen ? WindowMode::fullscreen : WindowMode::windowed;
}

void Window::toggleFullscreen() noexcept {
    SDL_Window* const window = m_window.get();
    if (mode() == WindowMode::fullscreen) {
        if (m_covering) uncover();
        else SDL_SetWindowFullscreen(window, 0);
    } else if (windowManagerRunning(window)) {
        // Desktop fullscreen on the screen the window is on: the screen keeps
        // its mode, no other window is moved. Quietly stays as it was when
        // the window system refuses: the show goes on.
        SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else {
        cover();
    }
    matchCursor();
    m_pictureLost = true;
}

// Without a window manager nobody answers a request for fullscreen: the
// window takes the screen's position and size itself. There is no border to
// take away (that too is the manager's), and nobody hands out the keyboard,
// so the window takes it.
void Window::cover() noexcept {
    SDL_Window* const window = m_window.get();
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_Rect screen{};
    if (display < 0 || SDL_GetDisplayBounds(display, &screen) != 0) return;
    ScreenBounds& back = m_windowedBounds;
    SDL_GetWindowPosition(window, &back.x, &back.y);
    SDL_GetWindowSize(window, &back.width, &back.height);
    SDL_SetWindowPosition(window, screen.x, screen.y);
    SDL_SetWindowSize(window, screen.w, screen.h);
    SDL_RaiseWindow(window);
    SDL_SetWindowInputFocus(window);
    m_covering = true;
}

void Window::uncover() noexcept {
    SDL_Window* const window = m_window.get();
    SDL_SetWindowSize(window, m_windowedBounds.width, m_windowedBounds.height);
    SDL_SetWindowPosition(window, m_windowedBounds.x, m_windowedBounds.y);
    m_covering = false;
}

// The mouse cursor is hidden in fullscreen and shown in the window.
void Window::matchCursor() noexcept {
    SDL_ShowCursor(mode() == WindowMode::fullscreen ? SDL_DISABLE : SDL_ENABLE);
}

bool Window::overlayShown() const noexcept { return m_overlay && m_overlay->shown(); }

void Window::setOverlayFigures(const OverlayFigures& figures) noexcept {
    if (!overlayShown()) return;
    try {
        // Shown with the next frame, or by the next look at the window when
        // the frame loop is waiting for a card.
        if (m_overlay->setText(overlayText(figures))) m_pictureLost = true;
    } catch (const std::bad_alloc&) {
        // The overlay keeps its last text; the show goes on.
    }
}

std::string_view Window::overlayFailure() const noexcept {
    return m_overlay ? m_overlay->failure() : std::string_view{};
}

void Window::close() noexcept {
    if (lostDisplay()) {
        // Destroying them would wait for a server that is gone; the process
        // is on its way out.
        static_cast<void>(m_overlay.release());
        m_screenTexture.take();
        m_target.take();
        m_renderer.take();
        m_window.take();
        m_video.take();
        return;
    }
    m_overlay.reset();
    m_screenTexture.reset();
    m_target.reset();
    m_renderer.reset();
    m_window.reset();
    m_video.reset();
}

Result<std::vector<Colour>> Window::readPixels() noexcept {
    if (!m_renderer) return Error::Unexpected;
    std::vector<Colour> pixels;
    try {
        pixels.resize(static_cast<std::size_t>(windowWidth) * windowHeight);
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
    static_assert(sizeof(Colour) == 4, "one pixel of the target format");
    if (!readTarget(nullptr, pixels.data(), windowWidth * static_cast<int>(sizeof(Colour)))) return Error::Unexpected;
    return pixels;
}

Result<Colour> Window::readPixel(int x, int y) noexcept {
    if (!m_renderer || x < 0 || y < 0 || x >= windowWidth || y >= windowHeight) return Error::Unexpected;
    Colour pixel;
    const SDL_Rect one{x, y, 1, 1};
    if (!readTarget(&one, &pixel, sizeof(Colour))) return Error::Unexpected;
    return pixel;
}

bool Window::readTarget(const SDL_Rect* area, void* pixels, int pitch) noexcept {
    SDL_Renderer* const renderer = m_renderer.get();
    SDL_Texture* const previous = SDL_GetRenderTarget(renderer);
    SDL_SetRenderTarget(renderer, m_target.get());
    const int read = SDL_RenderReadPixels(renderer, area, targetFormat, pixels, pitch);
    SDL_SetRenderTarget(renderer, previous);
    return read == 0;
}

std::string_view lastPlatformError() noexcept { return SDL_GetError(); }

}  // namespace vemra
