// The player from its command line to its exit: logger, pipelines, window,
// frame loop and the shutdown in order.

#include "app/main_routine.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/close_signals.hpp"
#include "args/args.hpp"
#include "base/stderr.hpp"
#include "graphics/graphics.hpp"
#include "log/log.hpp"
#include "music/music.hpp"
#include "platform/window.hpp"
#include "records/records.hpp"
#include "shutdown_watch.hpp"

namespace vemra {
namespace {

// Everything the start-up may have started, taken down in one order on every
// path: graphics workers in card order, then the music worker, then the audio
// device, so that its callback never logs into a logger that is gone. Each
// step is announced to the shutdown's watch.
struct Pipelines {
    Pipelines(Allocator& allocator, CardLoss onCardLoss, ShutdownWatch& watch) noexcept
        : music{allocator, onCardLoss}, graphics{allocator, onCardLoss}, watch{watch} {}
    ~Pipelines() {
        graphics.stop([&](std::size_t card) noexcept { watch.waitingFor(ShutdownStep::graphicsWorker(card)); });
        watch.waitingFor(ShutdownStep::musicWorker);
        music.stop();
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
        .addString("message", records::windowFailed.message)
        .addString("reason", reason)
        .emit();
    StandardErrorLine{"error: window: Could not open the window: "}.add(reason).write();
    return error;
}

// The music start-up: the card, its worker (held), the samples, the audio
// stream, then the worker is let go.
Status startMusic(Allocator& allocator, const Options& options, const PcscApi& pcsc, Pipelines& pipelines) {
    MusicWorker& music = pipelines.music;
    if (Status started = music.start(*options.cardMsx, songBuffer(), pcsc); !started) return started;
    if (options.cardMsxInit) {
        const Status uploaded = msxInit(allocator, options, music.link(), [&] { music.waitForSelect(); });
        if (!uploaded) {
            music.stop();
            return uploaded;
        }
    }
    pipelines.audio = audioInit(songBuffer());
    music.releaseHold();
    return {};
}

bool environmentSays(const char* name) noexcept {
    const char* const value = std::getenv(name);
    return value != nullptr && std::string_view{value} == "1";
}

// VEMRA_FULLSCREEN=1 starts the show on the whole screen: a crew at a
// projector needs no key press, and the command line stays as it is.
WindowMode startingWindowMode() noexcept {
    return environmentSays("VEMRA_FULLSCREEN") ? WindowMode::fullscreen : WindowMode::windowed;
}

// VEMRA_RECONNECT=1: a card that fails (knocked loose, its reader dropped
// out, pcscd restarted) is tried again every second and comes back into the
// show, instead of leaving a quarter of the picture, or the song, stopped.
CardLoss onCardLoss() noexcept {
    return environmentSays("VEMRA_RECONNECT") ? CardLoss::reconnect : CardLoss::stop;
}

Status runPlayer(Allocator& allocator, const Options& options, const PcscApi& pcsc) {
    ShutdownWatch watch{allocator};  // declared first: it outlasts the pipelines' stop
    Pipelines pipelines{allocator, onCardLoss(), watch};
    if (options.cardMsx) {
        if (Status music = startMusic(allocator, options, pcsc, pipelines); !music) return music;
    }
    if (Status graphics = pipelines.graphics.start(options, pcsc); !graphics) return graphics;

    // The signals become close requests once the window exists: until then
    // they end the process as they would any other.
    Result<Window> opened = Window::open(startingWindowMode(), closeSignalled);
    if (!opened) return windowFailed(opened.error());
    if (!installCloseSignals()) return windowFailed(Error::Unexpected);
    Window& window = opened.value();
    window.setTargetFps(62);
    // Without a music card there is no stream, and without a device no sound:
    // either way the picture goes on.
    runFrameLoop(window, pipelines.graphics.jobs(), [&] { playSong(pipelines.audio); });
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
Status runWithLogger(Allocator& allocator, std::span<const char* const> arguments, const PcscApi& pcsc) {
    Result<Options> parsed = parseCommandLine(allocator, arguments);
    if (!parsed) return parsed.error();
    const Options& options = parsed.value();

    if (!options.logPath) {
        beginRecord(records::logPathMissing).addString("message", records::logPathMissing.message).emit();
        usage(options.programName);
        return Error::ArgMissing;
    }

    if (Status fileLog = logSetup(allocator, fileLogConfig(*options.logPath)); !fileLog) return fileLog;
    return runPlayer(allocator, options, pcsc);
}

}  // namespace

Status runMainRoutine(Allocator& allocator, std::span<const char* const> arguments, const PcscApi& pcsc) {
    if (Status defaultLog = logSetup(allocator, defaultLogConfig); !defaultLog) return defaultLog;
    Status outcome = runWithLogger(allocator, arguments, pcsc);
    logTeardown();
    return outcome;
}

}  // namespace vemra
