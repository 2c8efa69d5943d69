/*
 * Fetches half-frames from the graphics cards, one thread per card. start connects each card and
 * launches its worker, which selects the applet at once and then sleeps until hold and ready are
 * both 0. Every turn makes one command from the current assignment, checks the answer and raises
 * ready; the next turn begins when the display clears ready again. A worker that fails clears
 * running and ends by itself, but its card is released only by stop.
 */
#include "main/graphics.hpp"

#include "log/log.hpp"
#include "main/applets.hpp"

namespace vemra {
namespace {

// The worker's last record before it stops by itself.
void stopWithRecord(GfxJob& job, std::string_view source, std::string_view message) noexcept {
    beginRecord(Level::info).addString("@src", source).addInt("id", job.id).addString("message", message).emit();
    setFlag(job, job.running, 0);
}

}  // namespace

void jobGfx(GfxJob& job) noexcept {
    std::array<std::uint8_t, graphicsResponseSize> receive{};
    Result<ByteView> selected = cardTransmit(*job.link, graphicsAppletSelect, receive);
    if (!selected || !beginsWithStatusOk(selected.value())) {
        setFlag(job, job.running, 0);
        return;
    }

    for (;;) {
        // A cleared running ends the wait too, so stop also reaches a worker that is still held or
        // whose block has not been taken. Hence the second look at running before the assignment
        // is read.
        waitUntil(job.wake, [&] {
            return job.running.load() != 1 || (job.hold.load() == 0 && job.ready.load() == 0);
        });
        if (job.running.load() != 1) return;

        const HalfFrame assigned = job.assignment();
        // The frame number goes out high byte first: frame 300, half 1 gives A0 B1 01 2C FC.
        const std::array<std::uint8_t, 5> command{0xA0, static_cast<std::uint8_t>(0xB0 + assigned.half),
                                                  static_cast<std::uint8_t>(assigned.frame >> 8),
                                                  static_cast<std::uint8_t>(assigned.frame & 0xFF), 0xFC};
        Result<ByteView> answer = cardTransmit(*job.link, command, receive);
        if (!answer) {
            stopWithRecord(job, "src/main:486:55 (main.jobGfx)", "Failed to transceive. Stopping...");
            return;
        }
        // Stored before it is checked, which is harmless to the display: ready stays 0 until the
        // check below has passed.
        job.block = answer.value();

        beginRecord(Level::info)
            .addString("@src", "src/main:490:51 (main.jobGfx)")
            .addInt("id", job.id)
            .addFmt("frame", "{}:{}", assigned.frame, assigned.half)
            .emit();
        beginRecord(Level::info)
            .addString("@src", "src/main:491:51 (main.jobGfx)")
            .addHex("capdu__scanline", command)
            .addHex("rapdu__scanline", job.block)
            .emit();

        // The size is compared first, so the status bytes at 252 and 253 exist when they are read.
        const bool valid = job.block.size() == graphicsResponseSize && job.block[graphicsCellCount] == 0x90 &&
                           job.block[graphicsCellCount + 1] == 0x00;
        if (!valid) {
            stopWithRecord(job, "src/main:493:55 (main.jobGfx)", "Response is invalid. Stopping...");
            return;
        }
        setFlag(job, job.ready, 1);
    }
}

Status GraphicsWorkers::start(const Options& options, const PcscApi& pcsc) {
    // The first absent option ends the loop: with cards 0 and 2 given, only card 0 is started.
    for (std::size_t i = 0; i < options.cardGfx.size() && options.cardGfx[i]; ++i) {
        Result<CardLink*> selected = cardSelect(m_allocator, *options.cardGfx[i], pcsc);
        if (!selected || selected.value() == nullptr) return Error::CardSelectFailed;

        GfxJob& job = m_jobs[i];
        // The link must be in place before the thread starts, as the worker uses it immediately.
        job.link = selected.value();
        job.id = static_cast<std::uint8_t>(i);
        Result<WorkerThread> thread = startWorkerThread<jobGfx>(m_allocator, job);
        if (!thread) {
            (void)cardRelease(m_allocator, job.link);
            job.link = nullptr;
            return thread.error();
        }
        m_threads[i] = std::move(thread).value();
        // Counted only now, so stop never meets a job without a running thread and a connected
        // card.
        m_count = i + 1;
    }
    return {};
}

void GraphicsWorkers::stop() noexcept {
    for (std::size_t i = 0; i < m_count; ++i) {
        GfxJob& job = m_jobs[i];
        setFlag(job, job.running, 0);
        // An exchange in progress is finished first; the worker sees running at 0 on its next
        // turn.
        m_threads[i].join();
        // The link stays valid until its worker has ended.
        (void)cardRelease(m_allocator, job.link);
        job.link = nullptr;
    }
    m_count = 0;
}

}  // namespace vemra
