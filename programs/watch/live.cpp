// One run's live figures, record by record, and the alarms they raise.

#include <algorithm>
#include <cstdio>

#include "logtools/limits.hpp"
#include "program/printable.hpp"
#include "protocol/music_applet.hpp"
#include "watch/watch.hpp"

namespace vemra::watch {
namespace {

using logtools::Record;
namespace records = vemra::records;

// Card ids run from 0 to 3; anything above is a damaged value.
constexpr std::uint64_t graphicsCardLimit = 4;
// A card owing its half-frame this long is shown waiting: at 62 frames a
// second an answering card owes one for a few milliseconds at a time.
constexpr std::uint64_t shownWaitingMs = 100;
constexpr std::size_t warningsKept = 5;
constexpr std::size_t alarmsKept = 20;

template <typename T, typename Older>
void dropOld(std::deque<T>& items, Older&& older) {
    while (!items.empty() && older(items.front())) items.pop_front();
}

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
    if (!runSeen || !alarms.empty()) return false;
    if (music.stoppedAt) return false;
    return std::none_of(graphics.begin(), graphics.end(),
                        [](const CardStatus& card) { return card.state == CardStatus::State::stopped; });
}

LiveRun::Card& LiveRun::card(std::uint64_t id) {
    while (m_cards.size() <= id) {
        m_cards.emplace_back();
        m_cards.back().status.id = static_cast<unsigned>(m_cards.size() - 1);
    }
    return m_cards[id];
}

void LiveRun::add(const Record& record) {
    m_lastTs = std::max(m_lastTs, record.ts);
    m_silenceRaised = false;
    if (record.level >= Level::warn) {
        m_warnings.push_back(describe(record, at(record.ts)));
        if (m_warnings.size() > warningsKept) m_warnings.pop_front();
    }

    if (record.is(records::displayPosition)) {
        m_frames.push_back(record.ts);
        m_paintedSinceFrame = false;
    } else if (record.is(records::halfFrameTaken)) {
        const auto id = logtools::parseNumber(record.value("id"));
        const auto handOver = logtools::parseHandOver(record.value("frame"));
        if (!m_paintedSinceFrame) {
            m_pictures.push_back(record.ts);
            m_lastPictureTs = record.ts;
            m_paintedSinceFrame = true;
        }
        if (id && *id < graphicsCardLimit && handOver) {
            Card& owing = card(*id);
            owing.asked = handOver->next;
            owing.askedAt = record.ts;
        }
    } else if (record.is(records::gfxBlockRequest)) {
        const auto id = logtools::parseNumber(record.value("id"));
        const auto halfFrame = logtools::parseHalfFrame(record.value("frame"));
        if (!id || *id >= graphicsCardLimit || !halfFrame) return;
        Card& answered = card(*id);
        if (answered.asked == *halfFrame && answered.askedAt && record.ts >= *answered.askedAt) {
            const std::uint64_t ms = record.ts - *answered.askedAt;
            answered.trips.emplace_back(record.ts, ms);
            answered.status.lastRoundTripMs = ms;
        }
        answered.askedAt.reset();
        answered.silenceRaised = false;
    } else if (record.is(records::gfxTransmitFailed) || record.is(records::gfxResponseInvalid) ||
               record.is(records::workerSkipped)) {
        const auto id = logtools::parseNumber(record.value("id"));
        if (!id || *id >= graphicsCardLimit) return;
        Card& stopped = card(*id);
        if (stopped.status.stoppedAt) return;  // the window's notice follows the worker's own record
        stopped.status.state = CardStatus::State::stopped;
        stopped.status.stoppedAt = at(record.ts);
        stopped.status.reason = record.is(records::workerSkipped)
                                    ? "its applet selection failed"
                                    : program::printable(logtools::unescape(record.value("message")));
        m_pendingAlarms.push_back("graphics card " + std::to_string(*id) + " stopped: " + stopped.status.reason +
                                  "; its part of the picture is frozen");
    } else if (record.is(records::msxBlockRequest) || record.is(records::msxExchange)) {
        m_music.present = true;
    } else if (record.is(records::msxWriter)) {
        const auto index = logtools::parseNumber(record.value("writer__index"));
        const auto length = logtools::parseNumber(record.value("msx__length"));
        if (!index || !length || *index > songBufferSize || *length > musicBlockSize) return;
        m_music.present = true;
        m_stored.emplace_back(record.ts, *length);
        m_delivered = std::max(m_delivered, *index + *length);
    } else if (record.is(records::msxTransmitFailed) || record.is(records::msxResponseInvalid)) {
        m_music.present = true;
        if (m_music.stoppedAt) return;
        m_music.stoppedAt = at(record.ts);
        m_music.reason = program::printable(logtools::unescape(record.value("message")));
        m_pendingAlarms.push_back("the music card stopped: " + m_music.reason + "; the song goes silent");
    } else if (record.is(records::audioReader)) {
        const auto index = logtools::parseNumber(record.value("reader__index"));
        const auto frames = logtools::parseNumber(record.value("frames"));
        if (!index || !frames || *index > songBufferSize || *frames > logtools::longestAudioRead) return;
        if (!m_music.present) return;  // without a music card every read finds silence by design
        const double lead = (double(m_delivered) - double(*index + *frames)) / songSampleRate;
        m_music.leadSeconds = lead;
        if (lead < 0) {
            m_overtakes.push_back(record.ts);
            m_pendingAlarms.push_back("a read overtook the music card: the sound drops out");
        } else if (lead < leadAlarmSeconds && !m_leadRaised) {
            char text[96];
            std::snprintf(text, sizeof text, "the song lead fell to %.2f s: the sound may drop out", lead);
            m_pendingAlarms.push_back(text);
        }
        m_leadRaised = lead < leadAlarmSeconds;
    }
}

void LiveRun::raise(std::uint64_t nowMs, std::string text) {
    m_alarms.push_back({nowMs, std::move(text)});
    if (m_alarms.size() > alarmsKept) m_alarms.erase(m_alarms.begin());
}

WatchStatus LiveRun::status(std::uint64_t nowMs) {
    for (std::string& text : m_pendingAlarms) raise(nowMs, std::move(text));
    m_pendingAlarms.clear();

    const auto before = [nowMs](std::uint64_t window) { return nowMs > window ? nowMs - window : 0; };
    dropOld(m_frames, [&](std::uint64_t ts) { return ts <= before(1000); });
    dropOld(m_pictures, [&](std::uint64_t ts) { return ts <= before(1000); });
    dropOld(m_stored, [&](const auto& stored) { return stored.first <= before(1000); });
    dropOld(m_overtakes, [&](std::uint64_t ts) { return ts <= before(recentMs); });

    WatchStatus status;
    status.runSeen = true;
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
            shown.p95RoundTripMs = ms[std::max<std::size_t>(1, (ms.size() * 95 + 99) / 100) - 1];
        }
        if (shown.state != CardStatus::State::stopped && card.askedAt) {
            shown.waitingMs = nowMs > *card.askedAt ? nowMs - *card.askedAt : 0;
            if (shown.waitingMs >= shownWaitingMs) shown.state = CardStatus::State::waiting;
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
