// The graphics worker: selects the graphics applet, then fetches one
// half-frame at a time, as the frame loop assigns them, and hands each valid
// block over.

#include <utility>

#include "graphics/graphics.hpp"
#include "records/records.hpp"

namespace vemra {
namespace {

// The stop record of a worker that ends by itself.
void stopWithRecord(GfxJob& job, const RecordId& record) noexcept {
    job.stopSelf(beginRecord(record).addInt("id", job.id).addString("message", record.message));
}

}  // namespace

void jobGfx(GfxJob& job) noexcept {
    std::array<std::uint8_t, graphicsAnswerSize> receive{};
    Result<ByteView> selected = cardTransmit(*job.link, graphicsAppletSelect, receive);
    if (!selected || !beginsWithStatusOk(selected.value())) {
        job.stopSelf();
        return;
    }

    // At most one block outstanding: the next request waits until the frame
    // loop has taken the last block and given the next assignment.
    while (job.awaitTurn([&] { return job.ready.load() == 0; })) {
        const HalfFrame assigned = job.assignment();
        const auto command = graphicsBlockRequest(assigned);
        Result<ByteView> answer = job.timed([&] { return cardTransmit(*job.link, command, receive); });
        if (!answer) {
            stopWithRecord(job, records::gfxTransmitFailed);
            return;
        }
        job.block = answer.value();

        beginRecord(records::gfxBlockRequest)
            .addInt("id", job.id)
            .addFmt("frame", "{}:{}", assigned.frame, assigned.half)
            .emit();
        beginRecord(records::gfxExchange)
            .addHex("capdu__scanline", command)
            .addHex("rapdu__scanline", job.block)
            .emit();

        if (!isGraphicsBlock(job.block)) {
            stopWithRecord(job, records::gfxResponseInvalid);
            return;
        }
        job.set(job.ready, 1);
    }
}

Status GraphicsWorkers::start(const Options& options, const PcscApi& pcsc) {
    for (std::size_t i = 0; i < options.cardGfx.size() && options.cardGfx[i]; ++i) {
        // Every outcome but a connected card is CardSelectFailed for a graphics card.
        Result<OwnedCardLink> selected = cardSelect(m_allocator, *options.cardGfx[i], pcsc);
        if (!selected || !selected.value()) return Error::CardSelectFailed;

        GfxJob& job = m_jobs[i];
        job.id = static_cast<std::uint8_t>(i);
        if (Status started = m_workers[i].start<jobGfx>(m_allocator, std::move(selected).value(), job); !started)
            return started;
        m_count = i + 1;
    }
    return {};
}

}  // namespace vemra
