// The whole vemra-check run against the private card service, every card at
// 20 ms a block, 50 blocks each: one graphics card alone, then four graphics
// cards and the music card. The cards are measured in parallel, so five
// should take little more than one card's 50 round trips (about 1 s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchsupport/player_run.hpp"
#include "testsupport/run_process.hpp"

namespace {

using vemra::bench::cardServiceOrSkip;

const vemra::bench::CardServiceOptions fiveCards{.latency = "20ms"};

// `readers`: the check's options naming the cards it measures.
void checkCards(benchmark::State& state, const std::vector<std::string>& readers) {
    std::vector<std::string> arguments{VEMRA_CHECK, "--blocks", "50"};
    arguments.insert(arguments.end(), readers.begin(), readers.end());
    for (auto _ : state) {
        const vemra::test::ProcessResult result = vemra::test::runProcess(VEMRA_CHECK, arguments);
        // One card alone is too slow for 62 fps (exit 1); five make it (exit 0).
        if (result.exitStatus < 0 || result.exitStatus > 1 || result.standardOutput.find("ok") == std::string::npos) {
            state.SkipWithError(("vemra-check failed: " + result.standardOutput + result.standardError).c_str());
            return;
        }
    }
    state.counters["cards"] = static_cast<double>(readers.size() / 2);
}

void OneCard(benchmark::State& state) {
    if (const auto* service = cardServiceOrSkip(state, fiveCards)) checkCards(state, service->graphicsReaderOptions(1));
}
BENCHMARK(OneCard)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void FiveCards(benchmark::State& state) {
    if (const auto* service = cardServiceOrSkip(state, fiveCards)) checkCards(state, service->readerOptions());
}
BENCHMARK(FiveCards)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
