// Telling the runs of the player apart in a log it appended to several times.

#include "logtools/runs.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace vemra::logtools {
namespace {

// Reader searches in one start-up: the music card and four graphics cards.
constexpr unsigned maxSearches = 5;
// Display positions a run's own next one may be ahead of its last: a few
// torn lines in between, no other player's.
constexpr std::uint16_t maxFramesSkipped = 62;
// Chunks of the whole sample upload: five samples of 128 + 27 chunks.
constexpr unsigned uploadChunks = 5 * (128 + 27);
// A display without graphics cards writes "0:0" every 1/62 s; a longer
// silence than this between two of them is a new start of the player.
constexpr std::uint64_t displayGapMs = 1000;

// True for the records after which a start-up does not go on. The loop uses one index for both
// lists, so sampleSizeInvalid must be at least as long as sampleMissing.
bool endsStartUp(const Record& record) noexcept {
    using namespace records;
    if (record.is(usage) || record.is(sampleSelectFailed) || record.is(sampleLoadAFailed) ||
        record.is(sampleLoadBFailed))
        return true;
    for (std::size_t i = 0; i < sampleMissing.size(); ++i)
        if (record.is(sampleMissing[i]) || record.is(sampleSizeInvalid[i])) return true;
    return false;
}

// `b` must be an earlier state of the same running counts as `a`; otherwise the unsigned
// differences wrap.
LineCounts minus(LineCounts a, const LineCounts& b) noexcept {
    a.records -= b.records;
    a.torn -= b.torn;
    a.foreign -= b.foreign;
    return a;
}

}  // namespace

// Whether the next start-up record can still belong to this run: nothing has failed, the latest
// search has ended in a connection, and an upload once begun is complete. If not, a new search or
// a first "0:0" must come from another start.
bool RunSplitter::startUpCanGoOn() const noexcept {
    return !m_startUpFailed && (m_search == Search::none || m_search == Search::connected) &&
           (!m_uploadBegun || m_uploadDone);
}

// Guesses a new start from the order of records, for runs that did not begin with a playerStarted
// or logReplaced record. Only a reader search or a display at "0:0" can be such a start.
bool RunSplitter::beginsOldStyle(const Record& record) const noexcept {
    if (record.is(records::readerSearch)) return m_displayed || m_searches >= maxSearches || !startUpCanGoOn();
    if (!record.is(records::displayPosition)) return false;
    const auto cursor = parseHalfFrame(record.value("global"));
    if (!cursor || *cursor != HalfFrame{}) return false;
    if (!m_displayed) return !startUpCanGoOn();
    // The frame number has 16 bits, so after 65535 a running player gets back to 0 by itself.
    const bool wrapped = m_lastCursor.frame == 0xFFFF;
    const bool stillEmpty = m_lastCursor == HalfFrame{} && record.ts - m_lastDisplayTs <= displayGapMs;
    return !(wrapped || stillEmpty);
}

// Judges against the state before this record, so it must run ahead of track(). It marks what one
// player could not have written at this point; a value that does not read is no evidence.
bool RunSplitter::notOurs(const Record& record) const noexcept {
    using namespace records;
    if (record.is(readerSearch)) return m_displayed;  // a player searches only while it starts
    // Unless the first display was lost, or the log began mid-show.
    if (record.is(halfFrameTaken)) return !m_displayed && !m_anyCursor;
    if (record.is(displayPosition)) {
        const auto cursor = parseHalfFrame(record.value("global"));
        if (!cursor || m_anyCursor) return false;
        if (!m_displayed) return *cursor != HalfFrame{};
        // One frame on a window frame (a few more past torn lines), or the
        // same "0:0" without graphics cards.
        const auto ahead = std::uint16_t(cursor->frame - m_lastCursor.frame);
        return cursor->half != 0 || ahead > maxFramesSkipped || (ahead == 0 && *cursor != HalfFrame{});
    }
    // Compares with the highest index seen in this run. An equal index passes, and so does the
    // first one, which has nothing to be compared with.
    const auto behind = [&](std::string_view key, const std::optional<std::uint64_t>& last) {
        const auto index = parseNumber(record.value(key));
        return index && last && *index < *last;
    };
    if (record.is(audioReader)) return behind("reader__index", m_lastReadIndex);
    if (record.is(msxWriter)) return behind("writer__index", m_lastWriterIndex);
    return false;
}

// True if the record opens a new run. Once a run has begun with its own start record, only another
// such record ends it, and anything odd marks it as mixed instead. Every record must pass here in
// log order.
bool RunSplitter::begins(const Record& record) noexcept {
    const bool ownStart = record.is(records::playerStarted) || record.is(records::logReplaced);
    const bool fresh = !m_any || ownStart || (!m_onePlayer && beginsOldStyle(record));
    if (fresh) {
        reset();
        m_onePlayer = ownStart;
        // A log that took the place of another begins in the middle of the show.
        m_anyCursor = record.is(records::logReplaced);
        if (record.is(records::playerStarted)) m_pid = parseNumber(record.value("pid"));
    } else if (m_onePlayer && notOurs(record)) {
        m_mixed = true;
    }
    // Set after the reset above, so that the next record is not taken for the first of the log
    // again.
    m_any = true;
    track(record);
    return fresh;
}

void RunSplitter::track(const Record& record) noexcept {
    using namespace records;
    if (record.is(readerSearch)) {
        ++m_searches;
        m_search = Search::searching;
    } else if (record.is(cardConnecting)) {
        m_search = Search::connected;
    } else if (record.is(cardConnectFailed) || record.is(readerNotFound)) {
        m_search = Search::failed;
    } else if (record.is(displayPosition)) {
        m_displayed = true;
        if (const auto cursor = parseHalfFrame(record.value("global"))) {
            m_lastCursor = *cursor;
            // Only a cursor that reads ends the tolerance after a gap; until then a position is
            // accepted wherever it is.
            m_anyCursor = false;
        }
        m_lastDisplayTs = record.ts;
    } else if (record.is(logLinesLost)) {
        m_anyCursor = true;
    } else if (record.is(audioReader)) {
        // An empty optional compares below every value, so an index that does not read leaves the
        // highest one as it was.
        m_lastReadIndex = std::max(m_lastReadIndex, parseNumber(record.value("reader__index")));
    } else if (record.is(msxWriter)) {
        m_lastWriterIndex = std::max(m_lastWriterIndex, parseNumber(record.value("writer__index")));
    } else if (record.is(sampleZeroUnused) || record.is(sampleLoading)) {
        m_uploadBegun = true;
    } else if (record.is(sampleChunkA) || record.is(sampleChunkB)) {
        m_uploadBegun = true;
        // Chunks of both kinds share one count, and the 775th completes the upload. Once it is
        // done the count stops.
        m_uploadDone = m_uploadDone || ++m_uploadChunks >= uploadChunks;
    } else if (record.is(msxBlockRequest) || record.is(msxExchange)) {
        // The music worker is released only after the upload.
        m_uploadDone = true;
    } else if (endsStartUp(record)) {
        m_startUpFailed = true;
    }
}

// `counts` must already include this record. At the start of a run it is taken off again, so with
// 101 records counted and 40 at the start of the run before, that run gets 60. Torn and foreign
// lines just before a start go to the run that ends there.
bool RunTracker::add(const Record& record, std::uint64_t offset, const LineCounts& counts) {
    const bool fresh = m_splitter.begins(record);
    if (fresh) {
        LineCounts before = counts;
        --before.records;
        if (!m_runs.empty()) {
            m_runs.back().lines = minus(before, m_atStart);
            m_runs.back().end = offset;
            m_atStart = before;
        }
        RunInfo run;
        run.number = m_runs.size() + 1;
        // The first run begins at 0 and m_atStart is not moved for it, so lines ahead of the first
        // record are counted with it.
        run.begin = m_runs.empty() ? 0 : offset;
        run.firstTs = record.ts;
        run.pid = m_splitter.pid();
        m_runs.push_back(run);
    }
    // There is always one, because the splitter calls the first record fresh.
    RunInfo& run = m_runs.back();
    if (m_splitter.mixed() && !run.mixed) {
        run.mixed = true;
        // Most likely the player of the run before, which had not ended.
        if (m_runs.size() >= 2) m_runs[m_runs.size() - 2].wroteOn = true;
    }
    // The stamps may step backwards, so the highest one counts rather than the latest.
    run.lastTs = std::max(run.lastTs, record.ts);
    if (record.is(records::displayPosition)) ++run.frames;
    if (record.is(records::msxExchange)) run.musicCard = true;
    if (record.is(records::gfxBlockRequest) || record.is(records::halfFrameTaken)) {
        // Counts cards by the highest id seen: if only card 2 appears, this gives 3. Ids from 4 up
        // are ignored as damaged.
        if (const auto id = parseNumber(record.value("id")); id && *id < 4)
            run.graphicsCards = std::max(run.graphicsCards, unsigned(*id) + 1);
    }
    return fresh;
}

// Closes the last run, which has no successor to do it. It needs the counts of the whole walk, so
// that lines after the last record are included.
void RunTracker::finish(const LineCounts& counts, std::uint64_t end) {
    if (m_runs.empty()) return;
    m_runs.back().lines = minus(counts, m_atStart);
    m_runs.back().end = end;
}

Result<std::vector<RunInfo>> listRuns(LogFile& log, const std::function<void(std::uint64_t)>& progress) {
    RunTracker tracker;
    LineCounts counts;
    const Status walked = log.walk(
        counts, [&](const Record& record, std::uint64_t offset) { tracker.add(record, offset, counts); }, progress);
    if (!walked) return walked.error();
    // The size is asked for after the walk, since a stream learns it only at its end.
    tracker.finish(counts, log.size());
    return tracker.runs();
}

// Numbers start at 1, and 0 stands for the latest run. Null means that there is no such run. The
// pointer goes into `runs`, so it is good only while that list is unchanged.
const RunInfo* chooseRun(const std::vector<RunInfo>& runs, std::size_t number) noexcept {
    if (runs.empty()) return nullptr;
    if (number == 0) return &runs.back();
    return number <= runs.size() ? &runs[number - 1] : nullptr;
}

// Milliseconds since 1970 as text in UTC: 1500 gives 1970-01-01T00:00:01.500Z. strftime returns
// the length it wrote, and the milliseconds are appended from there.
std::string utcTime(std::uint64_t ms) {
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03" PRIu64 "Z", ms % 1000);
    return text;
}

// `chosen` is recognised by its address, so it must point into this very `runs`, or be null for no
// mark.
std::string describeRuns(const std::vector<RunInfo>& runs, const RunInfo* chosen, RunList list) {
    constexpr std::size_t first = 5, last = 10;
    // Sixteen runs are still listed in full: leaving out a single one would cost a line to say so.
    const bool everyRun = list == RunList::all || runs.size() <= first + last + 1;
    std::string text = "  run  start                     duration    frames  cards     records  skipped\n";
    std::size_t left = 0;  // runs not listed since the last listed one
    const auto sayLeft = [&] {
        if (left > 0) text += "       ... " + std::to_string(left) + " runs not listed (--runs lists every one)\n";
        left = 0;
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunInfo& run = runs[i];
        // Written as a sum because size() - last could wrap. Of 20 runs, indexes 5 to 9 are left
        // out; if index 7 is chosen it is listed between two notes of 2 runs each.
        if (!everyRun && i >= first && i + last < runs.size() && &run != chosen) {
            ++left;
            continue;
        }
        sayLeft();
        std::string cards = std::to_string(run.graphicsCards) + (run.musicCard ? "+m" : "");
        char line[160];
        std::snprintf(line, sizeof line, "%c %4zu  %s %9.1f s %9" PRIu64 "  %-6s %10" PRIu64 "  %7" PRIu64 "\n",
                      &run == chosen ? '*' : ' ', run.number, utcTime(run.firstTs).c_str(), run.durationSeconds(),
                      run.frames, cards.c_str(), run.lines.records, run.lines.skipped());
        text += line;
        // The text ends with the line feed just added, so the remark goes in front of it and stays
        // on the run's line.
        if (run.mixed) text.insert(text.size() - 1, "  two players");
    }
    sayLeft();
    return text;
}

}  // namespace vemra::logtools
