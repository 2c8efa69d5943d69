// The graphics worker: selects the graphics applet, then fetches one
// half-frame at a time, as the frame loop assigns them, and hands each valid
// block over.

#include <utility>

#include "graphics/graphics.hpp"
#include "records/records.hpp"

namespace vemra {
namespace {

void addId(GfxJob& job, LogRecord& record) noexcept { record.addInt("id", job.id); }

// The record of a card that failed, after which the worker stops or is away.
void cardFailed(GfxJob& job, const RecordId& record) noexcept {
    LogRecord failed = beginRecord(record);
    addId(job, failed);
    job.cardFailed(failed.addMessage());
}

// Fetches the half-frames assigned to the worker until its card fails or it
// is to stop. At most one block outstanding: the next request waits until the
// frame loop has taken the last block and given the next assignment.
void serveHalfFrames(GfxJob& job, MutableByteView receive) noexcept {
    while (job.awaitTurn([&] { return job.ready.load() == 0 && job.away.load() == Away::inShow; })) {
        const HalfFrame assigned = job.assignment();
        const auto command = graphicsBlockRequest(assigned);
        Result<ByteView> answer = job.timed([&] { return cardTransmit(*job.link, command, receive); });
        if (!answer) {
            cardFailed(job, records::gfxTransmitFailed);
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
            cardFailed(job, records::gfxResponseInvalid);
            return;
        }
        job.set(job.ready, 1);
    }
}

}  // namespace

void jobGfx(GfxJob& job) noexcept {
    std::array<std::uint8_t, graphicsAnswerSize> receive{};
    const auto select = [&] {
        Result<ByteView> selected = cardTransmit(*job.link, graphicsAppletSelect, receive);
        return selected && beginsWithStatusOk(selected.value());
    };
    if (select()) serveHalfFrames(job, receive);
    else job.cardFailed();  // silently, as a SELECT that fails always has
    // Back from a lost card: the frame loop hands the worker the next
    // half-frame in its turn (away from back to inShow) and meanwhile skips its turns.
    while (job.isRunning() && job.comeBack([&](LogRecord& record) { addId(job, record); }, select)) {
        job.set(job.away, Away::back);
        serveHalfFrames(job, receive);
    }
}

Status GraphicsWorkers::start(const Options& options, Pcsc& pcsc) {
    for (std::size_t i = 0; i < options.cardGfx.size() && options.cardGfx[i]; ++i) {
        // Every outcome but a connected card is CardSelectFailed for a graphics card.
        Result<OwnedCardLink> selected = cardSelect(m_allocator, *options.cardGfx[i], pcsc);
        if (!selected || !selected.value()) return Error::CardSelectFailed;

        GfxJob& job = m_jobs[i];
        job.id = static_cast<std::uint8_t>(i);
        job.onCardLoss = m_onCardLoss;
        job.readerName = *options.cardGfx[i];
        if (Status started = m_workers[i].start<jobGfx>(m_allocator, std::move(selected).value(), job); !started)
            return started;
        m_count = i + 1;
    }
    return {};
}

}  // namespace vemra
