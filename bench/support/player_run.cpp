// The benchmarks' player runs: the card service kept between cases, the
// player started against it, its log read as it grows, its CPU time and
// memory sampled.

#include "benchsupport/player_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "testsupport/process_figures.hpp"

namespace vemra::bench {
namespace {

using namespace std::chrono_literals;
using test::cpuNanoseconds;
using test::residentKiB;

// The deadline is on the same clock as nowMs(). One already past returns at once, so a caller that
// runs late catches up instead of adding a delay.
void sleepUntilMs(double wallMs) {
    const double left = wallMs - nowMs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
}

// Decides whether a running service can be reused. An option left out of this comparison would let
// a case run against cards set up for an earlier one.
bool sameCards(const CardServiceOptions& a, const CardServiceOptions& b) {
    return a.graphicsCards == b.graphicsCards && a.musicCard == b.musicCard && a.latency == b.latency &&
           a.cardOptions == b.cardOptions;
}

}  // namespace

// Wall-clock time rather than a steady clock, because these values are compared with the "@ts" of
// log records, which the player writes in its own process.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string tail(const std::string& text, std::size_t size) {
    return text.size() <= size ? text : text.substr(text.size() - size);
}

// The returned pointer belongs to the static here and is good only until a call that replaces the
// service, so a player using it must be gone by then. A service that failed to start is kept too:
// asking again for the same cards reports the same failure without another try, unless the use is
// fresh.
const CardService* cardServiceOrSkip(benchmark::State& state, const CardServiceOptions& cards, ServiceUse use) {
    static std::unique_ptr<CardService> current;
    static CardServiceOptions currentCards;
    if (!current || use == ServiceUse::fresh || !sameCards(currentCards, cards)) {
        // Assigning the new service alone would construct it while the old one still existed.
        current.reset();  // one service per process at a time
        current = std::make_unique<CardService>(cards);
        currentCards = cards;
    }
    if (current->started()) return current.get();
    state.SkipWithError(current->failure().c_str());
    return nullptr;
}

// The initialisers build on each other: the default log path needs m_scratch, and m_log needs
// m_logPath, so the members must be declared in that order. Errors are left in m_failure, which
// callers check before using the player.
BenchPlayer::BenchPlayer(const CardService& service, const PlayerRunOptions& options)
    : m_logPath{options.logPath.empty() ? m_scratch.file("vemra.log") : options.logPath}, m_log{m_logPath} {
    if (m_scratch.path().empty()) {
        m_failure = "cannot make a scratch directory";
        return;
    }
    test::ChildSetup setup;
    setup.arguments = {options.player, "--log-path", m_logPath};
    const std::vector<std::string> readers = service.readerOptions();
    setup.arguments.insert(setup.arguments.end(), readers.begin(), readers.end());
    // No sound card: the sound goes to a file at the pace of a real device.
    // Without a display, no window system either.
    setup.environment = {
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILE", file("audio.u8")},
        {"SDL_VIDEODRIVER", options.display.empty() ? std::optional<std::string>{"dummy"} : std::nullopt},
        {"DISPLAY", options.display.empty() ? std::nullopt : std::optional{options.display}},
        {"VEMRA_FULLSCREEN", options.fullscreen ? std::optional<std::string>{"1"} : std::nullopt},
        {"VEMRA_RECONNECT", options.reconnect ? std::optional<std::string>{"1"} : std::nullopt},
    };
    // Standard input from /dev/null, standard output and error to one file.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(file("player.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    setup.standard = {input, output, output};
    m_child = std::make_unique<test::ChildProcess>(options.player, setup);
    // Saved before the closes below, which may overwrite errno.
    const int error = errno;
    for (const int fd : {input, output})
        if (fd >= 0) ::close(fd);
    if (input < 0 || output < 0 || !m_child->started())
        m_failure = "cannot start " + options.player + ": " + std::strerror(error);
}

std::string BenchPlayer::output() const { return tail(test::readFile(file("player.out"))); }

std::string BenchPlayer::audio() const { return test::readFile(file("audio.u8")); }

// Returns the record's own "@ts", not the time it was noticed, so the 10 ms polling adds nothing
// to the result. `looked` carries over between polls, so no record is examined twice. Gives up
// after 30 s or once the player has ended.
std::optional<double> BenchPlayer::waitForFirstFrame() {
    std::size_t looked = 0;
    for (const double since = nowMs(); nowMs() - since < 30'000;) {
        m_log.readNew();
        for (const auto& records = m_log.records(); looked < records.size(); ++looked)
            if (records[looked].from(frameRecord)) return static_cast<double>(records[looked].number("@ts"));
        if (!running()) break;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

int BenchPlayer::stop() {
    if (!m_child) return -1;
    m_child->signal(SIGTERM);
    const int status = m_child->waitForExit(15'000ms);  // killed when it did not end
    // Read again after the exit, to pick up what the player logged while shutting down.
    m_log.readNew();
    return status;
}

PlayerRun runPlayer(const CardService& service, const PlayerRunOptions& options) {
    PlayerRun run;
    BenchPlayer player{service, options};
    if (!player.failure().empty()) {
        run.failure = player.failure();
        return run;
    }
    // The first frame record starts the clock; the warm-up keeps the start-up
    // (connections, the first exchanges, the first callback) out of the figures.
    const std::optional<double> firstFrame = player.waitForFirstFrame();
    if (!firstFrame) {
        run.failure = "no frame record; player output: " + player.output();
        return run;  // the player, when still running, is killed on the way out
    }
    run.firstFrameMs = *firstFrame;
    const pid_t pid = player.pid();
    // Runs before the warm-up sleep, whose end is fixed from the first frame, so a slow callback
    // uses up warm-up time.
    if (options.onFirstFrame) options.onFirstFrame(pid);
    run.measureBegin = run.firstFrameMs + options.warmUpMs;
    sleepUntilMs(run.measureBegin);
    const double cpuBegin = cpuNanoseconds(pid);
    const double serverBegin = options.displayServer > 0 ? cpuNanoseconds(options.displayServer) : 0;
    const double wallBegin = nowMs();
    run.measureEnd = run.measureBegin + options.measureMs;
    if (options.sampleEveryMs > 0) {
        // Sample times lie on a fixed grid, so the cost of one sample does not push back the next.
        // Both ends count: 10000 ms sampled every 1000 ms gives 11 samples.
        for (double at = run.measureBegin; at <= run.measureEnd; at += options.sampleEveryMs) {
            sleepUntilMs(at);
            run.samples.push_back({nowMs(), residentKiB(pid), cpuNanoseconds(pid) / 1e6});
            player.log().readNew();  // a long run's log is read as it grows, not all at the end
        }
    }
    sleepUntilMs(run.measureEnd);
    const double cpuEnd = cpuNanoseconds(pid);
    const double serverEnd = options.displayServer > 0 ? cpuNanoseconds(options.displayServer) : 0;
    const double wallEnd = nowMs();
    // Nanoseconds become milliseconds, then a share of the wall time that really passed, so
    // oversleeping does not distort it: 2.5e9 ns over 10000 ms is 2500 / 10000, or 25 %.
    run.cpuPercent = (cpuEnd - cpuBegin) / 1e6 / (wallEnd - wallBegin) * 100.0;
    run.displayServerCpuPercent = (serverEnd - serverBegin) / 1e6 / (wallEnd - wallBegin) * 100.0;

    run.exitStatus = player.stop();
    if (run.exitStatus < 0) {
        run.failure = "the player did not end within 15 s of SIGTERM";
    } else if (run.exitStatus != 0) {
        run.failure = "the player ended with " + std::to_string(run.exitStatus) + ": " + player.output();
    }
    // Taken after stop(), whose last read completes the records, and filled in even when the exit
    // status was a failure.
    run.records = player.log().records();
    run.audio = player.audio();
    return run;
}

// An empty result means the state has already been marked as skipped with the reason, so the
// caller only has to return.
std::optional<PlayerRun> measurePlayer(benchmark::State& state, const CardServiceOptions& cards,
                                       const PlayerRunOptions& options, ServiceUse use) {
    const CardService* const service = cardServiceOrSkip(state, cards, use);
    if (service == nullptr) return std::nullopt;
    PlayerRun run = runPlayer(*service, options);
    if (run.failure.empty()) return run;
    state.SkipWithError(run.failure.c_str());
    return std::nullopt;
}

}  // namespace vemra::bench
