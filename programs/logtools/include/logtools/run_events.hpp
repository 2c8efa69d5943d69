#pragma once
// What each record of a run means for its figures, worked out once for every
// program that shows them: vemra-stats afterwards and vemra-watch live listen
// to the same events, so the summary and the live view cannot disagree on a
// round trip, a new picture, a stop or the song lead.
//
//   struct Figures : RunEvents::Listener { void roundTrip(...) override { ... } };
//   RunEvents events;
//   events.add(record, figures);   // for every record of the run, in order

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logtools/log_reader.hpp"

namespace vemra::logtools {

// Lines the log file did not take (a full or stalled disk): from `fromTs` to
// `toTs` on the lines' own clock, `lines` of them. What happened meanwhile
// is not in the log, so nothing is measured across it.
struct LogGap {
    std::uint64_t fromTs = 0;
    std::uint64_t toTs = 0;
    std::uint64_t lines = 0;
};

class RunEvents {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // A window frame began.
        virtual void frame(std::uint64_t /*ts*/) {}
        // The frame painted its first new half-frame: a new picture.
        virtual void newPicture(std::uint64_t /*ts*/) {}
        // Graphics card `card` was given its next half-frame.
        virtual void cardAsked(unsigned /*card*/, std::uint64_t /*ts*/) {}
        // The card answered a block; `roundTripMs` when the log says since when it was owed.
        virtual void cardAnswered(unsigned /*card*/, std::uint64_t /*ts*/, std::optional<std::uint64_t> /*roundTripMs*/) {}
        // The card's worker stopped with a record of its own (the first only).
        virtual void cardStopped(unsigned /*card*/, std::uint64_t /*ts*/, const std::string& /*reason*/) {}
        // The window skips the card's half-frames (after its own stop record, if any).
        virtual void cardSkipped(unsigned /*card*/, std::uint64_t /*ts*/) {}
        // After a stop (VEMRA_RECONNECT=1): the card's worker tries to reach it
        // again (the first record of an outage only), and the card is back in
        // the show, away for `awayMs` as the player measured it. A stop after
        // that is a new one.
        virtual void cardReconnecting(unsigned /*card*/, std::uint64_t /*ts*/) {}
        virtual void cardBack(unsigned /*card*/, std::uint64_t /*ts*/, std::optional<std::uint64_t> /*awayMs*/) {}
        // The music card was asked for a block (`roundTripMs` since its last one) or exchanged one.
        virtual void musicAsked(std::uint64_t /*ts*/, std::optional<std::uint64_t> /*roundTripMs*/) {}
        virtual void musicExchanged(std::uint64_t /*ts*/) {}
        // A song block was stored; `delivered` bytes are there now.
        virtual void musicStored(std::uint64_t /*ts*/, std::uint64_t /*bytes*/, std::uint64_t /*delivered*/) {}
        virtual void musicStopped(std::uint64_t /*ts*/, const std::string& /*reason*/) {}
        // As cardReconnecting and cardBack, for the music card.
        virtual void musicReconnecting(std::uint64_t /*ts*/) {}
        virtual void musicBack(std::uint64_t /*ts*/, std::optional<std::uint64_t> /*awayMs*/) {}
        // The audio device read `frames`; the lead is delivered minus the read's end (negative:
        // overtaken), none after a gap in the log until a stored block says again what was delivered.
        virtual void audioRead(std::uint64_t /*ts*/, std::uint64_t /*frames*/, std::optional<std::int64_t> /*leadBytes*/) {}
        // An audio read no device makes (longer than a second of sound): not used.
        virtual void impossibleRead(std::uint64_t /*ts*/) {}
        // The log lost lines: a round trip or a music block owed before it is
        // not timed after it.
        virtual void logGap(const LogGap& /*gap*/) {}
    };

    void add(const Record& record, Listener& listener);

private:
    struct Owed {
        HalfFrame halfFrame;
        std::uint64_t since = 0;
    };

    std::vector<std::optional<Owed>> m_owed;  // by graphics card id
    std::vector<bool> m_stopped;              // by graphics card id: its own stop record came
    std::vector<bool> m_reconnecting;         // by graphics card id: trying since its stop
    bool m_musicStopped = false;
    bool m_musicReconnecting = false;
    bool m_paintedSinceFrame = true;          // no picture before the first frame
    std::optional<std::uint64_t> m_lastMusicTs;  // the last music block's last record
    std::uint64_t m_delivered = 0;
    bool m_deliveredKnown = true;             // false from a gap in the log to the next stored block
};

}  // namespace vemra::logtools
