// The frame loop: hands the graphics workers their half-frames in a fixed
// rotation, waits for each half-frame in picture order and paints it.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "graphics/graphics.hpp"
#include "records/records.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;

// How often a wait for a half-frame looks at the window.
constexpr auto windowPollInterval = 10ms;
// How often the overlay's figures change: often enough to follow a stall,
// seldom enough to be read.
constexpr auto overlayTextPeriod = 250ms;

class FrameLoop {
public:
    FrameLoop(Window& window, std::span<GfxJob> jobs, const FrameLoopHooks& hooks) noexcept
        : m_window{window}, m_jobs{jobs}, m_hooks{hooks} {}

    void run() noexcept {
        for (std::size_t i = 0; i < m_jobs.size(); ++i) {
            GfxJob& job = m_jobs[i];
            const HalfFrame first = firstAssignment(static_cast<std::uint8_t>(i));
            job.frame = first.frame;
            job.half = first.half;
            job.set(job.hold, 0);
        }
        if (m_jobs.empty()) startPlayback();

        while (!m_window.shouldClose()) {
            beginRecord(records::displayPosition)
                .addFmt("global", "{}:{}", m_cursor.frame, m_cursor.half)
                .emit();
            m_window.beginDrawing();
            m_tookHalfFrame = false;
            const bool closing = !showHalfFrame() || !showHalfFrame();
            if (m_tookHalfFrame) ++m_newPictures;
            refreshOverlay();
            m_window.endDrawing();
            if (closing) return;
        }
    }

private:
    enum class Wait { ready, stopped, closing };

    // One pass: the next half-frame in picture order. False when a close
    // request ended the wait.
    bool showHalfFrame() noexcept {
        const auto match = std::find_if(m_jobs.begin(), m_jobs.end(),
                                        [&](const GfxJob& job) { return job.assignment() == m_cursor; });
        if (match == m_jobs.end()) return true;  // only without graphics cards
        GfxJob& job = *match;
        const std::size_t index = static_cast<std::size_t>(match - m_jobs.begin());

        // A card back from an outage is handed this half-frame, its next one.
        if (job.away.load() == Away::back) {
            m_reportedStopped[index] = false;
            job.set(job.away, Away::inShow);
        }
        const Wait outcome = waitForBlock(job);
        if (outcome == Wait::closing) return false;

        const HalfFrame taken = job.assignment();
        const HalfFrame next = nextAssignment(taken, static_cast<std::uint16_t>(m_jobs.size()));
        if (outcome == Wait::ready) {
            // Copy before the hand-back: the worker may overwrite its buffer
            // as soon as ready is clear.
            std::copy(job.block.begin(), job.block.end(), m_block.begin());
            beginRecord(records::halfFrameTaken)
                .addInt("id", index)
                .addFmt("frame", "{}:{} -> {}:{}", taken.frame, taken.half, next.frame, next.half)
                .emit();
            job.frame = next.frame;
            job.half = next.half;
            job.set(job.ready, 0);
            paint(taken.half);
            m_tookHalfFrame = true;
        } else {
            // The worker has stopped, or its card is away: its half-frames
            // are skipped and its cells keep what was painted there last.
            if (!m_reportedStopped[index]) {
                m_reportedStopped[index] = true;
                beginRecord(records::workerSkipped)
                    .addInt("id", index)
                    .addMessage()
                    .emit();
            }
            job.frame = next.frame;
            job.half = next.half;
        }
        startPlayback();
        m_cursor = following(m_cursor);
        return true;
    }

    // Until the job's block is ready, its worker has stopped (or its card is
    // away) without one, or the window is to close.
    Wait waitForBlock(GfxJob& job) noexcept {
        for (;;) {
            Wait outcome = Wait::closing;
            const bool settled = waitUntilFor(
                job.wake,
                [&] {
                    if (job.ready.load() == 1) outcome = Wait::ready;
                    else if (!job.isRunning() || job.away.load() != Away::inShow) outcome = Wait::stopped;
                    else return false;
                    return true;
                },
                windowPollInterval);
            if (settled) return outcome;
            refreshOverlay();
            if (m_window.shouldClose()) return Wait::closing;
        }
    }

    void paint(std::uint16_t half) noexcept {
        for (int row = 0; row < rowsPerHalf; ++row) {
            for (int column = 0; column < cellsPerRow; ++column) {
                const std::uint8_t cell = m_block[static_cast<std::size_t>(row * cellsPerRow + column)];
                m_window.drawRectangle(column * cellSize, (rowsPerHalf * half + row) * cellSize, cellSize, cellSize,
                                       cellColour(cell));
            }
        }
    }

    void startPlayback() noexcept {
        if (m_playbackStarted) return;
        m_playbackStarted = true;
        if (m_hooks.startPlayback) m_hooks.startPlayback();
    }

    // Counts the new pictures a second at all times (one clock reading a
    // frame); hands the overlay its figures only while it is shown.
    void refreshOverlay() noexcept {
        const FrameClock::time_point now = FrameClock::now();
        if (now - m_countingSince >= 1s) {
            m_picturesPerSecond = m_newPictures / std::chrono::duration<double>(now - m_countingSince).count();
            m_newPictures = 0;
            m_countingSince = now;
        }
        if (!m_window.overlayShown() || now < m_nextOverlayText) return;
        m_nextOverlayText = now + overlayTextPeriod;
        const std::int64_t cardsNow = WorkerControl::steadyNanoseconds();
        for (std::size_t card = 0; card < m_jobs.size(); ++card) m_cardFigures[card] = m_jobs[card].figures(cardsNow);
        OverlayFigures figures{.newPicturesPerSecond = m_picturesPerSecond,
                               .music = std::nullopt,
                               .graphics = {m_cardFigures.data(), m_jobs.size()}};
        if (m_hooks.musicFigures) figures.music = m_hooks.musicFigures();
        m_window.setOverlayFigures(figures);
    }

    Window& m_window;
    std::span<GfxJob> m_jobs;
    const FrameLoopHooks& m_hooks;
    std::array<std::uint8_t, graphicsAnswerSize> m_block{};
    HalfFrame m_cursor{};
    bool m_playbackStarted = false;
    // Whether the skip record of the card's current stop or outage is written.
    std::array<bool, Options::graphicsCardCount> m_reportedStopped{};

    bool m_tookHalfFrame = false;  // in the current window frame
    std::uint32_t m_newPictures = 0;  // window frames with a new half-frame since m_countingSince
    FrameClock::time_point m_countingSince = FrameClock::now();
    double m_picturesPerSecond = 0;
    FrameClock::time_point m_nextOverlayText{};
    std::array<CardFigures, Options::graphicsCardCount> m_cardFigures{};
};

}  // namespace

void runFrameLoop(Window& window, std::span<GfxJob> jobs, const FrameLoopHooks& hooks) noexcept {
    FrameLoop{window, jobs, hooks}.run();
}

}  // namespace vemra
