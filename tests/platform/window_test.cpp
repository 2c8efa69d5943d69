// The window: drawing, reading back, close requests, fullscreen and its
// way back, and signals left alone.

#include "platform/window.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/audio.hpp"

namespace vemra {
namespace {

// Headless unless the caller chose a driver (for example x11 under Xvfb).
void useHeadlessDrivers() {
    ::setenv("SDL_VIDEODRIVER", "dummy", 0);
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        useHeadlessDrivers();
        window.reset();
        Result<Window> opened = Window::open();
        ASSERT_TRUE(opened.ok()) << lastPlatformError();
        window.emplace(std::move(opened).value());
    }
    Colour pixel(int x, int y) {
        Result<Colour> read = window->readPixel(x, y);
        EXPECT_TRUE(read.ok()) << lastPlatformError();
        return read.ok() ? read.value() : Colour{1, 2, 3, 4};
    }
    std::optional<Window> window;
};

constexpr Colour black{0, 0, 0, 255};

TEST_F(WindowTest, StartsBlackAndPaintsExactlyTheRectangle) {
    const Colour red{224, 0, 0, 255};
    EXPECT_EQ(pixel(0, 0), black);
    window->beginDrawing();
    window->drawRectangle(10, 70, 10, 10, red);
    window->endDrawing();

    struct Case {
        int x, y;
        Colour expected;
    };
    for (auto [x, y, expected] : {Case{10, 70, red}, {19, 79, red}, {15, 75, red},
                                  // The far edges are exclusive.
                                  {20, 75, black}, {15, 80, black}, {9, 75, black}, {15, 69, black}})
        EXPECT_EQ(pixel(x, y), expected) << x << "," << y;
}

TEST_F(WindowTest, PaintedCellsStayUntilOverpainted) {
    const Colour green{0, 224, 0, 255};
    const Colour blue{0, 0, 192, 255};
    window->beginDrawing();
    window->drawRectangle(0, 0, 10, 10, green);
    window->drawRectangle(350, 130, 10, 10, green);
    window->endDrawing();
    // Frames that paint elsewhere, or nothing, keep the first frame's cells.
    for (int frame = 0; frame < 3; ++frame) {
        window->beginDrawing();
        window->drawRectangle(0, 10, 10, 10, blue);
        window->endDrawing();
    }
    window->beginDrawing();
    window->drawRectangle(350, 130, 10, 10, blue);
    window->endDrawing();

    Result<std::vector<Colour>> pixels = window->readPixels();
    ASSERT_TRUE(pixels.ok());
    ASSERT_EQ(pixels.value().size(), std::size_t{windowWidth * windowHeight});
    const auto at = [&](int x, int y) { return pixels.value()[static_cast<std::size_t>(y * windowWidth + x)]; };
    EXPECT_EQ(at(5, 5), green);
    EXPECT_EQ(at(5, 15), blue);
    EXPECT_EQ(at(355, 135), blue);
    EXPECT_EQ(at(355, 165), black);
}

TEST_F(WindowTest, ReadingOutsideTheWindowIsAnError) {
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {windowWidth, 0}, {0, windowHeight}}) {
        Result<Colour> read = window->readPixel(x, y);
        ASSERT_FALSE(read.ok()) << x << "," << y;
        EXPECT_EQ(read.error(), Error::Unexpected);
    }
}

SDL_Event keyDown(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    return event;
}

SDL_Event windowClose() {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    return event;
}

SDL_Event quit() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    return event;
}

TEST_F(WindowTest, CloseRequestsFromTheWindow) {
    struct Case {
        const char* what;
        SDL_Event event;
        bool closes;
    };
    for (Case c : {Case{"Escape", keyDown(SDLK_ESCAPE), true}, {"close button", windowClose(), true},
                   {"quit", quit(), true}, {"another key", keyDown(SDLK_q), false}}) {
        SetUp();
        ASSERT_FALSE(window->shouldClose()) << c.what;
        ASSERT_EQ(SDL_PushEvent(&c.event), 1) << SDL_GetError();
        EXPECT_EQ(window->shouldClose(), c.closes) << c.what;
        // Seen once, the request stays.
        EXPECT_EQ(window->shouldClose(), c.closes) << c.what;
    }
}

SDL_Event keyDown(SDL_Keycode key, Uint16 modifiers, Uint8 repeat = 0) {
    SDL_Event event = keyDown(key);
    event.key.keysym.mod = modifiers;
    event.key.repeat = repeat;
    return event;
}

bool cursorShown() { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }

TEST_F(WindowTest, KeysSwitchBetweenWindowAndFullscreen) {
    struct Step {
        const char* what;
        SDL_Event event;
        WindowMode after;
    };
    const Step steps[] = {
        {"F11", keyDown(SDLK_F11), WindowMode::fullscreen},
        {"F11 held", keyDown(SDLK_F11, KMOD_NONE, 1), WindowMode::fullscreen},
        {"Alt+Enter", keyDown(SDLK_RETURN, KMOD_LALT), WindowMode::windowed},
        {"Enter", keyDown(SDLK_RETURN, KMOD_NONE), WindowMode::windowed},
        {"Ctrl+Enter", keyDown(SDLK_RETURN, KMOD_LCTRL), WindowMode::windowed},
        {"Alt+keypad Enter", keyDown(SDLK_KP_ENTER, KMOD_RALT), WindowMode::fullscreen},
        {"F11 again", keyDown(SDLK_F11), WindowMode::windowed},
        {"Alt+Enter again", keyDown(SDLK_RETURN, KMOD_RALT), WindowMode::fullscreen},
    };
    ASSERT_EQ(window->mode(), WindowMode::windowed);
    ASSERT_TRUE(cursorShown());
    for (Step step : steps) {
        ASSERT_EQ(SDL_PushEvent(&step.event), 1) << SDL_GetError();
        EXPECT_FALSE(window->shouldClose()) << step.what;
        EXPECT_EQ(window->mode(), step.after) << step.what;
        EXPECT_EQ(cursorShown(), step.after == WindowMode::windowed) << step.what;
    }
    // Fullscreen closes as the window does.
    SDL_Event escape = keyDown(SDLK_ESCAPE);
    ASSERT_EQ(SDL_PushEvent(&escape), 1);
    EXPECT_TRUE(window->shouldClose());
}

TEST_F(WindowTest, StartsInFullscreenWithTheSamePicture) {
    window.reset();
    Result<Window> opened = Window::open({.mode = WindowMode::fullscreen, .screen = {}, .closeRequested = nullptr});
    ASSERT_TRUE(opened.ok()) << lastPlatformError();
    window.emplace(std::move(opened).value());
    EXPECT_EQ(window->mode(), WindowMode::fullscreen);
    EXPECT_FALSE(cursorShown());

    const Colour red{224, 0, 0, 255};
    window->beginDrawing();
    window->drawRectangle(350, 130, 10, 10, red);
    window->endDrawing();
    // The target keeps the picture's own size, whatever the screen's.
    Result<std::vector<Colour>> pixels = window->readPixels();
    ASSERT_TRUE(pixels.ok());
    ASSERT_EQ(pixels.value().size(), std::size_t{windowWidth * windowHeight});
    EXPECT_EQ(pixel(355, 135), red);
    EXPECT_EQ(pixel(349, 135), black);

    // Back in a window, the cursor comes back.
    SDL_Event f11 = keyDown(SDLK_F11);
    ASSERT_EQ(SDL_PushEvent(&f11), 1);
    window->shouldClose();
    EXPECT_EQ(window->mode(), WindowMode::windowed);
    EXPECT_TRUE(cursorShown());
}

// The frame loop takes the events at the end of every frame, so a request
// that comes while it paints is seen before the next frame.
TEST_F(WindowTest, EndOfFrameTakesPendingEvents) {
    window->setTargetFps(62);
    window->beginDrawing();
    SDL_Event escape = keyDown(SDLK_ESCAPE);
    ASSERT_EQ(SDL_PushEvent(&escape), 1);
    window->endDrawing();
    // Now nothing is pending: the request was taken by endDrawing.
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
    EXPECT_TRUE(window->shouldClose());
}

std::atomic<bool> programWantsClose{false};
bool programCloseRequest() noexcept { return programWantsClose.load(); }

TEST(WindowCloseRequests, TheProgramsOwnRequestIsAskedEveryTime) {
    useHeadlessDrivers();
    programWantsClose = false;
    Result<Window> opened = Window::open({.mode = WindowMode::windowed, .screen = {}, .closeRequested = programCloseRequest});
    ASSERT_TRUE(opened.ok()) << lastPlatformError();
    EXPECT_FALSE(opened.value().shouldClose());
    programWantsClose = true;
    EXPECT_TRUE(opened.value().shouldClose());
}

bool hasDefaultAction(int signal) {
    struct sigaction action{};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
}

// In a fresh process: neither the audio device nor the window changes what
// SIGINT, SIGTERM and SIGHUP do; SDL installs no handlers of its own.
TEST(WindowSignals, DefaultActionsStayWithTheWindowOpen) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(
        {
            useHeadlessDrivers();
            const auto allDefault = [] {
                return hasDefaultAction(SIGINT) && hasDefaultAction(SIGTERM) && hasDefaultAction(SIGHUP);
            };
            if (!allDefault()) ::_exit(2);
            Result<AudioDevice> audio = AudioDevice::init(
                11025, [](void*, std::uint8_t*, std::uint32_t) noexcept {}, nullptr);
            if (!audio.ok()) ::_exit(3);
            if (!allDefault()) ::_exit(4);
            Result<Window> window = Window::open();
            if (!window.ok()) ::_exit(5);
            if (!allDefault()) ::_exit(6);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// One environment variable set or removed for the length of a scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name{name} {
        if (const char* old = std::getenv(name)) m_old = old;
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Without a display SDL falls back on a headless driver, and the window
// would open where nobody sees it: a headless driver is taken only when
// SDL_VIDEODRIVER names it.
TEST(WindowDisplay, HeadlessDriverOnlyWhenAskedFor) {
    const ScopedVariable noX{"DISPLAY", nullptr};
    const ScopedVariable noWayland{"WAYLAND_DISPLAY", nullptr};
    struct Case { const char* driver; bool opens; };
    // SDL's own fallback is the offscreen driver; asked for, the dummy one
    // stands for both (offscreen loads Mesa, which leaks into the sanitizer
    // builds' reports).
    for (const Case c : {Case{nullptr, false}, {"", false}, {"dummy", true}}) {
        const ScopedVariable driver{"SDL_VIDEODRIVER", c.driver};
        Result<Window> window = Window::open();
        const char* shown = c.driver != nullptr ? c.driver : "(unset)";
        ASSERT_EQ(window.ok(), c.opens) << shown << ": " << lastPlatformError();
        if (c.opens) continue;
        EXPECT_EQ(window.error(), Error::NoDevice) << shown;
        EXPECT_TRUE(lastPlatformError().starts_with("No display could be opened (DISPLAY is not set)"))
            << lastPlatformError();
    }
}

// A screen that is not there: the window opens all the same, on the first
// screen, and says so for the warning.
TEST_F(WindowTest, ScreenThatDoesNotExistOpensOnTheFirst) {
    for (auto [wanted, found] : {std::pair{0u, true}, {7u, false}}) {
        window.reset();
        Result<Window> opened =
            Window::open({.mode = WindowMode::windowed, .screen = wanted, .closeRequested = nullptr});
        ASSERT_TRUE(opened.ok()) << lastPlatformError();
        EXPECT_EQ(opened.value().screenFound(), found) << wanted;
        EXPECT_EQ(opened.value().screen(), 0u) << wanted;
        EXPECT_FALSE(opened.value().screens().empty());
    }
}

// F3 shows and hides the overlay; its text is drawn over the output, never
// into the picture.
TEST_F(WindowTest, OverlayComesAndGoesWithoutTouchingThePicture) {
    const Colour red{224, 0, 0, 255};
    window->beginDrawing();
    window->drawRectangle(0, 140, 360, 30, red);
    window->endDrawing();
    ASSERT_FALSE(window->overlayShown());
    SDL_Event f3 = keyDown(SDLK_F3);
    ASSERT_EQ(SDL_PushEvent(&f3), 1);
    window->shouldClose();
    ASSERT_TRUE(window->overlayShown()) << window->overlayFailure();
    const CardFigures card{.state = CardState::running, .lastRoundTrip = std::chrono::milliseconds{12}, .waited = {}};
    window->setOverlayFigures({.newPicturesPerSecond = 62, .music = std::nullopt, .graphics = {&card, 1}});
    window->beginDrawing();
    window->endDrawing();
    EXPECT_EQ(pixel(5, 145), red);
    EXPECT_EQ(pixel(355, 165), red);
    ASSERT_EQ(SDL_PushEvent(&f3), 1);
    window->shouldClose();
    EXPECT_FALSE(window->overlayShown());
}

}  // namespace
}  // namespace vemra
