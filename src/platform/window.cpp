#include "platform/window.hpp"

#include <SDL.h>

#include <atomic>
#include <csignal>
#include <new>
#include <utility>

namespace vemra {
namespace {

// Set by SIGINT and SIGTERM; read by shouldClose. Process-wide because a
// signal handler can reach nothing else.
std::atomic<bool> signalCloseRequest{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void requestClose(int) { signalCloseRequest.store(true, std::memory_order_relaxed); }

// Ctrl+C and kill end the program through the frame loop, so that the
// shutdown runs and every record is written. Installed once the window exists
// and kept to the end of the process: a signal during the shutdown must not
// cut it short either.
bool installCloseSignals() noexcept {
    struct sigaction action{};
    action.sa_handler = requestClose;
    sigemptyset(&action.sa_mask);
    // The signal may land on any thread, a worker inside a card exchange
    // among them: interrupted reads and writes resume. The main thread never
    // blocks for long (a frame's sleep, a 10 ms wait), so it sees the request
    // promptly all the same.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// The texture format the target is made in and read back in: bytes R, G, B, A
// in memory order.
constexpr Uint32 targetFormat = SDL_PIXELFORMAT_RGBA32;

}  // namespace

Result<Window> Window::open() noexcept {
    // SDL's own handlers would queue a quit for SIGINT and SIGTERM; ours set
    // the close request and are installed only once the window exists.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return Error::Unexpected;

    Window window;
    window.m_window = SDL_CreateWindow(windowTitle.data(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       windowWidth, windowHeight, SDL_WINDOW_SHOWN);
    if (window.m_window == nullptr) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return Error::Unexpected;
    }
    // From here on the owner's close() undoes everything, the subsystem
    // included.
    window.m_renderer = SDL_CreateRenderer(window.m_window, -1, SDL_RENDERER_TARGETTEXTURE);
    if (window.m_renderer == nullptr) return Error::Unexpected;
    window.m_target =
        SDL_CreateTexture(window.m_renderer, targetFormat, SDL_TEXTUREACCESS_TARGET, windowWidth, windowHeight);
    if (window.m_target == nullptr) return Error::Unexpected;
    // The target is shown as it is: its alpha must not blend with the window.
    SDL_SetTextureBlendMode(window.m_target, SDL_BLENDMODE_NONE);
    if (SDL_SetRenderTarget(window.m_renderer, window.m_target) != 0) return Error::Unexpected;
    // A new texture holds whatever the driver left in it.
    SDL_SetRenderDrawColor(window.m_renderer, 0, 0, 0, 255);
    SDL_RenderClear(window.m_renderer);
    SDL_SetRenderDrawBlendMode(window.m_renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderTarget(window.m_renderer, nullptr);

    signalCloseRequest.store(false, std::memory_order_relaxed);
    if (!installCloseSignals()) return Error::Unexpected;
    window.m_deadline = FrameClock::now();
    return window;
}

Window::Window(Window&& other) noexcept
    : m_window{std::exchange(other.m_window, nullptr)},
      m_renderer{std::exchange(other.m_renderer, nullptr)},
      m_target{std::exchange(other.m_target, nullptr)},
      m_period{other.m_period},
      m_deadline{other.m_deadline},
      m_closeRequested{other.m_closeRequested} {}

Window& Window::operator=(Window&& other) noexcept {
    if (this != &other) {
        close();
        m_window = std::exchange(other.m_window, nullptr);
        m_renderer = std::exchange(other.m_renderer, nullptr);
        m_target = std::exchange(other.m_target, nullptr);
        m_period = other.m_period;
        m_deadline = other.m_deadline;
        m_closeRequested = other.m_closeRequested;
    }
    return *this;
}

void Window::setTargetFps(int framesPerSecond) noexcept {
    m_period = framesPerSecond > 0 ? framePeriod(framesPerSecond) : FrameClock::duration::zero();
    m_deadline = FrameClock::now();
}

bool Window::shouldClose() noexcept {
    if (m_window != nullptr) {
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
            const bool escape = event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE;
            const bool closeButton =
                event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE;
            if (event.type == SDL_QUIT || escape || closeButton) m_closeRequested = true;
        }
    }
    return m_closeRequested || signalCloseRequest.load(std::memory_order_relaxed);
}

void Window::beginDrawing() noexcept {
    if (m_renderer != nullptr) SDL_SetRenderTarget(m_renderer, m_target);
}

void Window::drawRectangle(int x, int y, int width, int height, Colour colour) noexcept {
    if (m_renderer == nullptr) return;
    SDL_SetRenderDrawColor(m_renderer, colour.r, colour.g, colour.b, colour.a);
    const SDL_Rect rectangle{x, y, width, height};
    SDL_RenderFillRect(m_renderer, &rectangle);
}

void Window::endDrawing() noexcept {
    if (m_renderer != nullptr) {
        SDL_SetRenderTarget(m_renderer, nullptr);
        SDL_RenderCopy(m_renderer, m_target, nullptr, nullptr);
        SDL_RenderPresent(m_renderer);
        shouldClose();
    }
    if (m_period > FrameClock::duration::zero()) {
        m_deadline = nextFrameDeadline(m_deadline, FrameClock::now(), m_period);
        sleepUntil(m_deadline);
    }
}

void Window::close() noexcept {
    if (m_window == nullptr) return;
    if (m_target != nullptr) SDL_DestroyTexture(std::exchange(m_target, nullptr));
    if (m_renderer != nullptr) SDL_DestroyRenderer(std::exchange(m_renderer, nullptr));
    SDL_DestroyWindow(std::exchange(m_window, nullptr));
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

Result<std::vector<Colour>> Window::readPixels() noexcept {
    if (m_renderer == nullptr) return Error::Unexpected;
    std::vector<Colour> pixels;
    try {
        pixels.resize(static_cast<std::size_t>(windowWidth) * windowHeight);
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
    static_assert(sizeof(Colour) == 4, "one pixel of the target format");
    SDL_Texture* const previous = SDL_GetRenderTarget(m_renderer);
    SDL_SetRenderTarget(m_renderer, m_target);
    const int read = SDL_RenderReadPixels(m_renderer, nullptr, targetFormat, pixels.data(),
                                          windowWidth * static_cast<int>(sizeof(Colour)));
    SDL_SetRenderTarget(m_renderer, previous);
    if (read != 0) return Error::Unexpected;
    return pixels;
}

Result<Colour> Window::readPixel(int x, int y) noexcept {
    if (m_renderer == nullptr || x < 0 || y < 0 || x >= windowWidth || y >= windowHeight) return Error::Unexpected;
    Colour pixel;
    SDL_Texture* const previous = SDL_GetRenderTarget(m_renderer);
    SDL_SetRenderTarget(m_renderer, m_target);
    const SDL_Rect one{x, y, 1, 1};
    const int read = SDL_RenderReadPixels(m_renderer, &one, targetFormat, &pixel, sizeof(Colour));
    SDL_SetRenderTarget(m_renderer, previous);
    if (read != 0) return Error::Unexpected;
    return pixel;
}

std::string_view lastPlatformError() noexcept { return SDL_GetError(); }

}  // namespace vemra
