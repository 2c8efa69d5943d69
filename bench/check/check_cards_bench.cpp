// The whole vemra-check run against the private card service, every card at
// 20 ms a block, 50 blocks each: one graphics card alone, then four graphics
// cards and the music card. The cards are measured in parallel, so five
// should take little more than one card's 50 round trips (about 1 s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "testbed/card_service.hpp"
#include "testsupport/run_process.hpp"

namespace {

using vemra::test::CardService;

const CardService& service() {
    static const CardService instance{[] {
        vemra::test::CardServiceOptions options;
        options.latency = "20ms";
        return options;
    }()};
    return instance;
}

void checkCards(benchmark::State& state, unsigned graphicsCards, bool music) {
    if (!service().started()) {
        state.SkipWithError(service().failure().c_str());
        return;
    }
    std::vector<std::string> arguments{VEMRA_CHECK, "--blocks", "50"};
    for (unsigned i = 0; i < graphicsCards; ++i)
        arguments.insert(arguments.end(), {"--card-gfx-" + std::to_string(i), service().graphicsReader(i)});
    if (music) arguments.insert(arguments.end(), {"--card-msx", service().musicReader()});
    for (auto _ : state) {
        const vemra::test::ProcessResult result = vemra::test::runProcess(VEMRA_CHECK, arguments);
        // One card alone is too slow for 62 fps (exit 1); five make it (exit 0).
        if (result.exitStatus < 0 || result.exitStatus > 1 || result.standardOutput.find("ok") == std::string::npos) {
            state.SkipWithError(("vemra-check failed: " + result.standardOutput + result.standardError).c_str());
            return;
        }
    }
    state.counters["cards"] = graphicsCards + (music ? 1 : 0);
}

void OneCard(benchmark::State& state) { checkCards(state, 1, false); }
BENCHMARK(OneCard)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void FiveCards(benchmark::State& state) { checkCards(state, 4, true); }
BENCHMARK(FiveCards)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
