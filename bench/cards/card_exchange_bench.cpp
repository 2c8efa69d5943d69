// Round trips through the real stack (pcsc-lite, a private pcscd, the vpcd
// driver, vemra-cards) without added card latency. The goal is under 200 us
// per graphics block round trip.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "benchsupport/player_run.hpp"
#include "testbed/pcsc_client.hpp"

namespace {

using vemra::bench::cardServiceOrSkip;
using vemra::test::Bytes;
using vemra::test::PcscClient;

// One graphics card and the music card, without added latency.
const vemra::bench::CardServiceOptions twoCards{.graphicsCards = 1};

// Five header bytes, the last of them the length 08, then the eight-byte applet identifier; the
// music select differs only in the identifier's fifth byte.
const Bytes selectGraphics{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05, 0x1A};
const Bytes selectMusic{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x07, 0xB9, 0x05, 0x1A};

// `request` is a copy because its bytes 2 and 3 are rewritten on every pass; `answerSize` counts
// the two status bytes too.
void roundTrips(benchmark::State& state, const std::string& reader, const Bytes& select, Bytes request,
                std::size_t answerSize) {
    PcscClient client;
    // Connecting and selecting stay ahead of the loop, so neither is timed.
    if (client.connect(reader) != 0 || client.transmit(select).answer.size() != 2) {
        state.SkipWithError("cannot connect and select");
        return;
    }
    std::uint16_t counter = 0;
    for (auto _ : state) {
        // High byte first: 300 is sent as 01 2C, and after 65535 the counter wraps to 0.
        request[2] = std::uint8_t(counter >> 8);
        request[3] = std::uint8_t(counter);
        ++counter;
        auto exchange = client.transmit(request);
        if (exchange.answer.size() != answerSize) {
            // SkipWithError does not leave the loop by itself, hence the return.
            state.SkipWithError("wrong answer length");
            return;
        }
        benchmark::DoNotOptimize(exchange.answer.data());
    }
    state.counters["exchanges_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void GraphicsBlockRoundTrip(benchmark::State& state) {
    // FC asks for 252 bytes; with the status word that makes 254.
    if (const auto* service = cardServiceOrSkip(state, twoCards))
        roundTrips(state, service->graphicsReader(0), selectGraphics, {0xA0, 0xB0, 0x00, 0x00, 0xFC}, 254);
}
// Wall time, since the work done in other processes is missing from this thread's CPU time.
BENCHMARK(GraphicsBlockRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void MusicBlockRoundTrip(benchmark::State& state) {
    // A length byte of 00 means 256, so 258 with the status word.
    if (const auto* service = cardServiceOrSkip(state, twoCards))
        roundTrips(state, service->musicReader(), selectMusic, {0xA0, 0xCF, 0x00, 0x00, 0x00}, 258);
}
BENCHMARK(MusicBlockRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
