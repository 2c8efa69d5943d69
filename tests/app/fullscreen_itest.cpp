// The player on a projector: on a private 1920 x 1080 X screen, with a window
// manager and without one, keys pressed through xdotool switch it between its
// window and fullscreen, and screenshots must show the virtual card's picture
// pixel for pixel: enlarged by the largest whole factor that fits, centred on
// black; also while the frame loop waits for a stalled card.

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

// One card, pulled out (or stalled) at its block 30: the frame loop goes on
// showing frame 14 (half-frames 28 and 29). Every change of the window is
// shown at once, on a picture that stays.
constexpr std::uint16_t frozenFrame = 14;
constexpr std::size_t paintedHalfFrames = 30;
const std::string pulledOut = "gfx0:drop@" + std::to_string(paintedHalfFrames);
// Long enough for every check below; the test ends the player long before.
const std::string stalled = "gfx0:stall@" + std::to_string(paintedHalfFrames) + "=60s";

// Where the picture is on the 1920 x 1080 screen in fullscreen: 5x, 1800 x 850.
constexpr Placement fullscreen{60, 115, 5};
constexpr int belowThePicture = 115 + 850;

std::string managerName(const ::testing::TestParamInfo<WindowManager>& info) {
    return info.param == WindowManager::evilwm ? "WithWindowManager" : "WithoutWindowManager";
}

// The top `height` rows of `shot`.
Screenshot topOf(const Screenshot& shot, int height) {
    Screenshot top = shot;
    top.height = std::min(height, shot.height);
    top.rgb.resize(std::size_t(top.width) * top.height * 3);
    return top;
}

bool anyLitPixelBelow(const Screenshot& shot, int row) {
    const std::size_t from = std::size_t(shot.width) * row * 3;
    return from < shot.rgb.size() &&
           shot.rgb.find_first_not_of('\0', from) != std::string::npos;
}

class Projector : public PlayerTest, public ::testing::WithParamInterface<WindowManager> {
protected:
    void SetUp() override {
        PlayerTest::SetUp();
        ASSERT_TRUE(display.started()) << display.failure();
    }

    // Starts the player on a card with `fault` (and a music card when asked),
    // and waits until the picture stays: the card has been pulled out, or the
    // loop waits for its stalled block.
    void start(Environment environment, const std::string& fault = pulledOut, bool music = false) {
        service.emplace(cardsWith(1, music, {fault}));
        ASSERT_TRUE(service->started()) << service->failure();
        process.emplace(directory, PlayerLaunch{service->readerOptions(), std::move(environment)});
        ASSERT_TRUE(process->started());
        const Enough frozen = fault == pulledOut ? atLeast(workerSkipped, 1) : atLeast(halfFrameTaken, paintedHalfFrames);
        ASSERT_TRUE(process->waitForLog(frozen, 20s)) << process->standardError();
        window = playerWindow(display.name(), process->pid());
        ASSERT_FALSE(window.empty()) << "no window named Vemra of the player";
    }

    // A smoothing filter asked for in the environment must not blur the cells.
    Environment onTheScreen(std::vector<std::pair<std::string, std::string>> more = {}) const {
        Environment environment = underX(display.name());
        environment.emplace_back("SDL_RENDER_SCALE_QUALITY", "linear");
        for (auto& variable : more) environment.push_back(std::move(variable));
        return environment;
    }

    // Empty once a screenshot of `what` (a window id or "root") is `width` x
    // `height` and `matches`; otherwise, after a few seconds, what the last
    // one showed. The window manager and the next frame take their time.
    template <typename Matches>
    std::string shownWithin(const std::string& what, int width, int height, Matches matches) {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const Screenshot shot = screenshot(display.name(), what, directory / "shot.ppm");
            std::string mismatch = shot.width == width && shot.height == height
                                       ? matches(shot)
                                       : "a screenshot of " + std::to_string(shot.width) + "x" +
                                             std::to_string(shot.height) + " " + shot.messages;
            if (mismatch.empty() || std::chrono::steady_clock::now() >= giveUp) return mismatch;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string windowShows(int width, int height, Placement at) {
        return shownWithin(window, width, height, [&](const Screenshot& shot) { return pictureMismatch(shot, at, frozenFrame); });
    }
    std::string screenShowsFullscreen() {
        return shownWithin("root", 1920, 1080,
                           [&](const Screenshot& shot) { return pictureMismatch(shot, fullscreen, frozenFrame); });
    }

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

    PrivateDisplay display{1920, 1080, GetParam()};
    std::optional<CardService> service;
    std::optional<PlayerProcess> process;
    std::string window;
};

INSTANTIATE_TEST_SUITE_P(Screens, Projector, ::testing::Values(WindowManager::evilwm, WindowManager::none),
                         managerName);

TEST_P(Projector, KeysSwitchToFullscreenAndBackResizingScalesAndEscapeCloses) {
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
    press("alt+Return");
    EXPECT_EQ(windowShows(1079, 510, {179, 85, 2}), "") << "back to the resized window";
    press("Escape");
    expectCleanEnd();
}

// VEMRA_FULLSCREEN=1, and VEMRA_SCREEN naming a screen that is not there: the
// crew is told which screens there are, and the show starts in fullscreen on
// the first.
TEST_P(Projector, EnvironmentStartsInFullscreenOnTheFirstScreenAndSigtermCloses) {
    ASSERT_NO_FATAL_FAILURE(start(onTheScreen({{"VEMRA_FULLSCREEN", "1"}, {"VEMRA_SCREEN", "2"}})));
    EXPECT_EQ(screenShowsFullscreen(), "");
    const LogEntries warnings = recordsFrom(process->records(), goldenSrc(records::screenMissing));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["screen"], "2");
    EXPECT_EQ(warnings[0]["screens"], "0: 1920x1080 at 0,0");
    EXPECT_EQ(process->standardError(),
              "warning: VEMRA_SCREEN=2: no such screen (screens: 0: 1920x1080 at 0,0): opening on the first screen\n");

    press("F11");
    EXPECT_EQ(windowShows(360, 170, {}), "") << "after F11";
    press("F11");
    EXPECT_EQ(screenShowsFullscreen(), "") << "after F11 again";
    process->signal(SIGTERM);
    EXPECT_EQ(process->waitForExit(15s), 0);
}

// While the frame loop waits for a stalled card, nothing paints a new
// picture: the window must still show the last one whenever it needs it.
TEST_P(Projector, StalledCardKeepsThePictureThroughSwitchesAndResizes) {
    ASSERT_NO_FATAL_FAILURE(start(onTheScreen(), stalled));
    EXPECT_EQ(windowShows(360, 170, {}), "");
    press("F11");
    EXPECT_EQ(screenShowsFullscreen(), "") << "after F11";
    press("F11");
    EXPECT_EQ(windowShows(360, 170, {}), "") << "after F11 again";
    display.run("xdotool windowsize --sync " + window + " 1080 510");
    EXPECT_EQ(windowShows(1080, 510, {0, 0, 3}), "") << "resized";
    // Unmapped and mapped again: the window is exposed with nothing in it.
    display.run("xdotool windowunmap --sync " + window + " windowmap --sync " + window);
    EXPECT_EQ(windowShows(1080, 510, {0, 0, 3}), "") << "exposed";
    EXPECT_EQ(countFrom(process->records(), halfFrameTaken), paintedHalfFrames) << "the stall ended too soon";

    // Closing keys still work: Escape closes the window, and as the shutdown
    // waits for the stalled card, a signal ends it.
    press("Escape");
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (process->running() && std::chrono::steady_clock::now() < giveUp) {
        process->signal(SIGTERM);
        process->waitUntil([] { return false; }, 250ms);
    }
    EXPECT_EQ(process->waitForExit(0ms), 1);
    EXPECT_EQ(process->standardError(), "error: shutdown cut short: graphics worker 0 is still busy\n");
}

// F3 shows the rehearsal overlay in the border below the picture, and hides
// it again; the picture itself is never touched. The music card plays on, so
// the song's lead is read while the song is written and played.
TEST_P(Projector, OverlaySitsBelowThePictureAndGoesAgain) {
    ASSERT_NO_FATAL_FAILURE(start(onTheScreen({{"VEMRA_FULLSCREEN", "1"}}), pulledOut, true));
    EXPECT_EQ(screenShowsFullscreen(), "");
    press("F3");
    EXPECT_EQ(shownWithin("root", 1920, 1080,
                          [&](const Screenshot& shot) -> std::string {
                              if (!anyLitPixelBelow(shot, belowThePicture)) return "no overlay below the picture";
                              return pictureMismatch(topOf(shot, belowThePicture), fullscreen, frozenFrame);
                          }),
              "")
        << "after F3";
    press("F3");
    EXPECT_EQ(screenShowsFullscreen(), "") << "after F3 again";
    press("Escape");
    expectCleanEnd();
}

}  // namespace
}  // namespace vemra
