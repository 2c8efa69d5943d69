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

#include "benchsupport/player_run.hpp"

namespace {

using vemra::bench::measurePlayer;
using vemra::bench::PlayerRun;
using vemra::bench::ServiceUse;
namespace records = vemra::records;

void ReturnToFirstPaintedHalfFrame(benchmark::State& state) {
    const auto outMs = state.range(0);
    const vemra::bench::CardServiceOptions cards{
        .graphicsCards = 2, .musicCard = false, .cardOptions = {"gfx1:out@60=" + std::to_string(outMs) + "ms"}};
    for (auto _ : state) {
        // Card 1's 60th block comes about two seconds in; then out, back, and a while painting.
        const std::optional<PlayerRun> measured = measurePlayer(
            state, cards, {.warmUpMs = 0, .measureMs = 2500 + double(outMs) + 3000, .reconnect = true}, ServiceUse::fresh);
        if (!measured) return;

        double stopTs = -1, backTs = -1, paintedTs = -1;
        for (const auto& record : measured->records) {
            if (record.number("id") != 1) continue;
            const auto ts = double(record.number("@ts"));
            if (stopTs < 0 && (record.from(records::gfxTransmitFailed.src) || record.from(records::gfxResponseInvalid.src)))
                stopTs = ts;
            else if (stopTs >= 0 && backTs < 0 && record.from(records::cardBack.src))
                backTs = ts;
            else if (backTs >= 0 && record.from(records::halfFrameTaken.src)) {
                paintedTs = ts;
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
