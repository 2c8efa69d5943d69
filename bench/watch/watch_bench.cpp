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

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/music_applet.hpp"
#include "protocol/show.hpp"
#include "records/records.hpp"
#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/files.hpp"
#include "testsupport/log_lines.hpp"
#include "testsupport/process_figures.hpp"

namespace {

namespace fs = std::filesystem;
namespace records = vemra::records;
using namespace std::chrono_literals;
using vemra::test::cpuNanoseconds;
using vemra::test::CardService;
using vemra::test::CardServiceOptions;
using vemra::test::ChildProcess;
using vemra::test::ChildSetup;
using vemra::test::TempDir;

const std::string playerProgram = VEMRA_PLAYER;
const std::string watchProgram = VEMRA_WATCH;
const std::string statsProgram = VEMRA_STATS;

constexpr double firstFrameLimitMs = 30'000;

// The log's "@ts" comes from the real-time clock, so every moment the
// benchmark compares with it is taken on the same clock.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The whole lines another process has appended to a file since the last call.
class GrowingFile {
public:
    explicit GrowingFile(std::string path) : m_path{std::move(path)} {}
    ~GrowingFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    std::vector<std::string> newLines() {
        // The file may not exist yet: the player creates its log after start-up.
        if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<std::string> lines;
        if (m_fd < 0) return lines;
        char chunk[65536];
        for (ssize_t got; (got = ::read(m_fd, chunk, sizeof chunk)) > 0;) m_partial.append(chunk, std::size_t(got));
        std::size_t start = 0;
        for (std::size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(m_partial.substr(start, end - start));
        m_partial.erase(0, start);
        return lines;
    }

private:
    std::string m_path;
    int m_fd = -1;
    std::string m_partial;  // a torn last line waits for its rest
};

// "@ts" of a log line, -1 when it has none.
double timeStamp(std::string_view line) {
    std::int64_t ts = -1;
    if (line.starts_with("@ts=")) std::from_chars(line.data() + 4, line.data() + line.size(), ts);
    return double(ts);
}

bool isRecord(std::string_view line, const vemra::RecordId& id) {
    return line.find("@src=\"" + std::string{id.src} + "\"") != std::string_view::npos;
}

// The player's "id" field, -1 when the line has none.
std::int64_t idOf(std::string_view line) {
    const auto at = line.find(" id=");
    std::int64_t id = -1;
    if (at != std::string_view::npos) std::from_chars(line.data() + at + 4, line.data() + line.size(), id);
    return id;
}

std::string tail(const std::string& text, std::size_t size) {
    return text.size() <= size ? text : text.substr(text.size() - size);
}

enum class WatchOutput : std::uint8_t { json, plain };

// One show: the player with the service's five cards, and vemra-watch
// following its log, both writing into `scratch`. Both are stopped when it
// goes, the player with SIGTERM as a user stops it.
class Show {
public:
    Show(const CardService& service, const TempDir& scratch) : m_scratch{scratch} {
        std::vector<std::string> arguments{playerProgram, "--log-path", logPath()};
        for (unsigned i = 0; i < 4; ++i)
            arguments.insert(arguments.end(), {"--card-gfx-" + std::to_string(i), service.graphicsReader(i)});
        arguments.insert(arguments.end(), {"--card-msx", service.musicReader()});
        ChildSetup setup;
        setup.arguments = arguments;
        // No window system and no sound card: the sound goes to a file at the
        // pace of a real device, so the music card and the reads keep their rate.
        setup.environment = {{"SDL_VIDEODRIVER", "dummy"},
                             {"SDL_AUDIODRIVER", "disk"},
                             {"SDL_DISKAUDIOFILE", scratch.file("audio.u8")}};
        m_player = start(playerProgram, setup, scratch.file("player.out"));
    }

    ~Show() {
        if (m_watch) m_watch->signal(SIGTERM);
        if (m_player) {
            m_player->signal(SIGTERM);
            m_player->waitForExit(15s);  // killed when it does not end
        }
    }
    Show(const Show&) = delete;
    Show& operator=(const Show&) = delete;

    std::string logPath() const { return m_scratch.file("vemra.log"); }

    // Waits for the player's first frame record; the reason when none came.
    std::optional<std::string> waitForFirstFrame() {
        GrowingFile log{logPath()};
        for (const double since = nowMs(); nowMs() - since < firstFrameLimitMs;) {
            for (const std::string& line : log.newLines())
                if (isRecord(line, records::displayPosition)) return std::nullopt;
            if (!m_player->running()) break;
            std::this_thread::sleep_for(10ms);
        }
        return "no frame record; player output: " + tail(vemra::test::readFile(m_scratch.file("player.out")), 400);
    }

    pid_t startWatch(WatchOutput mode, const std::string& output) {
        ChildSetup setup;
        setup.arguments = {watchProgram};
        if (mode == WatchOutput::json) setup.arguments.push_back("--json");
        setup.arguments.push_back(logPath());
        m_watch = start(watchProgram, setup, output, m_scratch.file("watch.err"));
        return m_watch->pid();
    }

    // Why the player or the watch is no longer running, or nothing.
    std::optional<std::string> failure() {
        if (!m_player->running())
            return "the player ended: " + tail(vemra::test::readFile(m_scratch.file("player.out")), 400);
        if (m_watch && !m_watch->running())
            return "vemra-watch ended: " + tail(vemra::test::readFile(m_scratch.file("watch.err")), 400);
        return std::nullopt;
    }

private:
    // Standard input from /dev/null, so the watch never takes it for a
    // terminal; standard output to `output`, standard error to `errors`, or
    // beside the output when that is empty.
    static std::unique_ptr<ChildProcess> start(const std::string& program, ChildSetup setup,
                                               const std::string& output, const std::string& errors = {}) {
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = errors.empty() ? -1 : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        setup.standard = {input, out, errors.empty() ? out : err};
        auto child = std::make_unique<ChildProcess>(program, setup);
        for (const int fd : {input, out, err})
            if (fd >= 0) ::close(fd);
        return child;
    }

    const TempDir& m_scratch;
    std::unique_ptr<ChildProcess> m_player;
    std::unique_ptr<ChildProcess> m_watch;
};

CardServiceOptions fiveCards() {
    CardServiceOptions options;
    options.graphicsCards = 4;
    options.musicCard = true;
    options.latency = "20ms";  // four cards of 20 ms make 62 fps
    return options;
}

void WatchCpu(benchmark::State& state, WatchOutput mode) {
    constexpr double warmUpMs = 3'000;  // the watch's first poll reads the log so far
    constexpr double measureMs = 10'000;
    double cpuPercent = 0, fps = 0, logRate = 0;
    for (auto _ : state) {
        const CardService service{fiveCards()};
        if (!service.started()) return state.SkipWithError(service.failure().c_str());
        const TempDir scratch{"vemra-watch-bench"};
        Show show{service, scratch};
        if (auto failure = show.waitForFirstFrame()) return state.SkipWithError(failure->c_str());
        const pid_t watch = show.startWatch(mode, "/dev/null");
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(warmUpMs));

        const double cpuBegin = cpuNanoseconds(watch);
        const double begin = nowMs();
        const auto sizeBegin = double(fs::file_size(show.logPath()));
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(measureMs));
        const double cpuEnd = cpuNanoseconds(watch);
        const double end = nowMs();
        const auto sizeEnd = double(fs::file_size(show.logPath()));
        if (auto failure = show.failure()) return state.SkipWithError(failure->c_str());
        if (cpuBegin < 0 || cpuEnd < 0) return state.SkipWithError("cannot read vemra-watch's schedstat");

        double frames = 0;
        GrowingFile log{show.logPath()};
        for (const std::string& line : log.newLines()) {
            const double ts = timeStamp(line);
            if (ts >= begin && ts < end && isRecord(line, records::displayPosition)) frames += 1;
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
        CardServiceOptions options = fiveCards();
        options.cardOptions = {"gfx0:drop@200"};
        const CardService service{options};
        if (!service.started()) return state.SkipWithError(service.failure().c_str());
        const TempDir scratch{"vemra-watch-bench"};
        Show show{service, scratch};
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
        const std::string output = scratch.file("watch.jsonl");
        show.startWatch(WatchOutput::json, output);

        GrowingFile log{show.logPath()};
        GrowingFile lines{output};
        std::optional<double> stopTs, seenMs;
        for (const double since = nowMs(); !(stopTs && seenMs) && nowMs() - since < stopLimitMs;) {
            for (const std::string& line : lines.newLines())
                if (!seenMs && line.find(alarmText) != std::string::npos) seenMs = nowMs();
            // The first of the records the watch takes for a stop of card 0.
            for (const std::string& line : log.newLines())
                if (!stopTs && idOf(line) == 0 &&
                    (isRecord(line, records::gfxTransmitFailed) || isRecord(line, records::gfxResponseInvalid) ||
                     isRecord(line, records::workerSkipped)))
                    stopTs = timeStamp(line);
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
