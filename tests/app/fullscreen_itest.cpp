// The player on a projector: on a private 1920 x 1080 X screen with a window
// manager, keys pressed through xdotool switch it between its window and
// fullscreen, and screenshots must show the virtual card's picture pixel for
// pixel: enlarged by the largest whole factor that fits, centred on black.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testsupport/private_display.hpp"
#include "testsupport/screen.hpp"

namespace vemra {
namespace {

using namespace vemra::test;

// One card, pulled out at its block 30: its worker stops, and the frame loop
// goes on showing frame 14 (half-frames 28 and 29) 62 times a second. Every
// change of the window is shown at once, on a picture that stays.
constexpr std::uint16_t frozenFrame = 14;
constexpr std::size_t paintedHalfFrames = 30;

// Where the picture is on the 1920 x 1080 screen in fullscreen: 5x, 1800 x 850.
constexpr Placement fullscreen{60, 115, 5};

class Projector : public PlayerTest {
protected:
    void SetUp() override {
        PlayerTest::SetUp();
        ASSERT_TRUE(display.started()) << display.failure();
        ASSERT_TRUE(service.started()) << service.failure();
    }

    // Starts the player and waits until the picture stays.
    void start(Environment environment) {
        process.emplace(directory, PlayerLaunch{graphicsOptions(service, 1), std::move(environment)});
        ASSERT_TRUE(process->started());
        ASSERT_TRUE(process->waitForLog(atLeast(workerSkipped, 1), 20s)) << process->standardError();
        window = playerWindow(display.name(), process->pid());
        ASSERT_FALSE(window.empty()) << "no window named Vemra of the player";
    }

    // A smoothing filter asked for in the environment must not blur the cells.
    Environment onTheScreen() const {
        Environment environment = underX(display.name());
        environment.emplace_back("SDL_RENDER_SCALE_QUALITY", "linear");
        return environment;
    }

    // Empty once a screenshot of `what` (a window id or "root") is `width` x
    // `height` and shows the frozen picture at `at`; otherwise, after a few
    // seconds, what the last one showed. The window manager and the next
    // frame take their time.
    std::string shownWithin(const std::string& what, int width, int height, Placement at) {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const Screenshot shot = screenshot(display.name(), what, directory / "shot.ppm");
            std::string mismatch = shot.width == width && shot.height == height
                                       ? pictureMismatch(shot, at, frozenFrame)
                                       : "a screenshot of " + std::to_string(shot.width) + "x" +
                                             std::to_string(shot.height) + " " + shot.messages;
            if (mismatch.empty() || std::chrono::steady_clock::now() >= giveUp) return mismatch;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string windowShows(int width, int height, Placement at) { return shownWithin(window, width, height, at); }
    std::string screenShowsFullscreen() { return shownWithin("root", 1920, 1080, fullscreen); }

    // Keys as xdotool names them ("F11", "alt+Return"), to the player's window.
    void press(const std::string& keys) { display.run("xdotool windowfocus --sync " + window + " key " + keys); }

    // After the close request: a clean end, and nothing in the log or on
    // standard error that a windowed run would not have written.
    void expectCleanEnd() {
        EXPECT_EQ(process->waitForExit(15s), 0);
        EXPECT_EQ(process->standardError(), "");
        EXPECT_TRUE(process->malformedLines().empty()) << process->malformedLines().front();
        EXPECT_EQ(countFrom(process->records(), halfFrameTaken), paintedHalfFrames);
    }

    PrivateDisplay display{1920, 1080};
    CardService service{cardsWith(1, false, {"gfx0:drop@" + std::to_string(paintedHalfFrames)})};
    std::optional<PlayerProcess> process;
    std::string window;
};

TEST_F(Projector, KeysSwitchToFullscreenAndBackResizingScalesAndEscapeCloses) {
    ASSERT_NO_FATAL_FAILURE(start(onTheScreen()));
    EXPECT_EQ(windowShows(360, 170, {}), "");

    press("F11");
    EXPECT_EQ(screenShowsFullscreen(), "") << "after F11";
    press("F11");
    EXPECT_EQ(windowShows(360, 170, {}), "") << "after F11 again";

    // A window one pixel short of 3x in width: 2x, centred, the odd pixel to the right.
    display.run("xdotool windowsize --sync " + window + " 1079 510");
    EXPECT_EQ(windowShows(1079, 510, {179, 85, 2}), "") << "resized";

    press("alt+Return");
    EXPECT_EQ(screenShowsFullscreen(), "") << "after Alt+Enter";
    press("Escape");
    expectCleanEnd();
}

TEST_F(Projector, EnvironmentStartsInFullscreenAndSigtermCloses) {
    Environment environment = onTheScreen();
    environment.emplace_back("VEMRA_FULLSCREEN", "1");
    ASSERT_NO_FATAL_FAILURE(start(environment));
    EXPECT_EQ(screenShowsFullscreen(), "");

    press("F11");
    EXPECT_EQ(windowShows(360, 170, {}), "") << "after F11";
    press("F11");
    EXPECT_EQ(screenShowsFullscreen(), "") << "after F11 again";
    process->signal(SIGTERM);
    expectCleanEnd();
}

}  // namespace
}  // namespace vemra
