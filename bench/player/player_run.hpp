#pragma once
// One run of the real player against the private card service, headless, for
// the pipeline benchmarks: the player is started with the cards asked for,
// measured for a fixed time counted from its first frame record, stopped the
// way a user stops it (SIGTERM), and its log is handed back for the figures.
//
//   PlayerRunOptions options{.player = VEMRA_PLAYER, .graphicsCards = 4};
//   PlayerRun run = runPlayer(service, options);
//   if (!run.failure.empty()) ... ;
//   count run.records with src == frameRecord between run.measureBegin and run.measureEnd

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "records/records.hpp"
#include "testbed/card_service.hpp"

namespace vemra::bench {

// The "@src" values the figures are computed from.
inline constexpr std::string_view frameRecord = records::displayPosition.src;
inline constexpr std::string_view writerRecord = records::msxWriter.src;
inline constexpr std::string_view readerRecord = records::audioReader.src;

struct PlayerRunOptions {
    std::string player;              // the binary
    unsigned graphicsCards = 0;      // --card-gfx-0 .. --card-gfx-{n-1}, from the service's readers
    bool musicCard = false;          // --card-msx
    double warmUpMs = 1000;          // after the first frame record, not measured
    double measureMs = 4000;         // then measured
    std::string display;             // an X display (":3") for the window; empty: headless
    bool fullscreen = false;         // VEMRA_FULLSCREEN=1
    bool reconnect = false;          // VEMRA_RECONNECT=1
    std::function<void(pid_t)> onFirstFrame;  // given the player's pid, before the warm-up
    pid_t displayServer = -1;        // measured beside the player, when given
    double sampleEveryMs = 0;        // above 0: the player's memory and CPU time sampled this often
};

// The player process at one moment of the measurement.
struct ProcessSample {
    double ms = 0;                   // real-time clock, on the scale of RunRecord::ts
    double residentKiB = 0;          // resident set size
    double cpuMs = 0;                // CPU time of all its threads so far, user and system
};

// One log line, reduced to what the figures need.
struct RunRecord {
    std::int64_t ts = 0;             // "@ts": milliseconds of the real-time clock
    std::string src;                 // "@src"
    std::string line;                // the whole line, for field()

    // The integer value of `key`, or -1 when the line has none.
    std::int64_t field(std::string_view key) const;
};

struct PlayerRun {
    std::string failure;             // empty when the run went as planned
    int exitStatus = -1;
    // Real-time clock in milliseconds, on the same scale as RunRecord::ts.
    double firstFrameMs = 0;
    double measureBegin = 0;
    double measureEnd = 0;
    // The player's own CPU time (all its threads, user and system) between
    // measureBegin and measureEnd, as a percentage of one core.
    double cpuPercent = 0;
    double displayServerCpuPercent = 0;  // the same for PlayerRunOptions::displayServer
    std::vector<ProcessSample> samples;  // from measureBegin to measureEnd, when asked for
    std::vector<RunRecord> records;     // in file order
    std::string audio;               // every byte the audio device received
};

// Needs a started service holding at least the cards asked for.
PlayerRun runPlayer(const vemra::test::CardService& service, const PlayerRunOptions& options);

// The service for the given cards and latencies, started on first use and
// kept while the next caller asks for the same; only one exists at a time.
const vemra::test::CardService& cardService(const vemra::test::CardServiceOptions& options);

// The started service, or nullptr after the benchmark was told why it is skipped.
inline const vemra::test::CardService* cardServiceOrSkip(benchmark::State& state,
                                                            const vemra::test::CardServiceOptions& options) {
    const vemra::test::CardService& service = cardService(options);
    if (service.started()) return &service;
    state.SkipWithError(service.failure().c_str());
    return nullptr;
}

// The run, or nothing after the benchmark was told why it is skipped.
inline std::optional<PlayerRun> runPlayerOrSkip(benchmark::State& state, const vemra::test::CardService& service,
                                                const PlayerRunOptions& options) {
    PlayerRun run = runPlayer(service, options);
    if (run.failure.empty()) return run;
    state.SkipWithError(run.failure.c_str());
    return std::nullopt;
}

}  // namespace vemra::bench
