#pragma once
// The way out of a shutdown that cannot finish. Once the window has closed,
// the shutdown waits for each worker to end and for its card to be released;
// a stalled card or a stopped pcscd can make that wait last as long as they
// do. From then on a further close signal (a second Ctrl+C, SIGTERM or
// SIGHUP) ends the process at once, with exit status 1 and a standard-error
// line naming what the shutdown was waiting for. The line being logged is
// finished first, so the log ends on a whole line.
//
//   ShutdownWatch watch{allocator};     // outlives everything it reports on
//   ...
//   window.close();
//   watch.arm();
//   watch.waitingFor(ShutdownStep::graphicsWorker(0));
//   stop graphics worker 0 ...

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/allocator.hpp"
#include "base/thread.hpp"
#include "base/wait.hpp"

namespace vemra {

// What the shutdown waits for: a graphics worker (its card number), the music
// worker or the audio device; each with its card's release.
struct ShutdownStep {
    static constexpr std::uint8_t musicWorker = 4;
    static constexpr std::uint8_t audioDevice = 5;
    static constexpr std::uint8_t none = 6;
    static constexpr std::uint8_t graphicsWorker(std::size_t card) noexcept { return static_cast<std::uint8_t>(card); }

    // "graphics worker 2", "music worker", "audio device"; empty for none.
    static std::string_view name(std::uint8_t step) noexcept;
};

class ShutdownWatch {
public:
    explicit ShutdownWatch(Allocator& allocator) noexcept : m_allocator{allocator} {}
    // Ends the watch: the shutdown it covered is over.
    ~ShutdownWatch();
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

    // Starts watching, on a thread of its own: close signals that come from
    // now on end the process. Without a thread there is no watch, and the
    // shutdown takes as long as it takes.
    void arm() noexcept;

    // Main thread: the shutdown waits for `step` now.
    void waitingFor(std::uint8_t step) noexcept { m_step.store(step); }

private:
    static void watch(ShutdownWatch& self) noexcept;

    Allocator& m_allocator;
    std::uint32_t m_armedAt = 0;                        // main thread, before the thread starts
    std::atomic<std::uint8_t> m_step{ShutdownStep::none};  // main thread writes, the watch reads
    std::atomic<std::uint8_t> m_over{0};               // main thread sets once, the watch reads
    WakeCounter m_wake;                                 // bumped when m_over is set
    WorkerThread m_thread;                              // joined by the destructor
};

}  // namespace vemra
