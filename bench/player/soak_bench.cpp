// Soak: the real player with all five cards (four graphics cards and the
// music card, 20 ms a block each, as in the frame-rate benchmark's CPU case)
// for ten minutes against the private card service, headless. Every 10 s the
// player's resident memory and CPU time are sampled from /proc and the frame
// rate of those 10 s is counted from the log. Goal: memory and CPU flat, the
// frame rate steady, no error record; the drift is the last minute against
// the first.
//
// Resident memory grows by design while the music card fills the song buffer
// (a static region whose pages count once touched, 12.8 kB/s at 20 ms a
// block); song_mb is that part, from the log's writer index, and
// rss_other_growth_mb what remains.
//
// Runs by hand, not in ctest or scripts/test:
//   cmake --build --preset release --target player_soak_bench
//   build/release/bench/player/player_soak_bench [--minutes=N]   # default 10
// Besides the counters it prints one line per minute.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchsupport/player_run.hpp"
#include "protocol/music_applet.hpp"

namespace {

using vemra::bench::LogEntry;
using vemra::bench::measurePlayer;
using vemra::bench::PlayerRun;
using vemra::bench::ProcessSample;
namespace records = vemra::records;

constexpr double intervalMs = 10'000;
constexpr std::size_t intervalsPerMinute = 6;

// One 10-second interval of the run.
struct Interval {
    double fps = 0;
    double cpuPercent = 0;       // of one core
    double residentMiB = 0;      // at its end
    double songMiB = 0;          // song buffer filled by its end
};

bool isWorkerStop(const LogEntry& record) {
    for (const auto& stop : {records::gfxTransmitFailed, records::gfxResponseInvalid, records::msxTransmitFailed,
                             records::msxResponseInvalid, records::workerSkipped})
        if (record.from(stop.src)) return true;
    return false;
}

std::vector<Interval> intervalsOf(const PlayerRun& run) {
    std::vector<Interval> intervals(run.samples.size() > 1 ? run.samples.size() - 1 : 0);
    std::vector<std::int64_t> writerAt(intervals.size(), 0);  // bytes stored by each interval's end
    for (const LogEntry& record : run.records) {
        const double at = static_cast<double>(record.number("@ts")) - run.measureBegin;
        // Blocks stored before the measurement count for the song; frames do not.
        const auto index = static_cast<std::size_t>(std::max(at, 0.0) / intervalMs);
        if (record.from(vemra::bench::frameRecord) && at >= 0 && index < intervals.size()) intervals[index].fps += 1;
        if (record.from(vemra::bench::writerRecord))
            for (std::size_t i = index; i < writerAt.size(); ++i)
                writerAt[i] =
                    std::max(writerAt[i], record.number("writer__index") + std::int64_t{vemra::musicBlockSize});
    }
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const ProcessSample& from = run.samples[i];
        const ProcessSample& to = run.samples[i + 1];
        intervals[i].fps /= intervalMs / 1000;
        intervals[i].cpuPercent = (to.cpuMs - from.cpuMs) / (to.ms - from.ms) * 100;
        intervals[i].residentMiB = to.residentKiB / 1024;
        intervals[i].songMiB = static_cast<double>(writerAt[i]) / (1024 * 1024);
    }
    return intervals;
}

// The mean of `field` over intervals [from, to).
template <typename Field>
double mean(const std::vector<Interval>& intervals, std::size_t from, std::size_t to, Field field) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += field(intervals[i]);
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

void Soak(benchmark::State& state, int minutes) {
    for (auto _ : state) {
        const std::optional<PlayerRun> measured =
            measurePlayer(state, {.graphicsCards = 4, .musicCard = true, .latency = "20ms"},
                          {.warmUpMs = 5000, .measureMs = minutes * 60'000.0, .sampleEveryMs = intervalMs});
        if (!measured) return;
        const PlayerRun& run = *measured;
        state.SetIterationTime(run.measuredSeconds());

        const std::vector<Interval> intervals = intervalsOf(run);
        if (intervals.size() < 2 * intervalsPerMinute) {
            state.SkipWithError("fewer than two minutes of samples");
            return;
        }
        std::printf("minute     fps   cpu_%%  rss_mib  song_mib\n");
        for (std::size_t m = 0; m + intervalsPerMinute <= intervals.size(); m += intervalsPerMinute) {
            const Interval& last = intervals[m + intervalsPerMinute - 1];
            std::printf("%6zu  %6.2f  %6.2f  %7.2f  %8.2f\n", m / intervalsPerMinute + 1,
                        mean(intervals, m, m + intervalsPerMinute, [](const Interval& i) { return i.fps; }),
                        mean(intervals, m, m + intervalsPerMinute, [](const Interval& i) { return i.cpuPercent; }),
                        last.residentMiB, last.songMiB);
        }
        std::fflush(stdout);

        const std::size_t n = intervals.size();
        const std::size_t lastMinute = n - intervalsPerMinute;
        auto fps = [](const Interval& i) { return i.fps; };
        auto cpu = [](const Interval& i) { return i.cpuPercent; };
        const Interval& firstEnd = intervals[intervalsPerMinute - 1];
        const Interval& lastEnd = intervals[n - 1];
        state.counters["fps_first_min"] = mean(intervals, 0, intervalsPerMinute, fps);
        state.counters["fps_last_min"] = mean(intervals, lastMinute, n, fps);
        state.counters["fps_min_10s"] =
            std::min_element(intervals.begin(), intervals.end(), [](auto& a, auto& b) { return a.fps < b.fps; })->fps;
        state.counters["fps_max_10s"] =
            std::max_element(intervals.begin(), intervals.end(), [](auto& a, auto& b) { return a.fps < b.fps; })->fps;
        state.counters["cpu_first_min_%"] = mean(intervals, 0, intervalsPerMinute, cpu);
        state.counters["cpu_last_min_%"] = mean(intervals, lastMinute, n, cpu);
        state.counters["rss_first_min_mb"] = firstEnd.residentMiB;
        state.counters["rss_last_mb"] = lastEnd.residentMiB;
        state.counters["song_mb"] = lastEnd.songMiB - firstEnd.songMiB;
        state.counters["rss_other_growth_mb"] =
            (lastEnd.residentMiB - firstEnd.residentMiB) - (lastEnd.songMiB - firstEnd.songMiB);
        double errors = 0;
        double warnings = 0;
        double stops = 0;
        for (const LogEntry& record : run.records) {
            errors += record["@l"] == "ERROR" ? 1 : 0;
            warnings += record["@l"] == "WARN" ? 1 : 0;
            stops += isWorkerStop(record) ? 1 : 0;
        }
        state.counters["error_records"] = errors;
        state.counters["warn_records"] = warnings;
        state.counters["worker_stops"] = stops;
        state.counters["log_lines"] = static_cast<double>(run.records.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    // --minutes=N is ours; everything else goes to Google Benchmark.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--minutes=", 10) == 0)
            minutes = std::max(2, std::atoi(argv[i] + 10));
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::RegisterBenchmark(("Soak/minutes:" + std::to_string(minutes)).c_str(), Soak, minutes)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
