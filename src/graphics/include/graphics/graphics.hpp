#pragma once
// The graphics pipeline: one worker thread per graphics card fetches the
// half-frames the frame loop assigns to it and hands each validated block over
// through its GfxJob; the frame loop paints them in picture order as 10 x 10
// pixel cells.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "args/args.hpp"
#include "base/allocator.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cardlink/cardlink.hpp"
#include "graphics/cells.hpp"
#include "graphics/rotation.hpp"
#include "platform/window.hpp"
#include "protocol/graphics_applet.hpp"
#include "worker/worker.hpp"

namespace vemra {

// What the frame loop shares with one graphics worker, beyond the worker's
// control flags.
//
// `ready` is the hand-over point: the worker writes `block` before it sets
// ready, the frame loop reads `block` only after it has seen ready at 1. The
// other way, the frame loop writes `frame` and `half` before it clears ready
// (or, for the first assignment, hold); the worker reads them only after it
// has seen both flags at 0. Flags are stored with set().
struct GfxJob : WorkerControl {
    ByteView block;           // worker, after every exchange; frame loop, while ready is 1
    std::uint16_t frame = 0;  // frame loop (the first and every next); worker, frame loop
    std::uint16_t half = 0;   // as frame
    std::uint8_t id = 0;      // main routine, at creation; worker (records)
    // 1 while `block` holds a validated half-frame the frame loop has not
    // taken. Worker sets, frame loop clears.
    std::atomic<std::uint8_t> ready{0};

    HalfFrame assignment() const noexcept { return {frame, half}; }
};

// The worker's thread body.
void jobGfx(GfxJob& job) noexcept;

// The graphics cards' jobs, links and threads, from the graphics start-up to
// their stop.
class GraphicsWorkers {
public:
    explicit GraphicsWorkers(Allocator& allocator, CardLoss onCardLoss = CardLoss::stop) noexcept
        : m_allocator{allocator}, m_onCardLoss{onCardLoss} {}
    ~GraphicsWorkers() { stop(); }
    GraphicsWorkers(const GraphicsWorkers&) = delete;
    GraphicsWorkers& operator=(const GraphicsWorkers&) = delete;

    // Connects graphics cards 0, 1, 2, 3 up to the first whose option is
    // absent and starts one held worker per card. The reader names are
    // kept: `options` must outlive the workers. Any failure of the reader
    // search or connection is CardSelectFailed; a thread that cannot start
    // gives its own error. Workers started before a failure keep running
    // until stop().
    Status start(const Options& options, Pcsc& pcsc = systemPcsc());

    // For each started worker in card order: clear running, join, release
    // the card. Safe to call more than once.
    void stop() noexcept {
        ReleaseReport released;
        stop(released, [](std::size_t) noexcept {});
    }
    // The same, the cards released into `released`, calling
    // `beforeEach(card)` before each worker is stopped.
    template <typename BeforeEach>
    void stop(ReleaseReport& released, BeforeEach beforeEach) noexcept {
        for (std::size_t card = 0; card < m_count; ++card) {
            beforeEach(card);
            m_workers[card].stop(released);
        }
        m_count = 0;
    }

    std::size_t count() const noexcept { return m_count; }
    std::span<GfxJob> jobs() noexcept { return {m_jobs.data(), m_count}; }

private:
    Allocator& m_allocator;
    CardLoss m_onCardLoss;
    std::array<GfxJob, Options::graphicsCardCount> m_jobs;
    std::array<CardWorker, Options::graphicsCardCount> m_workers;
    std::size_t m_count = 0;  // jobs whose card is connected and thread started
};

// --- The frame loop ---------------------------------------------------------

// What the frame loop is given besides the window and the jobs.
struct FrameLoopHooks {
    // Runs once: with the first painted (or skipped) half-frame, or before
    // the first frame without graphics cards.
    std::function<void()> startPlayback;
    // The music card's figures for the overlay, when there is one.
    std::function<MusicFigures()> musicFigures;
};

// Releases the workers with their first assignments and runs the loop until
// the window is to close. While the rehearsal overlay is shown, its figures
// are brought up to date four times a second: the new pictures a second,
// each graphics card's state and last round trip or wait, and the music's.
void runFrameLoop(Window& window, std::span<GfxJob> jobs, const FrameLoopHooks& hooks) noexcept;

}  // namespace vemra
