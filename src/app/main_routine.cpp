// The player from its command line to its exit: logger, pipelines, window,
// frame loop and the shutdown in order.

#include "app/main_routine.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/close_signals.hpp"
#include "args/args.hpp"
#include "base/stderr.hpp"
#include "graphics/graphics.hpp"
#include "log/log.hpp"
#include "music/music.hpp"
#include "platform/window.hpp"
#include "protocol/show.hpp"
#include "records/records.hpp"
#include "shutdown_watch.hpp"

namespace vemra {
namespace {

static_assert(graphicsWorkerStep(Options::graphicsCardCount - 1) == ShutdownStep::graphicsWorker3,
              "every graphics card has a shutdown step of its own");

// Everything the start-up may have started, taken down in one order on every
// path: graphics workers in card order, then the music worker, then the audio
// device, so that its callback never logs into a logger that is gone. Each
// step is announced to the shutdown's watch.
struct Pipelines {
    Pipelines(Allocator& allocator, CardLoss onCardLoss, ShutdownWatch& watch) noexcept
        : music{allocator, onCardLoss}, graphics{allocator, onCardLoss}, watch{watch} {}
    ~Pipelines() {
        ReleaseReport released;
        graphics.stop(released, [&](std::size_t card) noexcept { watch.waitingFor(graphicsWorkerStep(card)); });
        watch.waitingFor(ShutdownStep::musicWorker);
        music.stop(released);
        released.write();  // every card link is given back
        watch.waitingFor(ShutdownStep::audioDevice);
        if (audio) audio->close();
        watch.waitingFor(ShutdownStep::none);
    }

    std::optional<AudioDevice> audio;
    MusicWorker music;
    GraphicsWorkers graphics;
    ShutdownWatch& watch;
};

// The window did not open: why, in the log and on standard error.
Error windowFailed(Error error) {
    const std::string_view reason = lastPlatformError();
    beginRecord(records::windowFailed)
        .addMessage()
        .addString("reason", reason)
        .emit();
    StandardErrorLine{"error: window: Could not open the window: "}.add(reason).write();
    return error;
}

// How the music start-up ended, when it did not fail.
enum class MusicStart : std::uint8_t { playing, closeRequested };

// The music card failed during the sample upload: with VEMRA_RECONNECT=1 it
// is reached again as the worker would reach it. Waiting for a card that may
// never come back, the crew must be able to give up as they would close the
// window: for the wait, and only for it, a close signal is a close request
// (before and after it, until the window exists, a signal ends the process as
// it always has). True when the card is back and no close was asked for.
bool reachMusicCardAgain(MusicWorker& music) noexcept {
    if (!music.reconnects()) return false;
    // A signal whose handler would not install keeps its default action,
    // which ends the wait too, with the process.
    installCloseSignals();
    const bool back = music.reachAgainWhileHeld(closeSignalWake(), closeSignalled);
    restoreDefaultSignalActions();
    // A signal may have come after the card was back, before the default returned.
    return back && !closeSignalled();
}

// The music start-up: the card, its worker (held), the samples, the audio
// stream, then the worker is let go. A close asked for while the upload
// waits for its card ends the start-up as a close of the window would.
Result<MusicStart> startMusic(Allocator& allocator, const Options& options, Pcsc& pcsc, Pipelines& pipelines) {
    MusicWorker& music = pipelines.music;
    if (Status started = music.start(*options.cardMsx, songBuffer(), pcsc); !started) return started.error();
    if (options.cardMsxInit) {
        const Status uploaded = msxInit(
            allocator, options, music.link(), [&] { music.waitForSelect(); },
            [&] { return reachMusicCardAgain(music); });
        if (!uploaded) {
            music.stop();
            // Only the wait takes close signals: a request came during it.
            if (music.reconnects() && closeSignalled()) return MusicStart::closeRequested;
            return uploaded.error();
        }
    }
    pipelines.audio = audioInit(songBuffer());
    music.releaseHold();
    return MusicStart::playing;
}

bool environmentSays(const char* name) noexcept {
    const char* const value = std::getenv(name);
    return value != nullptr && std::string_view{value} == "1";
}

// VEMRA_FULLSCREEN=1 starts the show on the whole screen, VEMRA_SCREEN=N on
// screen N: a crew at a projector needs no key press and no dragging, and the
// command line stays as it is.
WindowMode startingWindowMode() noexcept {
    return environmentSays("VEMRA_FULLSCREEN") ? WindowMode::fullscreen : WindowMode::windowed;
}

// VEMRA_RECONNECT=1: a card that fails (knocked loose, its reader dropped
// out, pcscd restarted) is tried again every second and comes back into the
// show, instead of leaving a quarter of the picture, or the song, stopped.
CardLoss onCardLoss() noexcept {
    return environmentSays("VEMRA_RECONNECT") ? CardLoss::reconnect : CardLoss::stop;
}

// What VEMRA_SCREEN says, when it is set: a number, or a text that names no
// screen at all.
struct ScreenAsked {
    std::string_view text;
    std::optional<std::uint32_t> number;
};

std::optional<ScreenAsked> screenAsked() noexcept {
    const char* const value = std::getenv("VEMRA_SCREEN");
    if (value == nullptr) return std::nullopt;
    ScreenAsked asked{value, std::nullopt};
    std::uint32_t number = 0;
    const char* const end = value + asked.text.size();
    const auto [stop, error] = std::from_chars(value, end, number);
    if (!asked.text.empty() && stop == end && error == std::errc{}) asked.number = number;
    return asked;
}

// The screen asked for is not there: the crew learns which are, on standard
// error and in the log, and the show goes on on the first screen.
void warnScreenMissing(const ScreenAsked& asked, const Window& window) {
    std::string screens;
    for (std::size_t index = 0; index < window.screens().size(); ++index) {
        const ScreenBounds& screen = window.screens()[index];
        if (index > 0) screens += "; ";
        screens += std::to_string(index) + ": " + std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                   " at " + std::to_string(screen.x) + "," + std::to_string(screen.y);
    }
    beginRecord(records::screenMissing)
        .addMessage()
        .addString("screen", asked.text)
        .addString("screens", screens)
        .emit();
    // Outside text is not echoed to a terminal: only a number is repeated.
    StandardErrorLine line{"warning: VEMRA_SCREEN"};
    if (asked.number) line.add("=").addDecimal(*asked.number).add(": no such screen");
    else line.add(" is not a screen number");
    line.add(" (screens: ").add(screens.empty() ? "none listed" : screens).add("): opening on the first screen").write();
}

Status runPlayer(Allocator& allocator, const Options& options, Pcsc& pcsc) {
    ShutdownWatch watch{allocator};  // declared first: it outlasts the pipelines' stop
    Pipelines pipelines{allocator, onCardLoss(), watch};
    if (options.cardMsx) {
        const Result<MusicStart> music = startMusic(allocator, options, pcsc, pipelines);
        if (!music) return music.error();
        // The start-up is undone as a close of the window would end the run: exit 0.
        if (music.value() == MusicStart::closeRequested) return {};
    }
    if (Status graphics = pipelines.graphics.start(options, pcsc); !graphics) return graphics;

    // The signals become close requests once the window exists: until then
    // they end the process as they would any other.
    const std::optional<ScreenAsked> screen = screenAsked();
    WindowSettings settings;
    settings.mode = startingWindowMode();
    settings.closeRequested = closeSignalled;
    // A text that is no number asks for a screen that cannot exist.
    if (screen) settings.screen = screen->number.value_or(std::numeric_limits<std::uint32_t>::max());
    Result<Window> opened = Window::open(settings);
    if (!opened) return windowFailed(opened.error());
    if (!installCloseSignals()) return windowFailed(Error::Unexpected);
    Window& window = opened.value();
    if (screen && !window.screenFound()) warnScreenMissing(*screen, window);
    window.setTargetFps(showFramesPerSecond);
    // Without a music card there is no stream, and without a device no sound:
    // either way the picture goes on.
    FrameLoopHooks hooks;
    hooks.startPlayback = [&] { playSong(pipelines.audio); };
    if (options.cardMsx) hooks.musicFigures = [&] { return pipelines.music.figures(); };
    runFrameLoop(window, pipelines.graphics.jobs(), hooks);
    const bool lostDisplay = window.lostDisplay();
    window.close();
    watch.arm();
    if (lostDisplay) {
        StandardErrorLine{"error: window: Lost the connection to the display"}.write();
        return Error::NoDevice;
    }
    return {};
}

// Everything between the default logger set-up and its teardown. The Options
// live in this frame, so they are released after every worker has been
// joined and before the logger goes down, on every path.
Status runWithLogger(Allocator& allocator, std::span<const char* const> arguments, Pcsc& pcsc) {
    Result<Options> parsed = parseCommandLine(allocator, arguments);
    if (!parsed) return parsed.error();
    const Options& options = parsed.value();

    if (!options.logPath) {
        beginRecord(records::logPathMissing).addMessage().emit();
        usage(options.programName);
        return Error::ArgMissing;
    }

    LogConfig fileLog = fileLogConfig(*options.logPath);
    fileLog.writerRecords = {&records::logLinesLost, &records::logReplaced};
    if (Status setUp = logSetup(allocator, fileLog); !setUp) return setUp;
    // First in the file: the runs of two players writing one log are told
    // apart by it.
    beginRecord(records::playerStarted).addMessage().addInt("pid", static_cast<std::uint64_t>(::getpid())).emit();
    return runPlayer(allocator, options, pcsc);
}

}  // namespace

Status runMainRoutine(Allocator& allocator, std::span<const char* const> arguments, Pcsc& pcsc) {
    if (Status defaultLog = logSetup(allocator, defaultLogConfig); !defaultLog) return defaultLog;
    Status outcome = runWithLogger(allocator, arguments, pcsc);
    logTeardown();
    return outcome;
}

}  // namespace vemra
