#pragma once
// The graphics pipeline's workers: one thread per graphics card fetches the
// half-frames the display assigns to it and hands each validated block over
// through its GfxJob.

#include <array>
#include <atomic>
#include <cstdint>

#include "args/args.hpp"
#include "base/allocator.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/wait.hpp"
#include "cardlink/cardlink.hpp"
#include "main/rotation.hpp"

namespace vemra {

inline constexpr std::size_t graphicsCellCount = 252;                     // 7 rows of 36 cells
inline constexpr std::size_t graphicsResponseSize = graphicsCellCount + 2;  // cells, then 90 00

// What the display shares with one graphics worker.
//
// `ready` is the hand-over point: the worker writes `block` before it sets
// ready (release), the display reads `block` only after it has seen ready at
// 1 (acquire). The other way, the display (or, for the first assignment, the
// main routine) writes `frame` and `half` before it clears ready (or hold);
// the worker reads them only after it has seen both flags at 0.
struct GfxJob {
    CardLink* link = nullptr;  // main routine, before the thread starts; worker
    ByteView block;            // worker, after every exchange; display, while ready is 1
    std::uint16_t frame = 0;   // main routine (first), display (every next); worker, display
    std::uint16_t half = 0;    // as frame
    std::uint8_t id = 0;       // main routine, at creation; worker (records)
    // 1 while the worker is to go on. Main routine: 1 at creation, 0 to stop;
    // worker: 0 when it stops by itself. Read by the worker every turn and by
    // the display while it waits.
    std::atomic<std::uint8_t> running{1};
    // 1 while the worker must not request blocks yet. Main routine: 1 at
    // creation, 0 once the window is open.
    std::atomic<std::uint8_t> hold{1};
    // 1 while `block` holds a validated half-frame the display has not taken.
    // Worker sets, display clears, both by sequentially consistent exchange.
    std::atomic<std::uint8_t> ready{0};
    // Bumped and notified after every store to running, hold or ready, so
    // that the worker and the display sleep instead of polling.
    WakeCounter wake;

    HalfFrame assignment() const noexcept { return {frame, half}; }
};

// Stores `value` into one of the job's flags and wakes whoever waits on it.
inline void setFlag(GfxJob& job, std::atomic<std::uint8_t>& flag, std::uint8_t value) noexcept {
    flag.exchange(value, std::memory_order_seq_cst);
    job.wake.notify();
}

// The worker's thread body.
void jobGfx(GfxJob& job) noexcept;

// The graphics cards' jobs, links and threads, from the graphics start-up to
// their stop.
class GraphicsWorkers {
public:
    explicit GraphicsWorkers(Allocator& allocator) noexcept : m_allocator{allocator} {}
    ~GraphicsWorkers() { stop(); }
    GraphicsWorkers(const GraphicsWorkers&) = delete;
    GraphicsWorkers& operator=(const GraphicsWorkers&) = delete;

    // Connects graphics cards 0, 1, 2, 3 up to the first whose option is
    // absent and starts one held worker per card. Any failure of the reader
    // search or connection is CardSelectFailed; a thread that cannot start
    // gives its own error. Workers started before a failure keep running
    // until stop().
    Status start(const Options& options, const PcscApi& pcsc = systemPcsc());

    // For each started worker in card order: clear running, join, release
    // the card. Safe to call more than once.
    void stop() noexcept;

    std::size_t count() const noexcept { return m_count; }
    std::span<GfxJob> jobs() noexcept { return {m_jobs.data(), m_count}; }

private:
    Allocator& m_allocator;
    std::array<GfxJob, Options::graphicsCardCount> m_jobs;
    std::array<WorkerThread, Options::graphicsCardCount> m_threads;
    std::size_t m_count = 0;  // jobs whose card is connected and thread started
};

}  // namespace vemra
