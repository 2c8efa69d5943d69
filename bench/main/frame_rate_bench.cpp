// Frame rate of the real player against virtual graphics cards with a given
// latency, next to the ideal min(62, N / (2 L)): N cards each deliver one
// half-frame per L, and a frame needs two. Goal: at least 97 % of the ideal
// in every cell. Also the player's own CPU use in steady state (goal: at most
// 10 % of one core with four cards of 20 ms), and the same with the polling
// waits of vemra-polling for comparison.
//
// Runs by hand (each case takes several seconds of real time):
//   build/bench-release/bench/main/main_frame_rate_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "player_run.hpp"

namespace {

using vemra::bench::cardService;
using vemra::bench::PlayerRunOptions;
using vemra::bench::runPlayer;

constexpr std::string_view halfFrameRecord = "src/main:347:63 (main.main)";
constexpr double warmUpMs = 1000;
constexpr double measureMs = 5000;

enum class WaitKind : int { futex = 0, polling = 1 };

// Arguments: graphics cards, card latency in ms, WaitKind, music card (0/1).
void FrameRate(benchmark::State& state) {
    const auto cards = static_cast<unsigned>(state.range(0));
    const auto latencyMs = static_cast<double>(state.range(1));
    const auto wait = static_cast<WaitKind>(state.range(2));
    const bool music = state.range(3) != 0;
#ifdef VEMRA_PLAYER_POLLING
    const std::string player = wait == WaitKind::polling ? VEMRA_PLAYER_POLLING : VEMRA_PLAYER;
#else
    if (wait == WaitKind::polling) {
        state.SkipWithError("vemra-polling not built: configure with -DVEMRA_POLL_WAIT=ON");
        return;
    }
    const std::string player = VEMRA_PLAYER;
#endif

    vemra::testing::CardServiceOptions serviceOptions;
    serviceOptions.graphicsCards = cards;
    serviceOptions.musicCard = music;
    serviceOptions.latency = std::to_string(state.range(1)) + "ms";
    const auto& service = cardService(serviceOptions);
    if (!service.started()) {
        state.SkipWithError(service.failure().c_str());
        return;
    }

    const double ideal = std::min(62.0, cards / (2.0 * latencyMs / 1000.0));
    for (auto _ : state) {
        PlayerRunOptions options;
        options.player = player;
        options.graphicsCards = cards;
        options.musicCard = music;
        options.warmUpMs = warmUpMs;
        options.measureMs = measureMs;
        const auto run = runPlayer(service, options);
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            return;
        }
        state.SetIterationTime((run.measureEnd - run.measureBegin) / 1000.0);

        // Records stamped in [begin, end): whole milliseconds against a window
        // of seconds, so the count is off by at most one frame.
        double frames = 0;
        double halves = 0;
        for (const auto& record : run.records) {
            if (record.ts < run.measureBegin || record.ts >= run.measureEnd) continue;
            if (record.src == vemra::bench::frameRecord) ++frames;
            else if (record.src == halfFrameRecord) ++halves;
        }
        const double seconds = (run.measureEnd - run.measureBegin) / 1000.0;
        const double fps = frames / seconds;
        state.counters["fps"] = fps;
        state.counters["ideal"] = ideal;
        state.counters["of_ideal_%"] = fps / ideal * 100.0;
        state.counters["halves_per_frame"] = frames > 0 ? halves / frames : 0;
        state.counters["cpu_%"] = run.cpuPercent;
    }
}

void frameRateTable(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cards", "latency_ms", "polling", "music"});
    for (int latency : {5, 10, 20})
        for (int cards = 1; cards <= 4; ++cards) b->Args({cards, latency, int(WaitKind::futex), 0});
}
BENCHMARK(FrameRate)->Apply(frameRateTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The CPU goal's case, the futex waits against the polling ones, without and
// with the music card (20 ms a block too).
void cpuComparison(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cards", "latency_ms", "polling", "music"});
    b->Args({4, 20, int(WaitKind::futex), 1});
    b->Args({4, 20, int(WaitKind::polling), 0});
    b->Args({4, 20, int(WaitKind::polling), 1});
}
BENCHMARK(FrameRate)->Name("PlayerCpu")->Apply(cpuComparison)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
