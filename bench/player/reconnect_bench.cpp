// With VEMRA_RECONNECT=1: how soon a graphics card that was pulled and pushed
// back paints again. Goal: its first half-frame on the screen within 1.5 s of
// its return.
//
// Two virtual graphics cards, headless; card 1 is pulled at its 60th block
// and pushed back D later (the argument, in ms: values off the player's
// one-second grid of tries). The card's return is taken as its stop record's
// time plus D (the card goes the moment it fails the exchange), so the
// figures are a few milliseconds short, if anything. Each repetition needs a
// fresh card service: a card is pulled once in its life.
//
//   return_to_back_ms     the return until the player's record that the card is back
//   return_to_painted_ms  the return until the frame loop took its first half-frame
//
//   cmake --build build/release --target player_reconnect_bench
//   build/release/bench/player/player_reconnect_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <string>

#include "player_run.hpp"

namespace {

using vemra::bench::PlayerRun;
using vemra::bench::PlayerRunOptions;
using vemra::bench::runPlayerOrSkip;

void ReturnToFirstPaintedHalfFrame(benchmark::State& state) {
    const auto outMs = state.range(0);
    for (auto _ : state) {
        vemra::test::CardServiceOptions serviceOptions;
        serviceOptions.graphicsCards = 2;
        serviceOptions.musicCard = false;
        serviceOptions.cardOptions = {"gfx1:out@60=" + std::to_string(outMs) + "ms"};
        const vemra::test::CardService service{serviceOptions};
        if (!service.started()) {
            state.SkipWithError(service.failure().c_str());
            return;
        }
        PlayerRunOptions options;
        options.player = VEMRA_PLAYER;
        options.graphicsCards = 2;
        options.reconnect = true;
        options.warmUpMs = 0;
        // Card 1's 60th block comes about two seconds in; then out, back, and a while painting.
        options.measureMs = 2500 + double(outMs) + 3000;
        const std::optional<PlayerRun> measured = runPlayerOrSkip(state, service, options);
        if (!measured) return;

        double stopTs = -1, backTs = -1, paintedTs = -1;
        for (const auto& record : measured->records) {
            if (record.field("id") != 1) continue;
            if (stopTs < 0 && (record.src == vemra::records::gfxTransmitFailed.src ||
                               record.src == vemra::records::gfxResponseInvalid.src))
                stopTs = double(record.ts);
            else if (stopTs >= 0 && backTs < 0 && record.src == vemra::records::cardBack.src)
                backTs = double(record.ts);
            else if (backTs >= 0 && record.src == vemra::records::halfFrameTaken.src) {
                paintedTs = double(record.ts);
                break;
            }
        }
        if (paintedTs < 0) {
            state.SkipWithError("card 1 did not go, come back and paint within the run");
            return;
        }
        const double returnTs = stopTs + double(outMs);
        state.SetIterationTime((paintedTs - returnTs) / 1000.0);
        state.counters["return_to_back_ms"] = backTs - returnTs;
        state.counters["return_to_painted_ms"] = paintedTs - returnTs;
    }
}
BENCHMARK(ReturnToFirstPaintedHalfFrame)
    ->ArgName("out_ms")
    ->Arg(1300)
    ->Arg(2700)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
