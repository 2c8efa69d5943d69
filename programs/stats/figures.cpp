// A run's figures from its records.

#include "stats/figures.hpp"

#include <algorithm>
#include <cmath>

#include "logtools/limits.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::stats {
namespace {

using logtools::Record;
namespace records = vemra::records;

// Freezes listed one by one; the rest are counted.
constexpr std::size_t listedFreezes = 100;

// `events` from `firstTs` to `lastTs`, a second, over the time between them
// without the intervals that span a gap in the log.
std::optional<double> perSecond(std::uint64_t events, std::uint64_t firstTs, std::uint64_t lastTs,
                                const Excluded& excluded) {
    // Events bound one interval fewer than their number, and at least one must remain after the
    // exclusions. Eleven events over 6000 ms, with one interval of 1000 ms excluded, leave 9
    // intervals in 5000 ms: 1.8 a second. The test also keeps the unsigned subtractions below from
    // wrapping.
    if (events < 2 + excluded.intervals || lastTs <= firstTs + excluded.ms) return std::nullopt;
    return double(events - 1 - excluded.intervals) * 1000.0 / double(lastTs - firstTs - excluded.ms);
}

}  // namespace

std::vector<std::string> RunStats::problems() const {
    std::vector<std::string> found;
    // Holds the bounded part of a message, which snprintf cuts if it does not fit. Reasons can be
    // of any length, so they are appended as strings.
    char text[160];
    // The log itself first: the figures below stand on it.
    if (run.mixed) found.emplace_back("two players wrote this run: its figures are mixed");
    if (run.wroteOn)
        found.push_back("its player wrote on after run " + std::to_string(run.number + 1) +
                        " began: the rest of this run is mixed into that one");
    if (logReplacedAt) {
        std::snprintf(text, sizeof text,
                      "%.3f s: the player found its log file deleted or replaced and began this one: "
                      "what it wrote before is not in this file",
                      *logReplacedAt);
        found.push_back(text);
    }
    for (const LostLines& lost : lostLines) {
        std::snprintf(text, sizeof text, "%.3f s: a gap in the log until %.3f s: %llu lines lost (the log file "
                      "did not take them)", lost.from, lost.to, static_cast<unsigned long long>(lost.lines));
        found.push_back(text);
    }
    for (const GraphicsCard& card : graphics) {
        // A stop still set here was not followed by a return; cameBack clears those that were and
        // keeps them as outages, which are told further down.
        if (!card.stop) continue;
        std::snprintf(text, sizeof text, "%.3f s: graphics card %u stopped: ", card.stop->at, card.id);
        found.push_back(text + card.stop->reason);
    }
    if (music && music->stop) {
        std::snprintf(text, sizeof text, "%.3f s: the music card stopped: ", music->stop->at);
        found.push_back(text + music->stop->reason);
    }
    const auto outagesOf = [&](const CardFigures& card, const std::string& name) {
        for (const Outage& outage : card.outages) {
            std::snprintf(text, sizeof text, "%.3f s: %s was away until %.3f s: ", outage.stop.at, name.c_str(),
                          outage.backAt);
            found.push_back(text + outage.stop.reason);
        }
    };
    for (const GraphicsCard& card : graphics) outagesOf(card, "graphics card " + std::to_string(card.id));
    if (music) outagesOf(*music, "the music card");
    for (const Freeze& freeze : freezes) {
        std::snprintf(text, sizeof text, "%.3f s: the picture froze for %.3f s", freeze.at, freeze.seconds);
        found.push_back(text);
    }
    if (freezesNotListed > 0)
        found.push_back(std::to_string(freezesNotListed) + " more freezes over " + std::to_string(freezeMs) + " ms");
    if (silentSeconds > 0) {
        std::snprintf(text, sizeof text, "%.3f s of the song were silence: reads overtook the music card",
                      silentSeconds);
        found.push_back(text);
    }
    // Without any music card in the records nothing is said; this is for one that took part but
    // stored nothing.
    if (music && music->blocksStored == 0) found.push_back("the music card never delivered a block");
    return found;
}

// Keeps the lowest and highest point of each column of time, so the memory is bounded by `columns`
// while peaks survive. Time beyond the last column doubles the column width until it fits.
void PlotSeries::add(Point point) {
    // Before the first record (a clock set back) counts as its moment.
    const double from = std::max(point.at, 0.0);
    while (from / m_width >= double(columns)) widen();
    const auto index = static_cast<std::size_t>(from / m_width);
    // Grows by doubling up to `columns`, but at least far enough for this index, so a short run
    // does not take the full size. The loop above has already brought the index below `columns`.
    if (index >= m_columns.size()) m_columns.resize(std::max(index + 1, std::min(2 * m_columns.size(), columns)));
    Column& column = m_columns[index];
    if (!column.used) {
        column = {point, point, true};
        ++m_used;
        return;
    }
    // Strict comparisons keep the earliest of equal values.
    if (point.value < column.lowest.value) column.lowest = point;
    if (point.value > column.highest.value) column.highest = point;
}

// Merges neighbours in pairs, old columns 6 and 7 into 3. The size is rounded up so that an odd
// last column keeps a place: five become three. The points carry their own times, so merging does
// not move them.
void PlotSeries::widen() {
    std::vector<Column> wider((m_columns.size() + 1) / 2);
    m_used = 0;
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        const Column& column = m_columns[i];
        if (!column.used) continue;
        Column& into = wider[i / 2];
        if (!into.used) {
            into = column;
            ++m_used;
            continue;
        }
        if (column.lowest.value < into.lowest.value) into.lowest = column.lowest;
        if (column.highest.value > into.highest.value) into.highest = column.highest;
    }
    m_columns = std::move(wider);
    m_width *= 2;
}

// Gives at most two points a column, in time order, so the line runs forward. A column whose
// extremes are the same point gives one.
std::vector<Point> PlotSeries::points() const {
    std::vector<Point> kept;
    kept.reserve(2 * m_used);
    for (const Column& column : m_columns) {
        if (!column.used) continue;
        const bool one = column.lowest.at == column.highest.at && column.lowest.value == column.highest.value;
        if (one) kept.push_back(column.lowest);
        else if (column.lowest.at <= column.highest.at) kept.insert(kept.end(), {column.lowest, column.highest});
        else kept.insert(kept.end(), {column.highest, column.lowest});
    }
    return kept;
}

// Short times are counted in a vector indexed by the millisecond, long ones by key in m_sparse. A
// single huge time therefore does not make the vector huge.
void Histogram::add(std::uint64_t ms) {
    ++m_count;
    if (ms >= denseLimit) {
        ++m_sparse[ms];
        return;
    }
    if (m_dense.size() <= ms) m_dense.resize(ms + 1, 0);
    ++m_dense[ms];
}

// The smallest time that at least p percent of the entries do not exceed. The rank is rounded up:
// for 5 entries and p 50 it is (250 + 99) / 100 = 3, the middle one. A rank of at least 1 makes p
// 0 the lowest time.
std::uint64_t Histogram::percentile(unsigned p) const noexcept {
    if (m_count == 0) return 0;
    const std::uint64_t rank = std::max<std::uint64_t>(1, (m_count * p + 99) / 100);
    std::uint64_t seen = 0;
    for (std::size_t ms = 0; ms < m_dense.size(); ++ms)
        if ((seen += m_dense[ms]) >= rank) return ms;
    // Everything here is at or above denseLimit, so the count carries on from the dense part;
    // m_sparse has to run in ascending order for the rank to hold.
    for (const auto& [ms, n] : m_sparse)
        if ((seen += n) >= rank) return ms;
    // Reached only with p above 100, as the rank is otherwise at most the number of entries.
    return 0;
}

Spread Histogram::spread() const noexcept {
    return {m_count, percentile(50), percentile(95), percentile(100)};
}

// Fills in every id up to the one asked for, so asking for 5 first creates 0 to 5. finish drops
// the entries that no record concerned.
StatsBuilder::GraphicsState& StatsBuilder::graphics(std::uint64_t id) {
    while (m_graphics.size() <= id) {
        m_graphics.emplace_back();
        m_graphics.back().card.id = static_cast<unsigned>(m_graphics.size() - 1);
    }
    return m_graphics[id];
}

void StatsBuilder::list(const Record& record, std::vector<Listed>& into) const {
    Listed listed{at(record.ts), record.level, std::string{record.id->src}, {}};
    for (std::size_t i = 0; i < record.fieldCount; ++i)
        listed.fields.emplace_back(record.keys[i], logtools::unescape(record.values[i]));
    into.push_back(std::move(listed));
}

// Compares with the latest gap only, and touching it is enough. For a gap from 5000 to 8000, the
// interval 8000 to 8016 is across it and 8001 to 8017 is not.
bool StatsBuilder::acrossGap(std::uint64_t fromTs, std::uint64_t toTs) const noexcept {
    return m_lastGap && fromTs <= m_lastGap->toTs && toTs >= m_lastGap->fromTs;
}

// Adds the interval to the sums that perSecond later subtracts, besides answering whether it
// touches the gap. fromTs must not be after toTs, or the difference wraps.
bool StatsBuilder::excluded(Excluded& excluded, std::uint64_t fromTs, std::uint64_t toTs) const noexcept {
    if (!acrossGap(fromTs, toTs)) return false;
    ++excluded.intervals;
    excluded.ms += toTs - fromTs;
    return true;
}

// The frames of whole seconds, one point a second; a silence longer than
// any shown second by second is one gap (a NaN point breaks the plot's line),
// so the cost follows the frames, not the span their time stamps claim. A
// second that a gap in the log falls in has no count (NaN): some of its
// frames are not in the log.
void StatsBuilder::frame(std::uint64_t ts) {
    // The first frame is its own predecessor, so it adds a frame time of 0, which finish allows
    // for.
    if (m_frames++ == 0) m_firstFrameTs = m_lastFrameTs = ts;
    const bool across = ts > m_lastFrameTs && excluded(m_framesExcluded, m_lastFrameTs, ts);
    if (ts >= m_lastFrameTs && !across) m_frameTimes.add(ts - m_lastFrameTs);
    const std::uint64_t silence = ts > m_lastFrameTs ? ts - m_lastFrameTs : 0;
    if (silence > logtools::longestFilledSilenceMs && !across)
        m_gaps.push_back({at(m_lastFrameTs), double(silence) / 1000.0});
    m_lastFrameTs = std::max(m_lastFrameTs, ts);
    // Set before closeSecond, so the second in which the gap began is closed without a count. The
    // second in which it ended is marked further down.
    if (across) m_secondBroken = true;

    // A frame stamped before the current second (a clock set back) counts in it.
    const std::uint64_t second = (ts - std::min(ts, m_firstFrameTs)) / 1000;
    if (second > m_second) {
        closeSecond();
        if (across) {
            // The seconds the gap hides get no point: the line breaks at the one closed.
        } else if (second - m_second > logtools::longestFilledSilenceMs / 1000) {
            // One NaN point in the second after the closed one stands for the whole silence.
            m_frameRate.push_back({at(m_firstFrameTs) + double(m_second + 1), std::nan("")});
        } else {
            // Going from second 2 to second 5 gives 3 and 4 a count of 0.
            for (std::uint64_t empty = m_second + 1; empty < second; ++empty)
                m_frameRate.push_back({at(m_firstFrameTs) + double(empty), 0});
        }
        m_second = second;
        m_secondBroken = across;
    }
    // Counted after any closing, so the frame falls in its own second and not in the one just
    // closed.
    ++m_framesThisSecond;
}

// An empty or backward stretch, as from a clock set back, is ignored. The longest one is kept
// whatever its length, so it can be shorter than freezeMs.
void StatsBuilder::stillFor(std::uint64_t fromTs, std::uint64_t toTs) {
    if (toTs <= fromTs) return;
    const Freeze still{at(fromTs), double(toTs - fromTs) / 1000.0};
    if (!m_longestFreeze || still.seconds > m_longestFreeze->seconds) m_longestFreeze = still;
    if (toTs - fromTs > freezeMs) {
        if (m_freezes.size() < listedFreezes) m_freezes.push_back(still);
        else ++m_freezesNotListed;
    }
}

// A window frame that painted a half-frame is a new picture; the time
// between two is how long the picture stood still, measured up to a gap in
// the log and from its end, never across it.
void StatsBuilder::newPicture(std::uint64_t ts) {
    if (m_pictures++ == 0) {
        m_firstPictureTs = m_lastPictureTs = m_stillSinceTs = ts;
        return;
    }
    // With pictures at 1000 and 9000 and a gap from 3000 to 7000, two stretches of 2 s are
    // measured, up to the gap here and from its end below, not one of 8 s.
    if (ts > m_lastPictureTs && excluded(m_picturesExcluded, m_lastPictureTs, ts)) {
        stillFor(m_stillSinceTs, m_lastGap->fromTs);
        m_stillSinceTs = std::max(m_stillSinceTs, m_lastGap->toTs);
    }
    // Measured from m_stillSinceTs, which a gap may have moved past the last picture's time.
    stillFor(m_stillSinceTs, ts);
    m_lastPictureTs = std::max(m_lastPictureTs, ts);
    m_stillSinceTs = std::max(m_stillSinceTs, ts);
}

// Writes the point of m_second and clears the counters; the caller moves m_second on.
void StatsBuilder::closeSecond() {
    m_frameRate.push_back(
        {at(m_firstFrameTs) + double(m_second), m_secondBroken ? std::nan("") : double(m_framesThisSecond)});
    m_framesThisSecond = 0;
    m_secondBroken = false;
}

// Intervals are tested against this latest gap alone, so it must be set before the first frame,
// picture or block that follows it is counted.
void StatsBuilder::logGap(const logtools::LogGap& gap) {
    m_lastGap = gap;
    m_lostLines.push_back({at(gap.fromTs), at(gap.toTs), gap.lines});
}

void StatsBuilder::add(const Record& record) {
    // Compares with the furthest time so far and lets small steps back pass. Adding on the left
    // avoids an unsigned subtraction that could wrap.
    if (record.ts + logtools::longestStepBackMs < m_lastTs) ++m_suspects.timeGoingBack;
    m_lastTs = std::max(m_lastTs, record.ts);
    if (record.level >= Level::warn) list(record, m_warningsAndErrors);
    if (record.is(records::logReplaced) && !m_logReplacedAt) m_logReplacedAt = at(record.ts);
    // These go into the list of stops whatever their level, so a warning among them is in both
    // lists.
    if (record.is(records::gfxTransmitFailed) || record.is(records::gfxResponseInvalid) ||
        record.is(records::workerSkipped) || record.is(records::msxTransmitFailed) ||
        record.is(records::msxResponseInvalid) || record.is(records::cardReconnecting) ||
        record.is(records::cardBack))
        list(record, m_stops);
    m_events.add(record, *this);
}

// The histogram always gets the time, since the percentiles need it; the plot series only when
// series are kept.
void StatsBuilder::addRoundTrip(CardFigures& card, std::uint64_t ts, std::uint64_t ms) {
    card.roundTrips.add(ms);
    if (m_series == Series::kept) card.series.add({at(ts), double(ms)});
}

void StatsBuilder::cardAnswered(unsigned card, std::uint64_t ts, std::optional<std::uint64_t> roundTripMs) {
    GraphicsState& state = graphics(card);
    ++state.card.exchanges;
    if (roundTripMs) addRoundTrip(state.card, ts, *roundTripMs);
}

void StatsBuilder::cardStopped(unsigned card, std::uint64_t ts, const std::string& reason) {
    // A later stop replaces an earlier one here, whereas musicStopped keeps the first.
    graphics(card).card.stop = Stop{at(ts), reason};
}

// Kept apart from card.stop, so a stop with a real reason wins: cardBack and finish turn to this
// one only when there is no other.
void StatsBuilder::cardSkipped(unsigned card, std::uint64_t ts) {
    // The window's notice comes after the worker's own record, if any.
    graphics(card).skipped = Stop{at(ts), "stopped without a record of its own: its applet selection failed"};
}

// Turns a stop into an outage. The stop is taken by value, as callers pass the card's own, which
// is cleared at the end so that the card no longer counts as stopped.
void StatsBuilder::cameBack(CardFigures& card, std::optional<Stop> stop, std::uint64_t ts,
                            std::optional<std::uint64_t> awayMs) {
    if (!stop) stop = Stop{at(ts), "stopped without a record"};  // its stop record was lost
    Outage outage{std::move(*stop), at(ts), std::nullopt};
    if (awayMs) outage.awaySeconds = double(*awayMs) / 1000.0;
    card.outages.push_back(std::move(outage));
    card.stop.reset();
}

void StatsBuilder::cardBack(unsigned card, std::uint64_t ts, std::optional<std::uint64_t> awayMs) {
    GraphicsState& state = graphics(card);
    cameBack(state.card, state.card.stop ? state.card.stop : state.skipped, ts, awayMs);
    // Cleared as well, or finish would report the card that came back as still stopped.
    state.skipped.reset();
}

void StatsBuilder::musicBack(std::uint64_t ts, std::optional<std::uint64_t> awayMs) {
    MusicCard& card = music();
    cameBack(card, card.stop, ts, awayMs);
}

// Created on first use, so a run without music records ends with no music figures at all.
MusicCard& StatsBuilder::music() {
    if (!m_music) m_music.emplace();
    return *m_music;
}

void StatsBuilder::musicAsked(std::uint64_t ts, std::optional<std::uint64_t> roundTripMs) {
    MusicCard& card = music();
    if (roundTripMs) addRoundTrip(card, ts, *roundTripMs);
}

void StatsBuilder::musicExchanged(std::uint64_t) { ++music().exchanges; }

// The interval from the previous block matters only if it touches a gap, so the call is made for
// its sums and its answer is not used. The first block has no interval.
void StatsBuilder::musicStored(std::uint64_t ts, std::uint64_t, std::uint64_t) {
    if (music().blocksStored++ == 0) m_firstWriterTs = ts;
    else if (ts > m_lastWriterTs) excluded(m_blocksExcluded, m_lastWriterTs, ts);
    m_lastWriterTs = ts;
}

void StatsBuilder::musicStopped(std::uint64_t ts, const std::string& reason) {
    MusicCard& card = music();
    if (!card.stop) card.stop = Stop{at(ts), reason};
}

// The lead is how far delivery is ahead of the read; below zero the read overtook it. A read
// without a known lead is counted and nothing more.
void StatsBuilder::audioRead(std::uint64_t ts, std::uint64_t frames, std::optional<std::int64_t> leadBytes) {
    MusicCard& card = music();
    ++card.reads;
    if (!leadBytes) return;
    const std::int64_t lead = *leadBytes;
    if (m_series == Series::kept) card.lead.add({at(ts), double(lead)});
    if (!card.lowestLead || lead < *card.lowestLead) {
        card.lowestLead = lead;
        card.lowestLeadAt = at(ts);
    }
    if (lead < 0 && card.overtakes++ == 0) card.firstOvertakeAt = at(ts);
    // A read cannot miss more than it asked for: of 500 bytes, a lead of -300 adds 300 and a lead
    // of -800 adds 500.
    if (lead < 0) m_overtakenBytes += std::min<std::uint64_t>(std::uint64_t(-lead), frames);
}

void StatsBuilder::impossibleRead(std::uint64_t) { ++m_suspects.impossibleReads; }

// Moves the collected lists out of the builder, so it is to be called once, after the last record.
RunStats StatsBuilder::finish(const logtools::RunInfo& run) {
    RunStats stats;
    stats.run = run;
    stats.frames = m_frames;
    if (m_frames >= 2) {
        const std::uint64_t span = m_lastFrameTs - m_firstFrameTs;
        stats.fpsMean = perSecond(m_frames, m_firstFrameTs, m_lastFrameTs, m_framesExcluded);
        // The first frame's own time (0) is no frame time.
        const std::uint64_t slow = m_frameTimes.percentile(99);
        // The frame time that 99 percent of frames do not exceed, turned into a rate: 20 ms gives
        // 50 a second.
        if (slow > 0) stats.fpsLow = 1000.0 / double(slow);
        // Whole seconds of the window only: a part second would read as a drop.
        if (m_second < std::max<std::uint64_t>(1, span / 1000)) closeSecond();
        stats.frameRate = std::move(m_frameRate);
    }
    stats.gaps = std::move(m_gaps);
    stats.pictures = m_pictures;
    stats.picturesPerSecond = perSecond(m_pictures, m_firstPictureTs, m_lastPictureTs, m_picturesExcluded);
    stats.longestFreeze = m_longestFreeze;
    stats.freezes = std::move(m_freezes);
    stats.freezesNotListed = m_freezesNotListed;
    // One byte is one sample, so bytes over the sample rate are seconds.
    stats.silentSeconds = double(m_overtakenBytes) / songSampleRate;
    stats.suspects = m_suspects;
    for (GraphicsState& state : m_graphics) {
        GraphicsCard card = std::move(state.card);
        // The window's notice fills in only where the worker left no stop of its own.
        if (!card.stop) card.stop = state.skipped;
        card.roundTrip = card.roundTrips.spread();
        // An id between two cards' that never showed up was never a card.
        if (card.exchanges > 0 || card.stop || !card.outages.empty()) stats.graphics.push_back(std::move(card));
    }
    if (m_music) {
        MusicCard music = std::move(*m_music);
        music.roundTrip = music.roundTrips.spread();
        // Blocks a second times the block size. With too few blocks for an interval the delivery
        // rate is left unset.
        if (const auto blocks = perSecond(music.blocksStored, m_firstWriterTs, m_lastWriterTs, m_blocksExcluded))
            music.deliveryBytesPerSecond = *blocks * double(musicBlockSize);
        stats.music = std::move(music);
    }
    stats.warningsAndErrors = std::move(m_warningsAndErrors);
    stats.stops = std::move(m_stops);
    stats.lostLines = std::move(m_lostLines);
    stats.logReplacedAt = m_logReplacedAt;
    return stats;
}

}  // namespace vemra::stats
