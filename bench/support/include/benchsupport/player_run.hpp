#pragma once
// What the benchmarks that run the real player share: the private card
// service kept from one case to the next, the player started on its cards as
// a crew would start it, headless unless a display is asked for, and one run
// of it measured for a fixed time counted from its first frame record,
// stopped the way a user stops it (SIGTERM), its log handed back.
//
//   const CardServiceOptions cards{.graphicsCards = 4, .musicCard = false, .latency = "20ms"};
//   for (auto _ : state) {
//       const std::optional<PlayerRun> run = measurePlayer(state, cards, {.measureMs = 5000});
//       if (!run) return;                              // the case was told why it is skipped
//       state.SetIterationTime(run->measuredSeconds());
//       count run->records from frameRecord between run->measureBegin and run->measureEnd
//   }

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "records/records.hpp"
#include "testbed/card_service.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/files.hpp"
#include "testsupport/log_reader.hpp"

namespace vemra::bench {

using test::CardService;
using test::CardServiceOptions;
using test::LogEntry;

// The "@src" values the figures are computed from.
inline constexpr std::string_view frameRecord = records::displayPosition.src;
inline constexpr std::string_view writerRecord = records::msxWriter.src;
inline constexpr std::string_view readerRecord = records::audioReader.src;

// The log's "@ts" comes from the real-time clock: every moment a benchmark
// compares with it is taken on the same clock, in milliseconds.
double nowMs();

// The end of a program's output, for a skip message.
std::string tail(const std::string& text, std::size_t size = 400);

// --- The card service -------------------------------------------------------

enum class ServiceUse : std::uint8_t {
    kept,   // the service of the case before, when it holds the same cards
    fresh,  // a new one: a card pulled out stays out for the service's life
};

// The started service for `cards`, or nullptr after the case was told why it
// is skipped. Only one exists at a time; it lives until the next one is asked
// for or the process ends.
const CardService* cardServiceOrSkip(benchmark::State& state, const CardServiceOptions& cards,
                                     ServiceUse use = ServiceUse::kept);

// --- The player -------------------------------------------------------------

struct PlayerRunOptions {
    std::string player = VEMRA_PLAYER;  // the binary
    double warmUpMs = 1000;          // after the first frame record, not measured
    double measureMs = 4000;         // then measured
    std::string display{};           // an X display (":3") for the window; empty: headless
    bool fullscreen = false;         // VEMRA_FULLSCREEN=1
    bool reconnect = false;          // VEMRA_RECONNECT=1
    std::function<void(pid_t)> onFirstFrame{};  // given the player's pid, before the warm-up
    pid_t displayServer = -1;        // measured beside the player, when given
    double sampleEveryMs = 0;        // above 0: the player's memory and CPU time sampled this often
    std::string logPath{};           // the log; empty: in the player's scratch folder
};

// The player started on every card of `service` with its log, its sound
// (SDL's disk driver, at the pace of a real device) and its standard output
// and error in a folder of its own. Killed when it goes, if still running.
class BenchPlayer {
public:
    BenchPlayer(const CardService& service, const PlayerRunOptions& options);

    // Why it did not start; empty when it did.
    const std::string& failure() const noexcept { return m_failure; }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    bool running() { return m_child && m_child->running(); }

    // A file beside the log, for what a benchmark runs next to the player.
    std::string file(std::string_view name) const { return m_scratch.file(name); }
    const std::string& logPath() const noexcept { return m_logPath; }
    // The log as read so far; readNew() reads what has been added since.
    test::LogReader& log() noexcept { return m_log; }
    // The end of what the player wrote on standard output and error.
    std::string output() const;
    // Every byte the audio device received.
    std::string audio() const;

    // Reads the log until its first frame record and gives that record's
    // "@ts"; nothing when the player ended first or took 30 s.
    std::optional<double> waitForFirstFrame();
    // SIGTERM, as a user stops it; the exit status, or -1 when it had to be
    // killed after 15 s.
    int stop();

private:
    const test::TempDir m_scratch{"vemra-bench"};
    const std::string m_logPath;
    std::string m_failure;
    test::LogReader m_log;
    std::unique_ptr<test::ChildProcess> m_child;
};

// The player process at one moment of the measurement.
struct ProcessSample {
    double ms = 0;                   // real-time clock, on the scale of "@ts"
    double residentKiB = 0;          // resident set size
    double cpuMs = 0;                // CPU time of all its threads so far, user and system
};

struct PlayerRun {
    std::string failure;             // empty when the run went as planned
    int exitStatus = -1;
    // Real-time clock in milliseconds, on the same scale as "@ts".
    double firstFrameMs = 0;
    double measureBegin = 0;
    double measureEnd = 0;
    // The player's own CPU time (all its threads, user and system) between
    // measureBegin and measureEnd, as a percentage of one core.
    double cpuPercent = 0;
    double displayServerCpuPercent = 0;  // the same for PlayerRunOptions::displayServer
    std::vector<ProcessSample> samples;  // from measureBegin to measureEnd, when asked for
    std::vector<LogEntry> records;       // in file order
    std::string audio;               // every byte the audio device received

    double measuredSeconds() const { return (measureEnd - measureBegin) / 1000; }
};

// Needs a started service.
PlayerRun runPlayer(const CardService& service, const PlayerRunOptions& options);

// A case's start-up and one run: the service for `cards`, the player on all
// of its cards, measured as `options` says; nothing after the case was told
// why it is skipped.
std::optional<PlayerRun> measurePlayer(benchmark::State& state, const CardServiceOptions& cards,
                                       const PlayerRunOptions& options, ServiceUse use = ServiceUse::kept);

}  // namespace vemra::bench
