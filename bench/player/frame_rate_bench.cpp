// Frame rate of the real player against virtual graphics cards with a given
// latency, next to the ideal min(62, N / (2 L)): N cards each deliver one
// half-frame per L, and a frame needs two. Goal: at least 97 % of the ideal
// in every cell. Also the player's own CPU use in steady state (goal: at most
// 10 % of one core with four cards of 20 ms), and the same with the polling
// waits of vemra-polling for comparison.
//
// Beside the ideal, each case measures what the virtual cards' path really
// takes per block (round_trip_ms, by a bare PC/SC client just before the run)
// and the rate that allows (achievable), so a shortfall can be told apart:
// the cards' path, or the player. block_wait_ms is how long a delivered block
// waits for the display to take it.
//
// Runs by hand (each case takes several seconds of real time); vemra-polling
// needs -DVEMRA_POLL_WAIT=ON:
//   cmake --preset release -B build/bench-release -DVEMRA_POLL_WAIT=ON
//   cmake --build build/bench-release --target player_frame_rate_bench
//   build/bench-release/bench/player/player_frame_rate_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "benchsupport/player_run.hpp"
#include "protocol/show.hpp"
#include "testbed/pcsc_client.hpp"

namespace {

using vemra::bench::cardServiceOrSkip;
using vemra::bench::CardServiceOptions;
using vemra::bench::measurePlayer;
using vemra::bench::PlayerRun;
using vemra::bench::PlayerRunOptions;

constexpr std::string_view halfFrameRecord = vemra::records::halfFrameTaken.src;
constexpr std::string_view blockRecord = vemra::records::gfxBlockRequest.src;

constexpr double warmUpMs = 1000;
constexpr double measureMs = 5000;

// One graphics block round trip through the whole cards path (pcsc-lite,
// pcscd, the vpcd driver, vemra-cards with its latency), in ms, measured by a
// bare client for about `durationMs`; -1 when the card does not answer. The
// ideal counts the card's latency alone; this is what the path really takes.
double roundTripMs(const std::string& reader, double durationMs) {
    vemra::test::PcscClient client;
    const vemra::test::Bytes select{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05, 0x1A};
    if (client.connect(reader) != 0 || client.transmit(select).answer.size() != 2) return -1;
    vemra::test::Bytes request{0xA0, 0xB0, 0x00, 0x00, 0xFC};
    const auto begin = std::chrono::steady_clock::now();
    double elapsedMs = 0;
    int exchanges = 0;
    while (elapsedMs < durationMs) {
        request[1] = static_cast<std::uint8_t>(0xB0 | (exchanges & 1));
        request[3] = static_cast<std::uint8_t>(exchanges >> 1);
        if (client.transmit(request).answer.size() != 254) return -1;
        ++exchanges;
        elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    }
    return elapsedMs / exchanges;
}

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

    const CardServiceOptions serviceCards{
        .graphicsCards = cards, .musicCard = music, .latency = std::to_string(state.range(1)) + "ms"};
    const vemra::test::CardService* const service = cardServiceOrSkip(state, serviceCards);
    if (service == nullptr) return;

    const double ideal = std::min(double(vemra::showFramesPerSecond), cards / (2.0 * latencyMs / 1000.0));
    const double roundTrip = roundTripMs(service->graphicsReader(0), 1500);
    if (roundTrip < 0) {
        state.SkipWithError("graphics card 0 does not answer a bare client");
        return;
    }
    const double achievable = std::min(double(vemra::showFramesPerSecond), cards / (2.0 * roundTrip / 1000.0));
    for (auto _ : state) {
        const std::optional<PlayerRun> measured =
            measurePlayer(state, serviceCards, {.player = player, .warmUpMs = warmUpMs, .measureMs = measureMs});
        if (!measured) return;
        const PlayerRun& run = *measured;
        state.SetIterationTime(run.measuredSeconds());

        // Records stamped in [begin, end): whole milliseconds against a window
        // of seconds, so the count is off by at most one frame.
        double frames = 0;
        double halves = 0;
        // How long a delivered block waits for the display to take it: from
        // the worker's record of the block ("id", "frame" F:H, logged once
        // the answer is in) to the display's record of taking it, logged
        // right before the worker is released. Whole milliseconds each, so
        // the mean is good to a fraction of a millisecond.
        std::map<std::pair<std::int64_t, std::string>, std::int64_t> delivered;
        double waited = 0;
        double waits = 0;
        // The file interleaves the threads' records in batches: collect every
        // block first. A run is far too short for the frame number to wrap.
        for (const auto& record : run.records)
            if (record.from(blockRecord)) delivered[{record.number("id"), record["frame"]}] = record.number("@ts");
        for (const auto& record : run.records) {
            const std::int64_t ts = record.number("@ts");
            if (ts < run.measureBegin || ts >= run.measureEnd) continue;
            if (record.from(vemra::bench::frameRecord)) {
                ++frames;
            } else if (record.from(halfFrameRecord)) {
                ++halves;
                const std::string taken = record["frame"];
                const auto block = delivered.find({record.number("id"), taken.substr(0, taken.find(' '))});
                if (block != delivered.end()) {
                    waited += double(ts - block->second);
                    ++waits;
                }
            }
        }
        const double seconds = (run.measureEnd - run.measureBegin) / 1000.0;
        const double fps = frames / seconds;
        state.counters["fps"] = fps;
        state.counters["ideal"] = ideal;
        state.counters["of_ideal_%"] = fps / ideal * 100.0;
        state.counters["round_trip_ms"] = roundTrip;
        state.counters["achievable"] = achievable;
        state.counters["of_achievable_%"] = fps / achievable * 100.0;
        state.counters["halves_per_frame"] = frames > 0 ? halves / frames : 0;
        state.counters["cpu_%"] = run.cpuPercent;
        state.counters["block_wait_ms"] = waits > 0 ? waited / waits : -1;
    }
}

void frameRateTable(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cards", "latency_ms", "polling", "music"});
    for (int latency : {5, 10, 20})
        for (int cards = 1; cards <= 4; ++cards) b->Args({cards, latency, int(WaitKind::futex), 0});
}
BENCHMARK(FrameRate)->Apply(frameRateTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The futex waits against the polling ones: the CPU goal's case, without and
// with the music card (20 ms a block too), and a card-bound case, where every
// half-frame costs two thread wake-ups (worker to display, display to worker).
void waitComparison(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cards", "latency_ms", "polling", "music"});
    b->Args({4, 20, int(WaitKind::futex), 1});
    b->Args({4, 20, int(WaitKind::polling), 0});
    b->Args({4, 20, int(WaitKind::polling), 1});
    b->Args({1, 10, int(WaitKind::polling), 0});
}
BENCHMARK(FrameRate)->Name("Waits")->Apply(waitComparison)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
