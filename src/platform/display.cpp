// Whether there is a display, and whether the X connection is still there.

#include "display.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

// Xlib, through SDL_syswm.h, defines macros such as Status and None: only
// SDL and the standard library come after it here.
#include <SDL.h>
#include <SDL_opengl.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>

namespace vemra {
namespace {

// Set by Xlib's exit handler on the main thread; read by the window.
std::atomic<bool> connectionLost{false};

// Xlib's default handler prints its own line and ends the process with
// exit(), under running worker threads and without a shutdown. Ours report
// through the player instead.
int quietIoError(Display*) { return 0; }
void keepRunning(Display*, void*) { connectionLost.store(true); }

constexpr const char* headlessHint = "set SDL_VIDEODRIVER=dummy or offscreen to run without one";

bool isHeadless(std::string_view driver) noexcept { return driver == "offscreen" || driver == "dummy"; }

// SDL_VIDEODRIVER holds one driver name or a comma-separated list.
bool asked(std::string_view driver) noexcept {
    const char* hint = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    std::string_view list = hint != nullptr ? hint : "";
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (name.size() == driver.size() && SDL_strncasecmp(name.data(), driver.data(), name.size()) == 0)
            return true;
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return false;
}

// Mesa's software rasterisers under GLX, by the names they give themselves.
bool drawnBySoftwareGl(SDL_Renderer* renderer) noexcept {
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0 || std::string_view{info.name} != "opengl") return false;
    const char* video = SDL_GetCurrentVideoDriver();
    if (video == nullptr || std::string_view{video} != "x11" || SDL_GL_GetCurrentContext() == nullptr) return false;
    using GetString = const GLubyte*(APIENTRY*)(GLenum);
    const auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const GLubyte* const name = getString != nullptr ? getString(GL_RENDERER) : nullptr;
    if (name == nullptr) return false;
    const std::string_view glRenderer = reinterpret_cast<const char*>(name);
    return glRenderer.starts_with("llvmpipe") || glRenderer.starts_with("softpipe") ||
           glRenderer.find("Software Rasterizer") != std::string_view::npos;
}

int softwareRendererIndex() noexcept {
    for (int index = 0; index < SDL_GetNumRenderDrivers(); ++index) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(index, &info) == 0 && std::string_view{info.name} == "software") return index;
    }
    return -1;
}

}  // namespace

SDL_Renderer* createRenderer(SDL_Window* window, std::uint32_t flags) noexcept {
    SDL_Renderer* const renderer = SDL_CreateRenderer(window, -1, flags);
    if (renderer == nullptr || SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr || !drawnBySoftwareGl(renderer))
        return renderer;
    const int software = softwareRendererIndex();
    if (software < 0) return renderer;
    SDL_DestroyRenderer(renderer);
    // Otherwise the window's surface would be drawn through GL once more.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    return SDL_CreateRenderer(window, software, flags);
}

bool videoWithoutDisplay() noexcept {
    const char* current = SDL_GetCurrentVideoDriver();
    const std::string_view driver = current != nullptr ? current : "";
    if (!isHeadless(driver) || asked(driver)) return false;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr)
        SDL_SetError("No display could be opened (DISPLAY=%s); %s", display, headlessHint);
    else
        SDL_SetError("No display could be opened (DISPLAY is not set); %s", headlessHint);
    return true;
}

void watchDisplay(SDL_Window* window) noexcept {
    connectionLost.store(false);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
    XSetIOErrorHandler(quietIoError);
    XSetIOErrorExitHandler(info.info.x11.display, keepRunning, nullptr);
}

namespace {

// Set by ignoreXError while a window that may be gone is asked about.
bool xErrorSeen = false;
int ignoreXError(Display*, XErrorEvent*) {
    xErrorSeen = true;
    return 0;
}

// The window named by `window`'s property `check`, or 0.
::Window supportingWindow(Display* display, ::Window window, Atom check) noexcept {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    ::Window named = 0;
    if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data != nullptr)
        named = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr) XFree(data);
    return named;
}

}  // namespace

bool windowManagerRunning(SDL_Window* window) noexcept {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return true;
    Display* const display = info.info.x11.display;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const ::Window named = supportingWindow(display, DefaultRootWindow(display), check);
    if (named == 0) return false;
    // The named window may be gone with its manager: asking it is then an
    // X error, which must not reach Xlib's default handler (it ends the
    // process).
    XSync(display, False);
    xErrorSeen = false;
    const auto previous = XSetErrorHandler(ignoreXError);
    const ::Window namedBack = supportingWindow(display, named, check);
    XSync(display, False);
    XSetErrorHandler(previous);
    return !xErrorSeen && namedBack == named;
}

bool displayLost() noexcept { return connectionLost.load(); }

}  // namespace vemra
