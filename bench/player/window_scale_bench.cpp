// Frame rate and CPU of the real player when its picture is enlarged: in its
// 360 x 170 window (1x), in a window the user made 1080 x 510 (3x), and in
// fullscreen on a 1920 x 1080 screen (5x, 1800 x 850 on black), with a
// window manager and without one; and with the rehearsal overlay shown (F3).
// Goals: at least 61.5 frames a second in each, against a target of 62, and
// fullscreen at most twice the CPU of 1x, side by side in one run.
//
// The player runs on a private Xvfb, with four virtual graphics cards of
// 10 ms each (ideal rate 200 a second, so the pace is the window's alone).
// Xvfb has no GPU, so the player draws with SDL's software renderer, inside
// its own process: cpu_% counts the player with its drawing, and
// x_server_cpu_% what Xvfb spends taking the frames in.
//
//   cmake --build build/release --target player_window_scale_bench
//   build/release/bench/player/player_window_scale_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "benchsupport/player_run.hpp"
#include "testsupport/private_display.hpp"

namespace {

using vemra::bench::measurePlayer;
using vemra::bench::PlayerRun;
using vemra::bench::PlayerRunOptions;
using vemra::test::PrivateDisplay;

enum class Scale : int { window1x = 1, window3x = 3, fullscreen = 5 };

using vemra::test::WindowManager;

const PrivateDisplay& display(WindowManager manager) {
    static const PrivateDisplay managed{1920, 1080};
    static const PrivateDisplay bare{1920, 1080, WindowManager::none};
    return manager == WindowManager::evilwm ? managed : bare;
}

std::string playerWindow(pid_t player) {
    return "xdotool search --sync --pid " + std::to_string(player) + " --name '^Vemra$'";
}

// Arguments: Scale, overlay shown (1) or not (0), window manager (1) or not (0).
void ScaledFrameRate(benchmark::State& state) {
    const auto scale = static_cast<Scale>(state.range(0));
    const bool overlay = state.range(1) != 0;
    const WindowManager manager = state.range(2) != 0 ? WindowManager::evilwm : WindowManager::none;
    const PrivateDisplay& screen = display(manager);
    if (!screen.started()) {
        state.SkipWithError(screen.failure().c_str());
        return;
    }
    for (auto _ : state) {
        PlayerRunOptions options;
        options.warmUpMs = 1500;
        options.measureMs = 5000;
        options.display = screen.name();
        options.displayServer = screen.server();
        options.fullscreen = scale == Scale::fullscreen;
        options.onFirstFrame = [&](pid_t player) {
            if (scale == Scale::window3x) screen.run(playerWindow(player) + " windowsize --sync 1080 510");
            if (overlay) screen.run(playerWindow(player) + " windowfocus --sync key F3");
        };
        const std::optional<PlayerRun> measured =
            measurePlayer(state, {.graphicsCards = 4, .musicCard = false, .latency = "10ms"}, options);
        if (!measured) return;
        const PlayerRun& run = *measured;
        state.SetIterationTime(run.measuredSeconds());

        double frames = 0;
        double longestGapMs = 0;
        double previous = -1;
        for (const auto& record : run.records) {
            if (!record.from(vemra::bench::frameRecord)) continue;
            const auto ts = static_cast<double>(record.number("@ts"));
            if (ts < run.measureBegin || ts >= run.measureEnd) continue;
            ++frames;
            if (previous >= 0) longestGapMs = std::max(longestGapMs, ts - previous);
            previous = ts;
        }
        state.counters["fps"] = frames / ((run.measureEnd - run.measureBegin) / 1000.0);
        // Whole milliseconds: a steady 62 a second shows as 16 or 17.
        state.counters["longest_frame_ms"] = longestGapMs;
        state.counters["cpu_%"] = run.cpuPercent;
        state.counters["x_server_cpu_%"] = run.displayServerCpuPercent;
    }
}
BENCHMARK(ScaledFrameRate)
    ->ArgNames({"scale", "overlay", "wm"})
    ->Args({int(Scale::window1x), 0, 1})
    ->Args({int(Scale::window3x), 0, 1})
    ->Args({int(Scale::fullscreen), 0, 1})
    ->Args({int(Scale::fullscreen), 0, 0})
    ->Args({int(Scale::window1x), 1, 1})
    ->Args({int(Scale::fullscreen), 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
