// The building blocks' own figures, headless (SDL's dummy video driver):
// - the pace the window holds at 62 frames per second while painting the
//   frame loop's 504 cells, and the main thread's CPU use meanwhile;
// - what one painted frame costs without pacing (the ceiling of the pace);
// - the wait helper: a notify-to-wake round trip, and what a thread costs
//   while it waits, next to a 100 ns polling loop.
//
//   build/<dir>/bench/platform/platform_bench

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/thread.hpp"
#include "base/wait.hpp"
#include "platform/window.hpp"
#include "protocol/show.hpp"

namespace {

using namespace vemra;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void paintCells(Window& window, std::uint8_t shade) {
    for (int half = 0; half < 2; ++half)
        for (int row = 0; row < 7; ++row)
            for (int column = 0; column < 36; ++column) {
                const auto cell = static_cast<std::uint8_t>(shade + row * 36 + column);
                window.drawRectangle(column * 10, (7 * half + row) * 10, 10, 10,
                                     Colour{static_cast<std::uint8_t>(cell & 0xE0),
                                            static_cast<std::uint8_t>((cell & 0x1C) << 3),
                                            static_cast<std::uint8_t>((cell & 0x03) << 6), 255});
            }
}

std::optional<Window> openHeadless(benchmark::State& state) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 0);
    Result<Window> opened = Window::open();
    if (!opened.ok()) {
        state.SkipWithError("no window");
        return std::nullopt;
    }
    return std::move(opened).value();
}

// Frames per second held at a target of 62 (ideal 62.0) and the main
// thread's CPU share meanwhile. One iteration: 124 frames, two seconds.
void WindowPace(benchmark::State& state) {
    std::optional<Window> window = openHeadless(state);
    if (!window) return;
    window->setTargetFps(showFramesPerSecond);
    clockid_t cpuClock{};
    pthread_getcpuclockid(pthread_self(), &cpuClock);
    constexpr int frames = 124;
    double totalSeconds = 0, totalCpu = 0;
    std::int64_t totalFrames = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpuStart = threadCpuSeconds(cpuClock);
        for (int frame = 0; frame < frames; ++frame) {
            window->beginDrawing();
            paintCells(*window, static_cast<std::uint8_t>(frame));
            window->endDrawing();
        }
        totalSeconds += seconds(Clock::now() - start);
        totalCpu += threadCpuSeconds(cpuClock) - cpuStart;
        totalFrames += frames;
    }
    state.counters["fps"] = static_cast<double>(totalFrames) / totalSeconds;
    state.counters["cpu_percent"] = 100.0 * totalCpu / totalSeconds;
}
BENCHMARK(WindowPace)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One frame of 504 cells, shown, with no pacing: what the pace could reach.
void PaintedFrame(benchmark::State& state) {
    std::optional<Window> window = openHeadless(state);
    if (!window) return;
    window->setTargetFps(0);
    std::uint8_t shade = 0;
    for (auto _ : state) {
        window->beginDrawing();
        paintCells(*window, shade++);
        window->endDrawing();
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(PaintedFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Ping-pong: the bench thread sets a flag and notifies, the worker wakes,
// answers, and the bench thread wakes in turn. Time per round trip.
struct PingPong {
    std::atomic<std::uint32_t> ball{0};  // odd: the worker's turn
    std::atomic<std::uint8_t> running{1};
    WakeCounter wake;
};

void returnBall(PingPong& game) noexcept {
    std::uint32_t seen = 0;
    for (;;) {
        waitUntil(game.wake, [&] { return game.running.load() != 1 || game.ball.load() != seen; });
        if (game.running.load() != 1) return;
        seen = game.ball.fetch_add(1) + 1;
        game.wake.notify();
    }
}

void WakeRoundTrip(benchmark::State& state) {
    PingPong game;
    Result<WorkerThread> worker = startWorkerThread<returnBall>(heapAllocator(), game);
    if (!worker.ok()) {
        state.SkipWithError("no thread");
        return;
    }
    for (auto _ : state) {
        const std::uint32_t served = game.ball.fetch_add(1) + 2;
        game.wake.notify();
        waitUntil(game.wake, [&] { return game.ball.load() == served; });
    }
    game.running.store(0);
    game.wake.notify();
    worker.value().join();
}
BENCHMARK(WakeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// CPU share of one thread that waits a whole second for a flag nobody sets:
// the futex wait (about 0) against the 100 ns polling loop it replaces.
struct Idle {
    std::atomic<std::uint8_t> flag{0};
    std::atomic<double> cpuSeconds{0};
    WakeCounter wake;
};

template <bool polling>
void waitIdle(Idle& idle) noexcept {
    clockid_t cpuClock{};
    pthread_getcpuclockid(pthread_self(), &cpuClock);
    const double start = threadCpuSeconds(cpuClock);
    if constexpr (polling) {
        while (idle.flag.load() == 0) {
            timespec pause{0, 100};
            while (nanosleep(&pause, &pause) != 0) {
            }
        }
    } else {
        waitUntil(idle.wake, [&] { return idle.flag.load() != 0; });
    }
    idle.cpuSeconds.store(threadCpuSeconds(cpuClock) - start);
}

template <bool polling>
void IdleWaiterCpu(benchmark::State& state) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        Idle idle;
        const auto start = Clock::now();
        Result<WorkerThread> waiter = startWorkerThread<waitIdle<polling>>(heapAllocator(), idle);
        if (!waiter.ok()) {
            state.SkipWithError("no thread");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds{1});
        idle.flag.store(1);
        idle.wake.notify();
        waiter.value().join();
        wall += seconds(Clock::now() - start);
        cpu += idle.cpuSeconds.load();
    }
    state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
}
BENCHMARK_TEMPLATE(IdleWaiterCpu, false)->Name("IdleWaiterCpu/futex")->Iterations(2)->UseRealTime();
BENCHMARK_TEMPLATE(IdleWaiterCpu, true)->Name("IdleWaiterCpu/poll_100ns")->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
