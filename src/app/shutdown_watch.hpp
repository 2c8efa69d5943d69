#pragma once
// The way out of a shutdown that cannot finish. Once the window has closed,
// the shutdown waits for each worker to end and for its card to be released;
// a stalled card or a stopped pcscd can make that wait last as long as they
// do. From then on a further close signal (a second Ctrl+C, SIGTERM or
// SIGHUP) ends the process at once, with exit status 1 and a standard-error
// line naming what the shutdown was waiting for as it came. The line being
// logged is finished first, so the log ends on a whole line. The signals of
// the burst that asked for the close (a launcher that signals the whole
// process group, a terminal that hangs up) are that one request, not a
// further one, even those that come once the watch is armed.
//
//   ShutdownWatch watch{allocator};     // outlives everything it reports on
//   ...
//   window.close();
//   watch.arm();
//   watch.waitingFor(ShutdownStep::graphicsWorker0);
//   stop graphics worker 0 ...

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/allocator.hpp"
#include "base/thread.hpp"

namespace vemra {

// What the shutdown waits for: a graphics worker, the music worker or the
// audio device; each worker with its card's release.
enum class ShutdownStep : std::uint8_t {
    graphicsWorker0,
    graphicsWorker1,
    graphicsWorker2,
    graphicsWorker3,
    musicWorker,
    audioDevice,
    none,  // the shutdown is over, or has not begun
};
// The watch reads the step while the main thread may be stuck in a join: it
// must take no lock the main thread could hold.
static_assert(std::atomic<ShutdownStep>::is_always_lock_free);

// The step of graphics card `card` (0 to 3).
constexpr ShutdownStep graphicsWorkerStep(std::size_t card) noexcept {
    return static_cast<ShutdownStep>(static_cast<std::size_t>(ShutdownStep::graphicsWorker0) + card);
}

// "graphics worker 2", "music worker", "audio device"; empty for none.
std::string_view name(ShutdownStep step) noexcept;

class ShutdownWatch {
public:
    explicit ShutdownWatch(Allocator& allocator) noexcept : m_allocator{allocator} {}
    // Ends the watch: the shutdown it covered is over.
    ~ShutdownWatch();
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

    // Starts watching, on a thread of its own: close signals that come from
    // now on end the process, but for the rest of the burst that made the
    // close request. Without a thread there is no watch, and the shutdown
    // takes as long as it takes.
    void arm() noexcept;

    // Main thread: the shutdown waits for `step` now.
    void waitingFor(ShutdownStep step) noexcept { m_step.store(step); }

private:
    static void watch(ShutdownWatch& self) noexcept;

    Allocator& m_allocator;
    // Main thread, before the thread starts: the close signals counted by
    // then, and from when on a signal is no longer part of the request's burst.
    std::uint32_t m_armedAt = 0;
    std::chrono::nanoseconds m_furtherFrom{0};
    std::atomic<ShutdownStep> m_step{ShutdownStep::none};  // main thread writes, the watch reads
    // Main thread sets once, then bumps closeSignalWake(), which the watch sleeps on.
    std::atomic<std::uint8_t> m_over{0};
    WorkerThread m_thread;  // joined by the destructor
};

}  // namespace vemra
