// The window over SDL: one owner for the window, its renderer and the
// drawing target.

#include "platform/window.hpp"

#include <SDL.h>

#include <new>

#include "display.hpp"
#include "platform/presentation.hpp"

namespace vemra {
namespace {

// The texture format the target is made in and read back in: bytes R, G, B, A
// in memory order.
constexpr Uint32 targetFormat = SDL_PIXELFORMAT_RGBA32;

}  // namespace

void Window::quitVideo(bool) noexcept { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
void Window::destroyWindow(SDL_Window* window) noexcept { SDL_DestroyWindow(window); }
void Window::destroyRenderer(SDL_Renderer* renderer) noexcept { SDL_DestroyRenderer(renderer); }
void Window::destroyTexture(SDL_Texture* texture) noexcept { SDL_DestroyTexture(texture); }

Result<Window> Window::open(WindowMode mode, CloseRequested closeRequested) noexcept {
    // SDL's own handlers would queue a quit for SIGINT and SIGTERM; what a
    // signal means is the program's to say (closeRequested).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return Error::Unexpected;

    // From here on the owners undo whatever was made, on every way out.
    Window window;
    window.m_video.reset(true);
    if (videoWithoutDisplay()) return Error::NoDevice;
    const Uint32 fullscreen = mode == WindowMode::fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0;
    window.m_window.reset(SDL_CreateWindow(windowTitle.data(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                           windowWidth, windowHeight,
                                           SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | fullscreen));
    if (!window.m_window) return Error::Unexpected;
    SDL_SetWindowMinimumSize(window.m_window.get(), windowWidth, windowHeight);
    matchCursorToWindowMode(window.m_window.get());
    watchDisplay(window.m_window.get());
    window.m_renderer.reset(createRenderer(window.m_window.get(), SDL_RENDERER_TARGETTEXTURE));
    if (!window.m_renderer) return Error::Unexpected;
    SDL_Renderer* const renderer = window.m_renderer.get();
    window.m_target.reset(
        SDL_CreateTexture(renderer, targetFormat, SDL_TEXTUREACCESS_TARGET, windowWidth, windowHeight));
    if (!window.m_target) return Error::Unexpected;
    SDL_Texture* const target = window.m_target.get();
    // The target is shown as it is: its alpha must not blend with the window,
    // and an enlarged picture keeps sharp cells whatever SDL_RENDER_SCALE_QUALITY says.
    SDL_SetTextureBlendMode(target, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(target, SDL_ScaleModeNearest);
    if (SDL_SetRenderTarget(renderer, target) != 0) return Error::Unexpected;
    // A new texture holds whatever the driver left in it.
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderTarget(renderer, nullptr);

    window.m_closeRequestedElsewhere = closeRequested;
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
            if (isFullscreenToggle(event)) toggleWindowMode(m_window.get());
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                matchCursorToWindowMode(m_window.get());
        }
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
        SDL_SetRenderTarget(renderer, nullptr);
        drawScaledPicture(renderer, m_target.get());
        SDL_RenderPresent(renderer);
        shouldClose();
    }
    if (m_period > FrameClock::duration::zero()) {
        m_deadline = nextFrameDeadline(m_deadline, FrameClock::now(), m_period);
        sleepUntil(m_deadline);
    }
}

WindowMode Window::mode() const noexcept {
    return m_window ? windowMode(m_window.get()) : WindowMode::windowed;
}

void Window::close() noexcept {
    if (lostDisplay()) {
        // Destroying them would wait for a server that is gone; the process
        // is on its way out.
        m_target.take();
        m_renderer.take();
        m_window.take();
        m_video.take();
        return;
    }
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
