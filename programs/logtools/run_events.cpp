// What each record of a run means for its figures.

#include "logtools/run_events.hpp"

#include <algorithm>

#include "logtools/limits.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::logtools {
namespace {

namespace records = vemra::records;

// Card ids run from 0 to 3; anything above is a damaged value.
constexpr std::uint64_t graphicsCardLimit = 4;

}  // namespace

// Turns one record into calls of the listener. Records must come in log order, as the trips, the
// once-only reports and the music's lead come from what earlier records left in the members. A
// record whose needed numbers do not read is mostly passed over.
void RunEvents::add(const Record& record, Listener& listener) {
    const auto cardId = [&]() -> std::optional<unsigned> {
        const auto id = parseNumber(record.value("id"));
        if (!id || *id >= graphicsCardLimit) return std::nullopt;
        // The three lists grow together, so testing one is enough, and a returned id is a valid
        // index into each. The first record of card 2 makes them three long, with cards 0 and 1 in
        // their empty state.
        if (m_owed.size() <= *id) {
            m_owed.resize(*id + 1);
            m_stopped.resize(*id + 1, false);
            m_reconnecting.resize(*id + 1, false);
        }
        return static_cast<unsigned>(*id);
    };

    if (record.is(records::displayPosition)) {
        listener.frame(record.ts);
        m_paintedSinceFrame = false;
    } else if (record.is(records::halfFrameTaken)) {
        // Several cards may take a half-frame after the same display position, but only the first
        // makes a new picture. This comes before the id and the hand-over are read, so a damaged
        // value does not hide the picture.
        if (!m_paintedSinceFrame) listener.newPicture(record.ts);
        m_paintedSinceFrame = true;
        const auto handOver = parseHandOver(record.value("frame"));
        const auto id = cardId();
        if (!id || !handOver) return;
        // The window gives each card its next half-frame as it takes the last one.
        m_owed[*id] = Owed{handOver->next, record.ts};
        listener.cardAsked(*id, record.ts);
    } else if (record.is(records::gfxBlockRequest)) {
        const auto halfFrame = parseHalfFrame(record.value("frame"));
        const auto id = cardId();
        if (!id || !halfFrame) return;
        std::optional<std::uint64_t> trip;
        const std::optional<Owed>& owed = m_owed[*id];
        // A trip counts only if the card asks for the very half-frame it was given: handed over at
        // 1000 and asked for at 1012 makes 12 ms. A stamp from before the hand-over gives no trip,
        // since the unsigned difference would wrap.
        if (owed && owed->halfFrame == *halfFrame && record.ts >= owed->since) trip = record.ts - owed->since;
        // Cleared even when the half-frame does not match, so a hand-over is measured at most
        // once.
        m_owed[*id].reset();
        listener.cardAnswered(*id, record.ts, trip);
    } else if (record.is(records::gfxTransmitFailed) || record.is(records::gfxResponseInvalid)) {
        const auto id = cardId();
        // Only the first failure is reported; later ones stay quiet until a cardBack record clears
        // the mark.
        if (!id || m_stopped[*id]) return;
        m_stopped[*id] = true;
        listener.cardStopped(*id, record.ts, unescape(record.value("message")));
    } else if (record.is(records::workerSkipped)) {
        if (const auto id = cardId()) listener.cardSkipped(*id, record.ts);
    } else if (record.is(records::cardReconnecting) || record.is(records::cardBack)) {
        const bool back = record.is(records::cardBack);
        const std::optional<std::uint64_t> awayMs = back ? parseNumber(record.value("away__ms")) : std::nullopt;
        // Has to come before cardId(), which reads numbers only and would drop the music card's
        // records.
        if (record.value("id") == "msx") {
            if (back) {
                m_musicStopped = m_musicReconnecting = false;
                listener.musicBack(record.ts, awayMs);
            } else if (!m_musicReconnecting) {
                m_musicReconnecting = true;
                listener.musicReconnecting(record.ts);
            }
            return;
        }
        const auto id = cardId();
        if (!id) return;
        if (back) {
            m_stopped[*id] = m_reconnecting[*id] = false;
            listener.cardBack(*id, record.ts, awayMs);
        } else if (!m_reconnecting[*id]) {
            m_reconnecting[*id] = true;
            listener.cardReconnecting(*id, record.ts);
        }
    } else if (record.is(records::msxBlockRequest)) {
        std::optional<std::uint64_t> trip;
        // Measured from the latest music record of several kinds: a request, an exchange and a
        // stored block each move m_lastMusicTs.
        if (m_lastMusicTs && record.ts >= *m_lastMusicTs) trip = record.ts - *m_lastMusicTs;
        m_lastMusicTs = record.ts;
        listener.musicAsked(record.ts, trip);
    } else if (record.is(records::msxExchange)) {
        m_lastMusicTs = record.ts;
        listener.musicExchanged(record.ts);
    } else if (record.is(records::msxWriter)) {
        const auto index = parseNumber(record.value("writer__index"));
        const auto length = parseNumber(record.value("msx__length"));
        // Limiting both numbers before they are added keeps the sum from overflowing and lets it
        // fit the signed arithmetic of the lead.
        if (!index || !length || *index > songBufferSize || *length > songBufferSize) return;
        m_lastMusicTs = record.ts;
        // The furthest end of a block so far. Index 1000 with length 250 gives 1250, and a later
        // block at 500 does not bring it down.
        m_delivered = std::max(m_delivered, *index + *length);
        m_deliveredKnown = true;
        listener.musicStored(record.ts, *length, m_delivered);
    } else if (record.is(records::msxTransmitFailed) || record.is(records::msxResponseInvalid)) {
        if (m_musicStopped) return;
        m_musicStopped = true;
        listener.musicStopped(record.ts, unescape(record.value("message")));
    } else if (record.is(records::audioReader)) {
        const auto index = parseNumber(record.value("reader__index"));
        const auto frames = parseNumber(record.value("frames"));
        if (!index || !frames || *index > songBufferSize || *frames > songBufferSize) return;
        if (*frames > longestAudioRead) {
            listener.impossibleRead(record.ts);
            return;
        }
        // The lead is what was delivered beyond the end of this read: 5000 delivered and a read of
        // 600 at 4000 leave 400. It is signed because a read may reach past the delivered part.
        listener.audioRead(record.ts, *frames,
                           m_deliveredKnown ? std::optional{std::int64_t(m_delivered) - std::int64_t(*index + *frames)}
                                            : std::nullopt);
    } else if (record.is(records::logLinesLost)) {
        // The span ends before the record that says so; a span that does not
        // read is at least where it was said.
        const auto lines = parseNumber(record.value("lost__lines"));
        auto from = parseNumber(record.value("lost__from__ts"));
        auto to = parseNumber(record.value("lost__to__ts"));
        if (!from || !to || *from > *to) from = to = record.ts;
        // With `from` limited in the same way below, the span keeps its order: 4900 to 5000 told
        // at 4800 becomes 4800 to 4800.
        const std::uint64_t toTs = std::min(*to, record.ts);
        // The lost lines may have held a hand-over or a music record, so a trip measured across
        // the gap could join two that do not belong together.
        for (std::optional<Owed>& owed : m_owed) owed.reset();
        m_lastMusicTs.reset();
        // Blocks stored meanwhile are not in the log: until the next one
        // says how far the song goes, a read's lead is not known.
        m_deliveredKnown = false;
        listener.logGap({std::min(*from, toTs), toTs, lines.value_or(0)});
    }
}

}  // namespace vemra::logtools
