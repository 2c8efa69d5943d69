// vemra-check's predicted frame rate against what the real player then
// reaches on the same virtual cards: one card service per case, vemra-check
// --json on it (100 blocks a card), then the player, headless, measured for
// 5 s after a second of warm-up. Goal: the prediction within 2 % of the
// player (|error_%| <= 2). hand_over_ms is what the player's block cycle
// took beyond the check's median round trip: what the frame loop adds, the
// figure the prediction accounts for.
//
// Runs by hand (each case takes several seconds of real time):
//   cmake --build --preset release --target check_prediction_bench
//   build/release/bench/check/check_prediction_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchsupport/player_run.hpp"
#include "testsupport/run_process.hpp"

namespace {

using vemra::bench::cardServiceOrSkip;
using vemra::bench::measurePlayer;
using vemra::bench::PlayerRun;

// Arguments: graphics cards, card latency in ms.
void Prediction(benchmark::State& state) {
    const auto cards = static_cast<unsigned>(state.range(0));
    const vemra::bench::CardServiceOptions serviceCards{
        .graphicsCards = cards, .musicCard = false, .latency = std::to_string(state.range(1)) + "ms"};
    const vemra::test::CardService* const service = cardServiceOrSkip(state, serviceCards);
    if (service == nullptr) return;

    std::vector<std::string> arguments{VEMRA_CHECK, "--json", "--blocks", "100"};
    const std::vector<std::string> readers = service->readerOptions();
    arguments.insert(arguments.end(), readers.begin(), readers.end());

    for (auto _ : state) {
        const vemra::test::ProcessResult check = vemra::test::runProcess(VEMRA_CHECK, arguments);
        const nlohmann::json report = nlohmann::json::parse(check.standardOutput, nullptr, false);
        if (report.is_discarded() || !report["picture"]["fps"].is_number())
            return state.SkipWithError(("vemra-check gave no prediction: " + check.standardOutput).c_str());
        const double predicted = report["picture"]["fps"].get<double>();
        double slowestMedianMs = 0;
        for (const auto& card : report["cards"])
            slowestMedianMs = std::max(slowestMedianMs, card["round_trip_ms"]["median"].get<double>());

        const std::optional<PlayerRun> run = measurePlayer(state, serviceCards, {.warmUpMs = 1000, .measureMs = 5000});
        if (!run) return;
        double frames = 0;
        for (const auto& record : run->records) {
            const std::int64_t ts = record.number("@ts");
            if (record.from(vemra::bench::frameRecord) && ts >= run->measureBegin && ts < run->measureEnd) ++frames;
        }
        const double seconds = run->measuredSeconds();
        const double reached = frames / seconds;
        state.SetIterationTime(seconds);
        state.counters["predicted"] = predicted;
        state.counters["reached"] = reached;
        state.counters["error_%"] = (predicted - reached) / reached * 100;
        state.counters["median_ms"] = slowestMedianMs;
        // Each card delivers 2 * fps / cards blocks a second.
        state.counters["hand_over_ms"] = reached < 61 ? 1000 * cards / (2 * reached) - slowestMedianMs : 0;
    }
}
BENCHMARK(Prediction)
    ->ArgNames({"cards", "latency_ms"})
    ->Args({1, 20})
    ->Args({2, 20})
    ->Args({2, 30})
    ->Args({3, 30})
    ->Args({4, 35})
    ->Args({4, 40})
    ->Args({4, 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
