// One run's live figures, record by record, and the alarms they raise.

#include <algorithm>
#include <cstdio>

#include "program/printable.hpp"
#include "protocol/music_applet.hpp"
#include "watch/watch.hpp"

namespace vemra::watch {
namespace {

using logtools::Record;

// A card owing its half-frame this long is shown waiting: at 62 frames a
// second an answering card owes one for a few milliseconds at a time.
constexpr std::uint64_t shownWaitingMs = 100;
// add() drops the oldest entry once a sixth arrives, so a burst of warnings shows its newest five.
constexpr std::size_t warningsKept = 5;
constexpr std::size_t alarmsKept = 20;

// Stops at the first item that is not older, so it relies on items having been appended in time
// order; an old entry behind a newer one stays until that one leaves.
template <typename T, typename Older>
void dropOld(std::deque<T>& items, Older&& older) {
    while (!items.empty() && older(items.front())) items.pop_front();
}

// " after 2.4 s", as the player measured the time away; empty when it did not say.
std::string awayText(std::optional<std::uint64_t> awayMs) {
    if (!awayMs) return {};
    char text[48];
    std::snprintf(text, sizeof text, " after %.1f s", double(*awayMs) / 1000.0);
    return text;
}

// Values are unescaped before printable() sees them, so a control character hidden behind an
// escape is dealt with as well.
std::string describe(const Record& record, double at) {
    char head[48];
    std::snprintf(head, sizeof head, "%8.1f s %-5s ", at, std::string{levelName(record.level)}.c_str());
    std::string text = head + program::printable(record.id->src);
    for (std::size_t i = 0; i < record.fieldCount; ++i)
        text += " " + std::string{record.keys[i]} + "=\"" + program::printable(logtools::unescape(record.values[i])) +
                "\"";
    return text;
}

}  // namespace

bool WatchStatus::allWell() const noexcept {
    // Acknowledging empties the alarms but leaves stoppedAt set, so a run with a stopped card
    // stays not well until the card is back. A card that merely waits does not count against it.
    if (!runSeen || !alarms.empty()) return false;
    if (music.stoppedAt) return false;
    return std::none_of(graphics.begin(), graphics.end(), [](const CardStatus& card) { return card.stoppedAt; });
}

// Cards are created on first mention, along with those below them: a first record about card 2
// also makes cards 0 and 1, shown as running. Growing the vector moves its elements, so a returned
// reference must not be kept across another call with a higher id.
LiveRun::Card& LiveRun::card(std::uint64_t id) {
    while (m_cards.size() <= id) {
        m_cards.emplace_back();
        m_cards.back().status.id = static_cast<unsigned>(m_cards.size() - 1);
    }
    return m_cards[id];
}

void LiveRun::add(const Record& record) {
    // A record stamped earlier than its predecessor must not move the end of the run backwards.
    m_lastTs = std::max(m_lastTs, record.ts);
    // A new record re-arms the silence alarm, so a later pause is reported afresh.
    m_silenceRaised = false;
    if (record.level >= Level::warn) {
        m_warnings.push_back(describe(record, at(record.ts)));
        if (m_warnings.size() > warningsKept) m_warnings.pop_front();
    }

    // Calls back into the overrides below for whatever this record means; they collect figures and
    // pending alarms, which status() turns into a picture.
    m_events.add(record, *this);
}

void LiveRun::frame(std::uint64_t ts) { m_frames.push_back(ts); }

// m_pictures is trimmed to one second, so the time of the last picture is kept apart; a freeze
// longer than that can still be measured.
void LiveRun::newPicture(std::uint64_t ts) {
    m_pictures.push_back(ts);
    m_lastPictureTs = ts;
}

void LiveRun::cardAsked(unsigned id, std::uint64_t ts) { card(id).askedAt = ts; }

void LiveRun::cardAnswered(unsigned id, std::uint64_t ts, std::optional<std::uint64_t> roundTripMs) {
    Card& answered = card(id);
    // An answer without a measured time still settles the debt below; it just adds nothing to the
    // round-trip figures.
    if (roundTripMs) {
        answered.trips.emplace_back(ts, *roundTripMs);
        answered.status.lastRoundTripMs = *roundTripMs;
    }
    answered.askedAt.reset();
    answered.silenceRaised = false;
}

// The first reason stands until cardBack() clears stoppedAt; stops reported in between raise no
// second alarm.
void LiveRun::stopCard(unsigned id, std::uint64_t ts, std::string reason) {
    Card& stopped = card(id);
    if (stopped.status.stoppedAt) return;  // the window's notice follows the worker's own record
    stopped.status.state = CardStatus::State::stopped;
    stopped.status.stoppedAt = at(ts);
    stopped.status.reason = std::move(reason);
    m_pendingAlarms.push_back("graphics card " + std::to_string(id) + " stopped: " + stopped.status.reason +
                              "; its part of the picture is frozen");
}

void LiveRun::cardStopped(unsigned id, std::uint64_t ts, const std::string& reason) {
    stopCard(id, ts, program::printable(reason));
}

void LiveRun::cardSkipped(unsigned id, std::uint64_t ts) { stopCard(id, ts, "its applet selection failed"); }

void LiveRun::cardReconnecting(unsigned id, std::uint64_t) {
    Card& away = card(id);
    // stoppedAt is kept while reconnecting, so the stop time is still shown and allWell() stays
    // false. Without a known stop the record changes nothing.
    if (away.status.stoppedAt) away.status.state = CardStatus::State::reconnecting;
}

void LiveRun::cardBack(unsigned id, std::uint64_t, std::optional<std::uint64_t> awayMs) {
    Card& back = card(id);
    back.status.state = CardStatus::State::running;
    // Clearing this lets stopCard() report a later stop of the same card.
    back.status.stoppedAt.reset();
    back.status.reason.clear();
    back.askedAt.reset();
    back.silenceRaised = false;
    m_pendingAlarms.push_back("graphics card " + std::to_string(id) + " is back" + awayText(awayMs) +
                              "; its part of the picture moves again");
}

void LiveRun::musicReconnecting(std::uint64_t) {
    if (m_music.stoppedAt) m_music.reconnecting = true;
}

void LiveRun::musicBack(std::uint64_t, std::optional<std::uint64_t> awayMs) {
    m_music.stoppedAt.reset();
    m_music.reason.clear();
    m_music.reconnecting = false;
    m_pendingAlarms.push_back("the music card is back" + awayText(awayMs) + "; the song goes on");
}

void LiveRun::musicAsked(std::uint64_t, std::optional<std::uint64_t>) { m_music.present = true; }

void LiveRun::musicExchanged(std::uint64_t) { m_music.present = true; }

void LiveRun::musicStored(std::uint64_t ts, std::uint64_t bytes, std::uint64_t) {
    m_music.present = true;
    m_stored.emplace_back(ts, bytes);
}

void LiveRun::musicStopped(std::uint64_t ts, const std::string& reason) {
    m_music.present = true;
    if (m_music.stoppedAt) return;
    m_music.stoppedAt = at(ts);
    m_music.reason = program::printable(reason);
    m_pendingAlarms.push_back("the music card stopped: " + m_music.reason + "; the song goes silent");
}

void LiveRun::audioRead(std::uint64_t ts, std::uint64_t, std::optional<std::int64_t> leadBytes) {
    if (!m_music.present) return;  // without a music card every read finds silence by design
    if (!leadBytes) return;        // right after a gap in the log
    // One byte is one sample, so bytes divided by the sample rate give seconds: a quarter of
    // songSampleRate in bytes is 0.25 s, which is just enough to raise no alarm.
    const double lead = double(*leadBytes) / songSampleRate;
    m_music.leadSeconds = lead;
    // Playback may begin before the card's first blocks are in: reads that
    // find nothing yet in the song's first second are its start, not a card
    // falling behind; a card that is not ahead by then is too slow.
    if (!m_firstReadTs) m_firstReadTs = ts;
    if (lead >= 0) m_songAhead = true;
    // With a first read at 5000, negative leads up to 5999 are let pass and one at 6000 counts.
    // Once the song has been ahead, the grace is over even within that second.
    if (!m_songAhead && ts < *m_firstReadTs + songStartGraceMs) return;
    if (lead < 0) {
        m_overtakes.push_back(ts);
        m_pendingAlarms.push_back("a read overtook the music card: the sound drops out");
    } else if (lead < leadAlarmSeconds && !m_leadRaised) {
        char text[96];
        std::snprintf(text, sizeof text, "the song lead fell to %.2f s: the sound may drop out", lead);
        m_pendingAlarms.push_back(text);
    }
    // Leads of 0.30, 0.20 and 0.15 s raise one alarm; climbing back to 0.25 s or more re-arms it.
    // An overtake sets the flag too, so a partial recovery to 0.10 s is not announced as a fall.
    m_leadRaised = lead < leadAlarmSeconds;
}

void LiveRun::logGap(const logtools::LogGap& gap) {
    // A card's answer may be among the lost lines: it owes nothing the log knows of.
    for (Card& each : m_cards) {
        each.askedAt.reset();
        each.silenceRaised = false;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "the log lost %llu lines from %.1f s to %.1f s: the log file did not take them (is its disk "
                  "full or stalled?); nothing is measured across the gap",
                  static_cast<unsigned long long>(gap.lines), at(gap.fromTs), at(gap.toTs));
    m_pendingAlarms.emplace_back(text);
}

void LiveRun::mixed() {
    if (m_mixed) return;
    m_mixed = true;
    m_pendingAlarms.emplace_back("two players write this log: the run's figures are mixed");
}

// Texts are compared whole, so an alarm carrying a changing number is not caught here and needs a
// flag of its own, such as silenceRaised.
void LiveRun::raise(std::uint64_t nowMs, std::string text) {
    // The same alarm again, not yet seen, says nothing new.
    for (const Alarm& alarm : m_alarms)
        if (alarm.text == text) return;
    m_alarms.push_back({nowMs, std::move(text)});
    // The oldest alarm gives way at the twenty-first, acknowledged or not.
    if (m_alarms.size() > alarmsKept) m_alarms.erase(m_alarms.begin());
}

// Changes the run as well as describing it: pending alarms are stamped, old samples dropped and
// silence alarms raised, so how often it is called decides how soon those alarms appear.
WatchStatus LiveRun::status(std::uint64_t nowMs) {
    for (std::string& text : m_pendingAlarms) raise(nowMs, std::move(text));
    m_pendingAlarms.clear();

    // Keeps the unsigned subtraction from wrapping when nowMs is smaller than the window.
    const auto before = [nowMs](std::uint64_t window) { return nowMs > window ? nowMs - window : 0; };
    // At 10000 a frame stamped 9000 goes and one at 9001 stays. As the window is one second, the
    // number left is already the rate.
    dropOld(m_frames, [&](std::uint64_t ts) { return ts <= before(1000); });
    dropOld(m_pictures, [&](std::uint64_t ts) { return ts <= before(1000); });
    dropOld(m_stored, [&](const auto& stored) { return stored.first <= before(1000); });
    dropOld(m_overtakes, [&](std::uint64_t ts) { return ts <= before(recentMs); });

    WatchStatus status;
    status.runSeen = true;
    // Before the first record m_lastTs is 0, which would give a negative running time.
    status.runSeconds = at(std::max(m_lastTs, m_firstTs));
    status.framesPerSecond = double(m_frames.size());
    status.picturesPerSecond = double(m_pictures.size());
    if (m_lastPictureTs) status.sinceNewPictureMs = nowMs > *m_lastPictureTs ? nowMs - *m_lastPictureTs : 0;

    for (Card& card : m_cards) {
        dropOld(card.trips, [&](const auto& trip) { return trip.first <= before(recentMs); });
        CardStatus shown = card.status;
        if (!card.trips.empty()) {
            std::vector<std::uint64_t> ms;
            for (const auto& trip : card.trips) ms.push_back(trip.second);
            std::sort(ms.begin(), ms.end());
            // Nearest rank, rounded up: 20 trips give (1900 + 99) / 100 = 19, the 19th smallest at
            // index 18; a single trip gives rank 1, index 0.
            shown.p95RoundTripMs = ms[std::max<std::size_t>(1, (ms.size() * 95 + 99) / 100) - 1];
        }
        if (!shown.stoppedAt && card.askedAt) {
            shown.waitingMs = nowMs > *card.askedAt ? nowMs - *card.askedAt : 0;
            // Set on the copy alone: the stored state remains running, so an answer has nothing to
            // undo.
            if (shown.waitingMs >= shownWaitingMs) shown.state = CardStatus::State::waiting;
            // The text holds the elapsed milliseconds and differs at each call, so without this
            // flag one silent card would fill the list of alarms.
            if (shown.waitingMs >= cardSilenceAlarmMs && !card.silenceRaised) {
                card.silenceRaised = true;
                raise(nowMs, "graphics card " + std::to_string(shown.id) + " has not answered for " +
                                 std::to_string(shown.waitingMs) + " ms: the picture freezes");
            }
        }
        status.graphics.push_back(std::move(shown));
    }

    status.music = m_music;
    std::uint64_t stored = 0;
    for (const auto& [ts, bytes] : m_stored) stored += bytes;
    status.music.bytesPerSecond = double(stored);
    status.music.recentOvertakes = m_overtakes.size();

    // Requiring a first record keeps a fresh run quiet. With the last record at 10000, 11000 is
    // still in time and 11001 raises the alarm, reported as 1 s.
    if (m_lastTs > 0 && nowMs > m_lastTs + logSilenceAlarmMs && !m_silenceRaised) {
        m_silenceRaised = true;
        raise(nowMs, "no record for " + std::to_string((nowMs - m_lastTs) / 1000) +
                         " s: the run ended, or the player hangs");
    }
    status.warnings.assign(m_warnings.begin(), m_warnings.end());
    status.alarms = m_alarms;
    return status;
}

}  // namespace vemra::watch
