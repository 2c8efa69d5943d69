// The show's frame rate while the log's disk is frozen (fsfreeze: every
// write to it waits, as on a hung network share), beside the same run on a
// disk that answers. Goal: unchanged. Four graphics cards of 10 ms and the
// music card; the frames are counted in the log, whose lines of the frozen
// time wait in the writer's queue and reach the file once the disk is
// thawed. Also what the run lost (lines_lost, from the log's own record;
// 0 while the stall is shorter than the queue bridges), the player's CPU,
// and what the log takes a second: how long a stall the queue bridges.
//
// Needs root, loop devices, mkfs.ext4 and fsfreeze; runs by hand:
//   build/release/bench/log/log_stall_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "benchsupport/player_run.hpp"
#include "testsupport/files.hpp"
#include "testsupport/freezable_file_system.hpp"

namespace {

using vemra::bench::CardServiceOptions;
using vemra::bench::measurePlayer;
using vemra::bench::PlayerRun;
using vemra::bench::PlayerRunOptions;

constexpr double warmUpMs = 1000;
constexpr double measureMs = 5000;
constexpr std::string_view linesLostRecord = vemra::records::logLinesLost.src;

enum class Disk : int { answering = 0, frozen = 1 };

void FrameRateWhileTheLogStalls(benchmark::State& state) {
    const auto disk = static_cast<Disk>(state.range(0));
    const vemra::test::TempDir scratch{"vemra-stall-bench"};
    vemra::test::FreezableFileSystem logDisk{scratch.path() / "disk"};
    if (!logDisk.mounted()) {
        state.SkipWithError(logDisk.failure().c_str());
        return;
    }
    const CardServiceOptions cards{.graphicsCards = 4, .musicCard = true, .latency = "10ms"};
    for (auto _ : state) {
        // Frozen for the measured time only: thawed before the player is
        // stopped, so that its lines of the frozen time reach the file.
        std::thread stall;
        PlayerRunOptions options{.warmUpMs = warmUpMs, .measureMs = measureMs};
        options.logPath = (logDisk.path() / "vemra.log").string();
        options.onFirstFrame = [&](pid_t) {
            if (disk == Disk::answering) return;
            stall = std::thread{[&, start = std::chrono::system_clock::now()] {
                std::this_thread::sleep_until(start + std::chrono::milliseconds{static_cast<int>(warmUpMs)});
                if (!logDisk.freeze()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds{static_cast<int>(measureMs)});
                logDisk.thaw();
            }};
        };
        const std::optional<PlayerRun> measured = measurePlayer(state, cards, options);
        if (stall.joinable()) stall.join();
        if (!measured) return;
        const PlayerRun& run = *measured;
        state.SetIterationTime(run.measuredSeconds());
        double frames = 0;
        double lost = 0;
        for (const auto& record : run.records) {
            const std::int64_t ts = record.number("@ts");
            if (record.from(vemra::bench::frameRecord) && ts >= run.measureBegin && ts < run.measureEnd) ++frames;
            if (record.from(linesLostRecord)) lost += static_cast<double>(record.number("lost__lines"));
        }
        // What the log takes over the whole run, and so how long a stall
        // the writer's queue bridges before lines are dropped.
        std::error_code error;
        const double logBytes = static_cast<double>(std::filesystem::file_size(options.logPath, error));
        const double runSeconds =
            run.records.empty() ? 0 : double(run.records.back().number("@ts") - run.records.front().number("@ts")) / 1000;
        if (runSeconds > 0 && logBytes > 0) {
            state.counters["log_lines_per_s"] = double(run.records.size()) / runSeconds;
            state.counters["log_kB_per_s"] = logBytes / runSeconds / 1000;
            state.counters["queue_bridges_s"] = double(vemra::defaultQueueSize) / (logBytes / runSeconds);
        }
        state.counters["fps"] = frames / run.measuredSeconds();
        state.counters["lines_lost"] = lost;
        state.counters["cpu_%"] = run.cpuPercent;
    }
}
BENCHMARK(FrameRateWhileTheLogStalls)
    ->ArgName("frozen")
    ->Arg(int(Disk::answering))
    ->Arg(int(Disk::frozen))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
