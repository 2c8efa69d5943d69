// What the show-night programs cost and how fast they answer, against the
// real player and on a log the size of a long show.
//
// WatchCpu/json, WatchCpu/plain: vemra-watch following a run of the real
// player with four graphics cards and the music card (20 ms a block, 62 fps)
// through the private card service, headless. vemra-watch's output goes to
// /dev/null, so it is in its line mode (no terminal): with --json and plain.
// The terminal view is not measured here. After 3 s of warm-up its CPU time
// (all threads, user and system) over 10 s, as a percentage of one core:
// watch_cpu_%. Goal: under 1 %. fps and log_kB_per_s say what it followed.
//
// AlarmDelay: the same run with graphics card 0 pulled out at its 200th block
// (card option gfx0:drop@200); the time from the stop record's "@ts" to the
// moment the JSON line carrying "graphics card 0 stopped" is in vemra-watch's
// output file, read as it grows: mean, least and most over ten runs, the
// watch started at ten phases of the period at which it looks at the log.
// Each iteration starts a fresh card service, since a card pulled out stays
// out. Goal: within 0.5 s of the record.
//
// StatsPlotsAgainstWc: vemra-stats --plots DIR on a generated log of 1 GB
// (or what the generator writes in a minute, when that is less: log_MB says)
// beside `wc -l` on the same file, both from the page cache, each run to its
// end with its output to /dev/null. Goal: about three times `wc -l`
// (stats_over_wc near 3). stats_no_plots_s is vemra-stats without --plots,
// to tell the reading from the plotting. The log lives in a temporary folder
// for the length of the benchmark.
//
// Runs by hand, not in ctest or scripts/test:
//   cmake --build --preset release --target watch_bench
//   build/release/bench/watch/watch_bench [--benchmark_filter=WatchCpu]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "benchsupport/player_run.hpp"
#include "protocol/music_applet.hpp"
#include "protocol/show.hpp"
#include "records/records.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testsupport/log_lines.hpp"
#include "testsupport/process_figures.hpp"

namespace {

namespace fs = std::filesystem;
namespace records = vemra::records;
using namespace std::chrono_literals;
using vemra::bench::BenchPlayer;
using vemra::bench::CardServiceOptions;
using vemra::bench::LogEntry;
using vemra::bench::nowMs;
using vemra::bench::ServiceUse;
using vemra::test::ChildProcess;
using vemra::test::ChildSetup;
using vemra::test::cpuNanoseconds;
using vemra::test::LogReader;
using vemra::test::TempDir;

const std::string watchProgram = VEMRA_WATCH;
const std::string statsProgram = VEMRA_STATS;

enum class WatchOutput : std::uint8_t { json, plain };

// One show: the player with the service's five cards, and vemra-watch
// following its log. Both are stopped when it goes, the player with SIGTERM
// as a user stops it.
class Show {
public:
    explicit Show(const vemra::test::CardService& service) : m_player{service, {}} {}
    ~Show() {
        if (m_watch) m_watch->signal(SIGTERM);
        m_player.stop();
    }
    Show(const Show&) = delete;
    Show& operator=(const Show&) = delete;

    BenchPlayer& player() noexcept { return m_player; }

    // Waits for the player's first frame record; the reason when none came.
    std::optional<std::string> waitForFirstFrame() {
        if (!m_player.failure().empty()) return m_player.failure();
        if (m_player.waitForFirstFrame()) return std::nullopt;
        return "no frame record; player output: " + m_player.output();
    }

    // Standard input from /dev/null, so the watch never takes it for a
    // terminal; standard output to `output`.
    pid_t startWatch(WatchOutput mode, const std::string& output) {
        ChildSetup setup;
        setup.arguments = {watchProgram};
        if (mode == WatchOutput::json) setup.arguments.push_back("--json");
        setup.arguments.push_back(m_player.logPath());
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(m_player.file("watch.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        setup.standard = {input, out, err};
        m_watch = std::make_unique<ChildProcess>(watchProgram, setup);
        for (const int fd : {input, out, err})
            if (fd >= 0) ::close(fd);
        return m_watch->pid();
    }

    // Why the player or the watch is no longer running, or nothing.
    std::optional<std::string> failure() {
        if (!m_player.running()) return "the player ended: " + m_player.output();
        if (m_watch && !m_watch->running())
            return "vemra-watch ended: " + vemra::bench::tail(vemra::test::readFile(m_player.file("watch.err")));
        return std::nullopt;
    }

private:
    BenchPlayer m_player;
    std::unique_ptr<ChildProcess> m_watch;
};

// Four cards of 20 ms make 62 fps.
const CardServiceOptions fiveCards{.graphicsCards = 4, .musicCard = true, .latency = "20ms"};

void WatchCpu(benchmark::State& state, WatchOutput mode) {
    constexpr double warmUpMs = 3'000;  // the watch's first poll reads the log so far
    constexpr double measureMs = 10'000;
    double cpuPercent = 0, fps = 0, logRate = 0;
    for (auto _ : state) {
        const auto* service = vemra::bench::cardServiceOrSkip(state, fiveCards);
        if (service == nullptr) return;
        Show show{*service};
        if (auto failure = show.waitForFirstFrame()) return state.SkipWithError(failure->c_str());
        const pid_t watch = show.startWatch(mode, "/dev/null");
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(warmUpMs));

        const double cpuBegin = cpuNanoseconds(watch);
        const double begin = nowMs();
        const auto sizeBegin = double(fs::file_size(show.player().logPath()));
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(measureMs));
        const double cpuEnd = cpuNanoseconds(watch);
        const double end = nowMs();
        const auto sizeEnd = double(fs::file_size(show.player().logPath()));
        if (auto failure = show.failure()) return state.SkipWithError(failure->c_str());
        if (cpuBegin < 0 || cpuEnd < 0) return state.SkipWithError("cannot read vemra-watch's schedstat");

        double frames = 0;
        LogReader& log = show.player().log();
        log.readNew();
        for (const LogEntry& record : log.records()) {
            const auto ts = double(record.number("@ts"));
            if (ts >= begin && ts < end && record.from(vemra::bench::frameRecord)) frames += 1;
        }
        cpuPercent += (cpuEnd - cpuBegin) / 1e6 / (end - begin) * 100;
        fps += frames / ((end - begin) / 1000);
        logRate += (sizeEnd - sizeBegin) / 1000 / ((end - begin) / 1000);
        state.SetIterationTime((end - begin) / 1000);
    }
    const double n = double(state.iterations());
    state.counters["watch_cpu_%"] = cpuPercent / n;
    state.counters["fps"] = fps / n;
    state.counters["log_kB_per_s"] = logRate / n;
}
BENCHMARK_CAPTURE(WatchCpu, json, WatchOutput::json)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(WatchCpu, plain, WatchOutput::plain)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void AlarmDelay(benchmark::State& state) {
    constexpr std::string_view alarmText = "graphics card 0 stopped";
    // Block 200 of card 0 comes about 6.5 s into the run (31 blocks a second).
    constexpr double stopLimitMs = 30'000;
    std::vector<double> delays;
    for (auto _ : state) {
        CardServiceOptions cards = fiveCards;
        cards.cardOptions = {"gfx0:drop@200"};
        const auto* service = vemra::bench::cardServiceOrSkip(state, cards, ServiceUse::fresh);
        if (service == nullptr) return;
        Show show{*service};
        if (auto failure = show.waitForFirstFrame()) return state.SkipWithError(failure->c_str());
        // The card stops at the same moment of every run, so a watch started
        // at once would look at the log at the same phase each time and
        // measure one point of its period. Each iteration starts it later by
        // the next step of the golden-ratio sequence over a second, which
        // spreads the starts evenly over any period up to a second, 100 ms
        // as well as 1 s (even steps of 0.1 s would all meet a 100 ms
        // period at one phase).
        const double phase = std::fmod((double(delays.size()) + 0.5) * 0.6180339887, 1.0);
        std::this_thread::sleep_for(std::chrono::duration<double>(phase));
        const std::string output = show.player().file("watch.jsonl");
        show.startWatch(WatchOutput::json, output);

        LogReader& log = show.player().log();
        LogReader lines{output};
        std::size_t recordsSeen = 0, linesSeen = 0;
        std::optional<double> stopTs, seenMs;
        for (const double since = nowMs(); !(stopTs && seenMs) && nowMs() - since < stopLimitMs;) {
            lines.readNew();
            for (; linesSeen < lines.lines().size(); ++linesSeen)
                if (!seenMs && lines.lines()[linesSeen].text.find(alarmText) != std::string::npos) seenMs = nowMs();
            // The first of the records the watch takes for a stop of card 0.
            log.readNew();
            for (; recordsSeen < log.records().size(); ++recordsSeen) {
                const LogEntry& record = log.records()[recordsSeen];
                if (!stopTs && record.number("id") == 0 &&
                    (record.from(records::gfxTransmitFailed.src) || record.from(records::gfxResponseInvalid.src) ||
                     record.from(records::workerSkipped.src)))
                    stopTs = double(record.number("@ts"));
            }
            // 2 ms: fine beside the watch's second, and little CPU taken from the run.
            std::this_thread::sleep_for(2ms);
        }
        if (!stopTs) return state.SkipWithError("graphics card 0 did not stop within 30 s");
        if (!seenMs) return state.SkipWithError("no alarm line within 30 s of the first frame");
        delays.push_back(*seenMs - *stopTs);
        state.SetIterationTime(std::max(0.0, delays.back()) / 1000);
    }
    if (delays.empty()) return;
    double sum = 0, within = 0;
    for (const double delay : delays) {
        sum += delay;
        within += delay <= 500 ? 1 : 0;
    }
    state.counters["delay_mean_ms"] = sum / double(delays.size());
    state.counters["delay_min_ms"] = *std::min_element(delays.begin(), delays.end());
    state.counters["delay_max_ms"] = *std::max_element(delays.begin(), delays.end());
    state.counters["within_500ms_share"] = within / double(delays.size());
}
BENCHMARK(AlarmDelay)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- A long show's log ------------------------------------------------------

constexpr std::uint64_t startTs = 1718000000000;
constexpr double framePeriodMs = 1000.0 / vemra::showFramesPerSecond;
constexpr double musicBlockMs = 20;                     // 12.8 kB/s: a music card that keeps up
constexpr double readPeriodMs = 512 * 1000.0 / vemra::songSampleRate;   // the audio device takes 512 samples at a time

// Writes a run of the player with four graphics cards and a music card to
// `path` until it holds `bytes` or `budgetSeconds` of writing have passed.
// Each card serves its half-frame 20 to 25 ms after it was handed over, two
// frames before the display takes it; the lines go out in time order.
bool writeShowLog(const fs::path& path, std::uint64_t bytes, double budgetSeconds) {
    using namespace vemra::test;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    std::uint64_t written = 0;
    std::string text;
    const auto put = [&](const std::string& lines) {
        text += lines;
        if (text.size() < (1u << 20)) return;
        std::fwrite(text.data(), 1, text.size(), out);
        written += text.size();
        text.clear();
    };
    const auto at = [](double ms) { return startTs + std::uint64_t(std::llround(ms)); };

    put(connected(startTs, "Vemra Card C 00 00"));
    for (unsigned card = 0; card < 4; ++card) put(connected(startTs + 1, "Vemra Card A 00 0" + std::to_string(card)));
    std::uint64_t block = 0, reads = 0;
    // The music card's blocks and the audio device's reads up to `ms`.
    const auto musicUntil = [&](double ms) {
        for (; musicBlockMs * double(block + 1) <= ms; ++block) {
            const double ts = musicBlockMs * double(block + 1);
            const auto counter = std::uint16_t(block);
            put(msxExchange(at(ts), counter, vemra::cards::musicBlock(vemra::cards::builtInSamples(), counter)) +
                msxWriter(at(ts), vemra::musicBlockSize * block));
        }
        for (; 200 + readPeriodMs * double(reads) <= ms; ++reads)
            put(audioRead(at(200 + readPeriodMs * double(reads)), 512 * reads));
    };
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t frame = 2; written < bytes; ++frame) {
        if (frame % 4096 == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > budgetSeconds)
            break;
        const double now = 100 + double(frame) * framePeriodMs;
        const auto shown = std::uint16_t(frame);
        for (std::uint8_t half = 0; half < 2; ++half) {
            const unsigned id = unsigned(2 * frame + half) % 4;
            const double roundTrip = 20 + double((frame * 7 + half * 3) % 6);
            const double servedAt = now - 2 * framePeriodMs + 1 + roundTrip;
            musicUntil(servedAt);
            const std::string taken = std::to_string(shown) + ":" + std::to_string(half);
            put(gfxServed(at(servedAt), id, taken) +
                gfxExchange(at(servedAt), shown, half, vemra::cards::halfFrame(shown, half)));
        }
        musicUntil(now);
        put(display(at(now), std::to_string(shown) + ":0"));
        for (std::uint8_t half = 0; half < 2; ++half) {
            const unsigned id = unsigned(2 * frame + half) % 4;
            const std::string next = std::to_string(std::uint16_t(shown + 2)) + ":" + std::to_string(half);
            put(handOver(at(now + 1), id, std::to_string(shown) + ":" + std::to_string(half) + " -> " + next));
        }
    }
    std::fwrite(text.data(), 1, text.size(), out);
    return std::fclose(out) == 0;
}

// Runs a program to its end, its output thrown away; seconds of wall time,
// -1 when it failed.
double timed(const std::vector<std::string>& arguments) {
    ChildSetup setup;
    setup.arguments = arguments;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    setup.standard = {devNull, devNull, 2};
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child{arguments.front(), setup};
    const int status = child.waitForExit(10min);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(devNull);
    return status == 0 ? seconds : -1;
}

void StatsPlotsAgainstWc(benchmark::State& state) {
    const TempDir scratch{"vemra-stats-bench"};
    const fs::path log = scratch.file("show.log");
    const std::string plots = scratch.file("plots");
    const auto generateStart = std::chrono::steady_clock::now();
    if (scratch.path().empty() || !writeShowLog(log, 1'000'000'000, 60) || !fs::create_directory(plots))
        return state.SkipWithError("cannot write the log");
    const double generateSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - generateStart).count();
    const double size = double(fs::file_size(log));
    // Both from the page cache.
    timed({"wc", "-l", log.string()});
    timed({statsProgram, "--plots", plots, log.string()});
    double wcSeconds = 0, statsSeconds = 0, textSeconds = 0;
    for (auto _ : state) {
        const double wc = timed({"wc", "-l", log.string()});
        const double stats = timed({statsProgram, "--plots", plots, log.string()});
        // Without the plots: what the reading takes, apart from gnuplot's part.
        const double text = timed({statsProgram, log.string()});
        if (wc < 0 || stats < 0 || text < 0) return state.SkipWithError("wc or vemra-stats failed");
        wcSeconds += wc;
        statsSeconds += stats;
        textSeconds += text;
        state.SetIterationTime(stats);
    }
    const double n = double(state.iterations());
    state.counters["log_MB"] = size / 1e6;
    state.counters["generate_s"] = generateSeconds;
    state.counters["wc_s"] = wcSeconds / n;
    state.counters["stats_plots_s"] = statsSeconds / n;
    state.counters["stats_no_plots_s"] = textSeconds / n;
    state.counters["stats_over_wc"] = statsSeconds / wcSeconds;
}
BENCHMARK(StatsPlotsAgainstWc)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
