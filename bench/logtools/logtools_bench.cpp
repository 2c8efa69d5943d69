// The log tools' speed on logs of the size real runs make.
//
// StatsAgainstWc: vemra-stats on a log of about 1 GB beside `wc -l` on the
// same file, both reading it from the page cache, one after the other in each
// iteration. Goal: vemra-stats at least a third as fast (stats_to_wc >= 0.33).
//
// StatsThroughAPipe: vemra-stats --json on the same log fed through a pipe
// by `cat` (as `ssh show cat vemra.log | vemra-stats /dev/stdin`), beside
// the same from the file: the peak memory of each (peak_MB_pipe,
// peak_MB_file), and the pipe's against the log's size (pipe_peak_to_log).
// Goal: at most about the log's size (pipe_peak_to_log <= 1); the pipe is
// read as it comes, so its peak is that of the file, whatever the size.
//
// ReplayFrames: vemra-replay --frames on a minute of a run with four graphics
// cards and a music card. Goal: at least ten times faster than the run took
// (times_real_time >= 10).
//
// ReplayVideo: vemra-replay --video (H.264 and AAC in MP4) of the same minute,
// at the default size (1440 x 680, argument 0) and as parties take entries
// (--size 1920x1080 --rate 60, argument 1). Goals: at least three times
// faster than the run took at the default size, at least twice at 1920 x
// 1080 (times_real_time); MB_per_minute is the file's size by the minute.
//
// The logs are written once, as the player writes them (four graphics cards
// at 62 frames a second, a music card of 25 ms a block, a read of the audio
// device every 512 samples), with the cards' real pictures and song, and kept
// in /tmp/vemra-logtools-bench/ for the next run. Runs by hand:
//   cmake --build --preset release --target logtools_bench
//   build/release/bench/logtools/logtools_bench

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/music_applet.hpp"
#include "protocol/show.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testsupport/log_lines.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vemra::test;

const fs::path workDirectory = "/tmp/vemra-logtools-bench";
const std::string statsProgram = VEMRA_BINARY_DIR "/vemra-stats";
const std::string replayProgram = VEMRA_BINARY_DIR "/vemra-replay";

constexpr std::uint64_t startTs = 1718000000000;
constexpr double framePeriodMs = 1000.0 / vemra::showFramesPerSecond;
constexpr double musicBlockMs = 25;
constexpr double readPeriodMs = 512 * 1000.0 / vemra::songSampleRate;

// Writes a run of the player to `path` until it lasts `seconds` or the file
// holds `bytes`, whichever comes first; the run's length in seconds.
double writeRun(const fs::path& path, double seconds, std::uint64_t bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 0;
    std::uint64_t written = 0;
    const auto put = [&](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), out);
        written += text.size();
    };
    const auto at = [](double ms) { return startTs + static_cast<std::uint64_t>(std::llround(ms)); };

    put(connected(startTs, "Vemra Card C 00 00"));
    for (unsigned card = 0; card < 4; ++card) put(connected(startTs + 1, "Vemra Card A 00 0" + std::to_string(card)));
    std::uint64_t block = 0, reads = 0;
    double now = 0;
    for (std::uint64_t frame = 0; now < seconds * 1000 && written < bytes; ++frame) {
        now = 100 + double(frame) * framePeriodMs;
        for (; musicBlockMs * double(block) < now; ++block) {
            const double ts = musicBlockMs * double(block);
            const auto counter = static_cast<std::uint16_t>(block);
            put(msxExchange(at(ts), counter, vemra::cards::musicBlock(vemra::cards::builtInSamples(), counter)) +
                msxWriter(at(ts), vemra::musicBlockSize * block));
        }
        for (; 100 + readPeriodMs * double(reads) < now; ++reads)
            put(audioRead(at(100 + readPeriodMs * double(reads)), 512 * reads));

        const auto shown = static_cast<std::uint16_t>(frame);
        put(display(at(now), std::to_string(shown) + ":0"));
        for (std::uint8_t half = 0; half < 2; ++half) {
            const unsigned id = unsigned(2 * frame + half) % 4;
            const std::string taken = std::to_string(shown) + ":" + std::to_string(half);
            put(gfxServed(at(now + 1), id, taken) +
                gfxExchange(at(now + 1), shown, half, vemra::cards::halfFrame(shown, half)) +
                handOver(at(now + 2), id, taken + " -> " + std::to_string(std::uint16_t(shown + 2)) + ":" +
                                              std::to_string(half)));
        }
    }
    std::fclose(out);
    return now / 1000;
}

// The log at `name`, written unless a previous run left it there.
fs::path log(const std::string& name, double seconds, std::uint64_t bytes) {
    fs::create_directories(workDirectory);
    const fs::path path = workDirectory / name;
    if (!fs::exists(path)) writeRun(path, seconds, bytes);
    return path;
}

// Runs a program to its end, its output thrown away; seconds of wall time.
double timed(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {}
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void StatsAgainstWc(benchmark::State& state) {
    const fs::path path = log("about-1GB.log", 1e9, std::uint64_t{1} << 30);
    const double size = double(fs::file_size(path));
    // Both from the page cache.
    timed({"wc", "-l", path.string()});
    timed({statsProgram, "--json", path.string()});
    double wcSeconds = 0, statsSeconds = 0;
    for (auto _ : state) {
        const double wc = timed({"wc", "-l", path.string()});
        const double stats = timed({statsProgram, "--json", path.string()});
        if (wc < 0 || stats < 0) {
            state.SkipWithError("wc or vemra-stats failed");
            return;
        }
        wcSeconds += wc;
        statsSeconds += stats;
        state.SetIterationTime(stats);
    }
    const double n = double(state.iterations());
    state.counters["log_MB"] = size / 1e6;
    state.counters["wc_MB_per_s"] = size / 1e6 / (wcSeconds / n);
    state.counters["stats_MB_per_s"] = size / 1e6 / (statsSeconds / n);
    state.counters["stats_to_wc"] = wcSeconds / statsSeconds;
}
BENCHMARK(StatsAgainstWc)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

struct Peak {
    double seconds = -1;
    double megabytes = 0;  // the largest resident set vemra-stats had
};

// vemra-stats --json on `path`, or on what `cat` feeds it of `path` through a
// pipe; its output thrown away.
Peak statsPeak(const fs::path& path, bool throughPipe) {
    int ends[2] = {-1, -1};
    if (throughPipe && ::pipe2(ends, O_CLOEXEC) != 0) return {};
    const auto spawn = [](const std::vector<std::string>& arguments, int in, int out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
        if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    };
    const auto start = std::chrono::steady_clock::now();
    const pid_t cat = throughPipe ? spawn({"cat", path.string()}, -1, ends[1]) : -1;
    const pid_t stats = spawn({statsProgram, "--json", throughPipe ? "/dev/stdin" : path.string()},
                              throughPipe ? ends[0] : -1, -1);
    if (throughPipe) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int status = 0;
    rusage usage{};
    while (stats > 0 && ::wait4(stats, &status, 0, &usage) < 0) {}
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int catStatus = 0;
    while (cat > 0 && ::waitpid(cat, &catStatus, 0) < 0) {}
    if (stats <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {seconds, double(usage.ru_maxrss) / 1024.0};  // ru_maxrss is in KiB
}

void StatsThroughAPipe(benchmark::State& state) {
    const fs::path path = log("about-1GB.log", 1e9, std::uint64_t{1} << 30);
    const double size = double(fs::file_size(path));
    Peak file, piped;
    for (auto _ : state) {
        file = statsPeak(path, false);
        piped = statsPeak(path, true);
        if (file.seconds < 0 || piped.seconds < 0) return state.SkipWithError("vemra-stats failed");
        state.SetIterationTime(piped.seconds);
    }
    state.counters["log_MB"] = size / 1e6;
    state.counters["peak_MB_file"] = file.megabytes;
    state.counters["peak_MB_pipe"] = piped.megabytes;
    state.counters["pipe_peak_to_log"] = piped.megabytes * 1e6 / size;
    state.counters["s_file"] = file.seconds;
    state.counters["s_pipe"] = piped.seconds;
}
BENCHMARK(StatsThroughAPipe)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void ReplayFrames(benchmark::State& state) {
    constexpr double runSeconds = 60;
    const fs::path path = log("one-minute.log", runSeconds, UINT64_MAX);
    const fs::path frames = workDirectory / "frames";
    double seconds = 0;
    for (auto _ : state) {
        fs::remove_all(frames);
        const double took = timed({replayProgram, "--frames", frames.string(), path.string()});
        if (took < 0) {
            state.SkipWithError("vemra-replay failed");
            return;
        }
        seconds += took;
        state.SetIterationTime(took);
    }
    fs::remove_all(frames);
    const double n = double(state.iterations());
    state.counters["run_s"] = runSeconds;
    state.counters["frames_per_s"] = runSeconds * vemra::showFramesPerSecond / (seconds / n);
    state.counters["times_real_time"] = runSeconds / (seconds / n);
}
BENCHMARK(ReplayFrames)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void ReplayVideo(benchmark::State& state) {
    constexpr double runSeconds = 60;
    const fs::path path = log("one-minute.log", runSeconds, UINT64_MAX);
    const fs::path video = workDirectory / "video.mp4";
    std::vector<std::string> command{replayProgram, "--force", "--video", video.string()};
    if (state.range(0) == 1) command.insert(command.end(), {"--size", "1920x1080", "--rate", "60"});
    command.push_back(path.string());
    double seconds = 0;
    for (auto _ : state) {
        const double took = timed(command);
        if (took < 0) {
            state.SkipWithError("vemra-replay failed");
            return;
        }
        seconds += took;
        state.SetIterationTime(took);
    }
    const double n = double(state.iterations());
    state.counters["run_s"] = runSeconds;
    state.counters["times_real_time"] = runSeconds / (seconds / n);
    state.counters["MB_per_minute"] = double(fs::file_size(video)) / 1e6 / (runSeconds / 60);
    fs::remove(video);
}
BENCHMARK(ReplayVideo)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
