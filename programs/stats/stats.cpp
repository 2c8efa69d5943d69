// A run's figures from its records.

#include "stats/stats.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "protocol/music_applet.hpp"

namespace vemra::stats {
namespace {

using logtools::Record;
namespace records = vemra::records;

// Card ids run from 0 to 3; anything above is a damaged value.
constexpr std::uint64_t graphicsCardLimit = 4;

// Formats into a fixed buffer: at most 255 characters come back and the rest is cut. Long texts
// such as stop reasons and field values are therefore appended to the result by the callers. The
// values are passed on to a C variadic function, so their types must fit the pattern, which is why
// 64-bit counts use the PRI macros.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// With a count of 0 the three figures are only placeholders, so words take their place.
std::string describe(const Spread& spread) {
    if (spread.count == 0) return "no round trip measured";
    return format("round trip median %" PRIu64 " ms, 95th percentile %" PRIu64 " ms, max %" PRIu64 " ms",
                  spread.median, spread.p95, spread.max);
}

// No stop means that the card ran to the end. The reason is joined on after formatting, so its
// length is not bound by format's buffer.
std::string describe(const std::optional<Stop>& stop) {
    if (!stop) return "ran until the player ended";
    return format("stopped at %.3f s: ", stop->at) + stop->reason;
}

std::string describe(const Listed& listed) {
    const std::string level{levelName(listed.level)};
    std::string text = format("  %9.3f s  %-5s %s", listed.at, level.c_str(), listed.src.c_str());
    for (const auto& [key, value] : listed.fields) text += " " + key + "=\"" + value + "\"";
    return text + "\n";
}

// Null keeps "never measured" apart from a measured 0 ms.
nlohmann::ordered_json toJson(const Spread& spread) {
    if (spread.count == 0) return nullptr;
    return {{"count", spread.count}, {"median", spread.median}, {"p95", spread.p95}, {"max", spread.max}};
}

nlohmann::ordered_json toJson(const std::optional<Stop>& stop) {
    if (!stop) return nullptr;
    return {{"at_s", stop->at}, {"reason", stop->reason}};
}

// A key that occurs twice in the record keeps only its last value here, as a JSON object holds
// each key once. An empty record gives {}.
nlohmann::ordered_json toJson(const Listed& listed) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [key, value] : listed.fields) fields[key] = value;
    return {{"at_s", listed.at}, {"level", levelName(listed.level)}, {"src", listed.src}, {"fields", fields}};
}

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
    // The explicit wrapping gives both branches the same type; a plain value and a null would not
    // convert to each other.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// gnuplot: a single-quoted string.
std::string quoted(const std::string& text) {
    // Inside single quotes gnuplot takes a backslash literally, and a quote is written by doubling
    // it: it's becomes 'it''s'.
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string{"''"} : std::string{c};
    return out + "'";
}

// One series of a plot: named data and how it is drawn.
struct Plotted {
    // Used as the name of a gnuplot data block, $name, so it must be a plain identifier and differ
    // from the other series of the same plot.
    std::string name;
    std::vector<Point> points;
    // The rest of the plot command after the block's name, inserted as it stands and not quoted.
    std::string style;
};

// gnuplot: a whole range, or one widened around a single value (gnuplot
// would warn of an empty range).
std::string range(const char* axis, double low, double high) {
    // A single value of 5 gives the range 4 to 6, and the value sits in the middle.
    if (low == high) {
        low -= 1;
        high += 1;
    }
    return format("set %srange [%.6g:%.6g]\n", axis, low, high);
}

// Where a plot's y axis begins.
enum class YAxis : std::uint8_t { fromZero, fitted };

// gnuplot: one plot into `output`, with the series that have points and a
// dashed level line at `level`.
std::string plot(const std::string& output, const std::string& title, const std::string& yLabel,
                 const std::vector<Plotted>& series, double level, YAxis axis) {
    const bool fromZero = axis == YAxis::fromZero;
    std::string text = "set output " + quoted(output) + "\nset title " + quoted(title) + "\nset ylabel " +
                       quoted(yLabel) + "\n";
    // The y bounds start at the level, and with fromZero also at 0, so the dashed line stays in
    // view whatever the data. The x bounds have no such anchor; their zeros are replaced by the
    // first point.
    double xLow = 0, xHigh = 0, yLow = fromZero ? 0 : level, yHigh = level;
    bool any = false;
    // Collected apart from the text because gnuplot needs the data blocks defined before the plot
    // command that names them.
    std::string command;
    for (const Plotted& one : series) {
        // A series without points gets neither a block nor a place in the command, so one missing
        // card does not spoil the plot of the others.
        if (one.points.empty()) continue;
        text += "$" + one.name + " << EOD\n";
        for (const Point& point : one.points) {
            text += format("%.3f %.3f\n", point.at, point.value);
            // The first point sets both x bounds. Without the check on any, a series from 100 s to
            // 200 s would be drawn from 0 s on.
            xLow = any ? std::min(xLow, point.at) : point.at;
            xHigh = any ? std::max(xHigh, point.at) : point.at;
            yLow = std::min(yLow, point.value);
            yHigh = std::max(yHigh, point.value);
            any = true;
        }
        text += "EOD\n";
        // The first series opens the command and later ones continue it, as in "plot $graphics0
        // ..., $music ...".
        command += (command.empty() ? "plot $" : ", $") + one.name + " " + one.style;
    }
    // With no points the picture is still made and says so: plotting NaN draws nothing but makes
    // gnuplot write the file. The label is removed again, or it would show up in the plots that
    // follow in the same script.
    if (!any) return text + "set xrange [0:1]\nset yrange [0:1]\nset label 1 'no data' at graph 0.5, graph 0.5 "
                            "center\nplot NaN notitle\nunset label 1\n";
    // A plot from zero gets a tenth of free space above its highest value, so 100 gives an upper
    // end of 110. A fitted plot keeps its bounds as found.
    text += range("x", xLow, xHigh) + range("y", yLow, yHigh * (fromZero ? 1.1 : 1));
    return text + command + format(", %.6g with lines dashtype 2 linecolor rgb 'black' notitle\n", level);
}

}  // namespace

// Short times are counted in a vector with one slot per millisecond, long ones by key in m_sparse.
// One very long pause thus costs a single entry and not a vector of that length. Each value goes
// into just one of the two, and m_count covers both.
void Histogram::add(std::uint64_t ms) {
    ++m_count;
    if (ms >= denseLimit) {
        ++m_sparse[ms];
        return;
    }
    // Grows only as far as needed: a first value of 5 makes six slots, for 0 to 5.
    if (m_dense.size() <= ms) m_dense.resize(ms + 1, 0);
    ++m_dense[ms];
}

// Finds the smallest recorded value that at least p percent of the values do not exceed. It walks
// the counts upward, first the dense and then the sparse ones, so it needs the keys of m_sparse in
// rising order and all of them at or above denseLimit. With no values it returns 0.
std::uint64_t Histogram::percentile(unsigned p) const noexcept {
    if (m_count == 0) return 0;
    // Rounds the rank up: for 10 values, p = 50 gives (500 + 99) / 100 = 5 and p = 95 gives 10.
    // The lower bound of 1 makes p = 0 return the smallest value, not an empty slot at 0.
    const std::uint64_t rank = std::max<std::uint64_t>(1, (m_count * p + 99) / 100);
    std::uint64_t seen = 0;
    for (std::size_t ms = 0; ms < m_dense.size(); ++ms)
        if ((seen += m_dense[ms]) >= rank) return ms;
    for (const auto& [ms, n] : m_sparse)
        if ((seen += n) >= rank) return ms;
    // For p up to 100 the rank is at most m_count, so one of the loops has returned before this.
    return 0;
}

Spread Histogram::spread() const noexcept {
    // The 100th percentile has the rank m_count, which makes it the largest value.
    return {m_count, percentile(50), percentile(95), percentile(100)};
}

// Creates the states up to the id on demand, so that index and card id stay equal: a first call
// with 2 makes the states 0, 1 and 2. Callers check the id against graphicsCardLimit first, which
// bounds the growth. A later call may add states, so don't keep the reference across calls.
StatsBuilder::GraphicsState& StatsBuilder::graphics(std::uint64_t id) {
    while (m_graphics.size() <= id) {
        m_graphics.emplace_back();
        m_graphics.back().card.id = static_cast<unsigned>(m_graphics.size() - 1);
    }
    return m_graphics[id];
}

// Copies what the report needs out of the record, with its time made relative and its values
// unescaped. The listed entry owns its strings and does not depend on the record afterwards.
void StatsBuilder::list(const Record& record, std::vector<Listed>& into) const {
    Listed listed{at(record.ts), record.level, std::string{record.id->src}, {}};
    for (std::size_t i = 0; i < record.fieldCount; ++i)
        listed.fields.emplace_back(record.keys[i], logtools::unescape(record.values[i]));
    into.push_back(std::move(listed));
}

// Takes the records of a run one at a time, in log order: round trips and leads are measured
// against what earlier records left in the members. Listing by level comes before the sorting by
// kind, so a failure logged as an error can appear among the warnings and among the stops.
void StatsBuilder::add(const Record& record) {
    if (record.level >= Level::warn) list(record, m_warningsAndErrors);

    if (record.is(records::displayPosition)) {
        // The first frame sets both ends of the window, so the next line records a time of 0 for
        // it.
        if (m_frames++ == 0) m_firstFrameTs = m_lastFrameTs = record.ts;
        // A stamp older than the latest frame gives no frame time, since the unsigned difference
        // would wrap to a huge number. The frame still counts. Stamps 1000, 900 and 1016 record 0,
        // nothing and 16.
        if (record.ts >= m_lastFrameTs) m_frameTimes.add(record.ts - m_lastFrameTs);
        m_lastFrameTs = std::max(m_lastFrameTs, record.ts);
        // Seconds count from the first frame, not from the run's start: with a first frame at 5000
        // ms, 7300 ms falls into second 2. A stamp before the first frame is clamped to second 0.
        const std::uint64_t second = (record.ts - std::min(record.ts, m_firstFrameTs)) / 1000;
        if (m_framesPerSecond.size() <= second) m_framesPerSecond.resize(second + 1, 0);
        ++m_framesPerSecond[second];
    } else if (record.is(records::halfFrameTaken)) {
        const auto id = logtools::parseNumber(record.value("id"));
        const auto handOver = logtools::parseHandOver(record.value("frame"));
        // Remembers which half frame should be asked for next and since when. A newer hand-over
        // replaces one that was not answered yet.
        if (id && *id < graphicsCardLimit && handOver) graphics(*id).asked = {{handOver->next, record.ts}};
    } else if (record.is(records::gfxBlockRequest)) {
        const auto id = logtools::parseNumber(record.value("id"));
        const auto halfFrame = logtools::parseHalfFrame(record.value("frame"));
        // Leaves before the exchange is counted, so a record with an unreadable id or frame
        // changes no figure of any card.
        if (!id || *id >= graphicsCardLimit || !halfFrame) return;
        GraphicsState& state = graphics(*id);
        ++state.card.exchanges;
        // Measured only if the request names the half frame that was expected and the clock did
        // not go back. Taken at 1200 ms and requested at 1216 ms gives 16 ms.
        if (state.asked && state.asked->first == *halfFrame && record.ts >= state.asked->second)
            addRoundTrip(state.card, record.ts, record.ts - state.asked->second);
        // Cleared whether or not it matched, so one hand-over gives at most one round trip.
        state.asked.reset();
    } else if (record.is(records::gfxTransmitFailed) || record.is(records::gfxResponseInvalid) ||
               record.is(records::workerSkipped)) {
        stopGraphics(record);
    } else {
        addMusic(record);
    }
}

// The histogram always gets the value, as the spread needs it. The single points are kept only on
// request, because they grow with the length of the run.
void StatsBuilder::addRoundTrip(CardFigures& card, std::uint64_t ts, std::uint64_t ms) {
    card.roundTrips.add(ms);
    if (m_series == Series::kept) card.series.push_back({at(ts), double(ms)});
}

// The record is listed before its id is checked: a stop with a damaged id shows in the list of
// stops, though no card can be charged with it.
void StatsBuilder::stopGraphics(const Record& record) {
    list(record, m_stops);
    const auto id = logtools::parseNumber(record.value("id"));
    if (!id || *id >= graphicsCardLimit) return;
    GraphicsState& state = graphics(*id);
    if (record.is(records::workerSkipped)) {
        // The window's notice comes after the worker's own record, if any.
        state.skipped = Stop{at(record.ts), "stopped without a record of its own: its applet selection failed"};
    } else if (!state.card.stop) {
        // The first failure is kept as the card's stop; later ones appear only in the list.
        state.card.stop = Stop{at(record.ts), logtools::unescape(record.value("message"))};
    }
}

// The music card comes into being with the first usable record of its kind, reads by the player
// included. Until then m_music is empty and the report has no music card.
void StatsBuilder::addMusic(const Record& record) {
    if (record.is(records::msxBlockRequest)) {
        if (!m_music) m_music.emplace();
        // The round trip runs from the last music record that set the time to this request: an
        // exchange at 1000 ms and a request at 1030 ms give 30 ms. The time is moved on even when
        // no round trip could be taken.
        if (m_lastMusicTs && record.ts >= *m_lastMusicTs) addRoundTrip(*m_music, record.ts, record.ts - *m_lastMusicTs);
        m_lastMusicTs = record.ts;
    } else if (record.is(records::msxExchange)) {
        if (!m_music) m_music.emplace();
        ++m_music->exchanges;
        m_lastMusicTs = record.ts;
    } else if (record.is(records::msxWriter)) {
        const auto index = logtools::parseNumber(record.value("writer__index"));
        const auto length = logtools::parseNumber(record.value("msx__length"));
        // Each number is checked on its own before the two are added, so a damaged value cannot
        // overflow the sum below.
        if (!index || !length || *index > songBufferSize || *length > songBufferSize) return;
        if (!m_music) m_music.emplace();
        // The times of the first and the latest stored block frame the delivery rate that finish
        // works out.
        if (m_music->blocksStored++ == 0) m_firstWriterTs = record.ts;
        m_lastWriterTs = record.ts;
        m_lastMusicTs = record.ts;
        // The furthest end of a block so far. A block stored again, or one further to the front,
        // does not lower it.
        m_delivered = std::max(m_delivered, *index + *length);
    } else if (record.is(records::msxTransmitFailed) || record.is(records::msxResponseInvalid)) {
        list(record, m_stops);
        if (!m_music) m_music.emplace();
        // As with the graphics cards, the first stop counts.
        if (!m_music->stop) m_music->stop = Stop{at(record.ts), logtools::unescape(record.value("message"))};
    } else if (record.is(records::audioReader)) {
        const auto index = logtools::parseNumber(record.value("reader__index"));
        const auto frames = logtools::parseNumber(record.value("frames"));
        if (!index || !frames || *index > songBufferSize || *frames > songBufferSize) return;
        if (!m_music) m_music.emplace();
        MusicCard& music = *m_music;
        ++music.reads;
        // Bytes delivered minus the end of this read, in signed numbers because it can be
        // negative: 4000 delivered and a read of 200 from 3900 give -100.
        const std::int64_t lead = std::int64_t(m_delivered) - std::int64_t(*index + *frames);
        if (m_series == Series::kept) music.lead.push_back({at(record.ts), double(lead)});
        // Only a strictly lower lead replaces the old one, so the time kept is that of the first
        // read to reach the lowest value.
        if (!music.lowestLead || lead < *music.lowestLead) {
            music.lowestLead = lead;
            music.lowestLeadAt = at(record.ts);
        }
        // The count is raised only for a negative lead, as the right side is not evaluated
        // otherwise, and the time is set on the first such read.
        if (lead < 0 && music.overtakes++ == 0) music.firstOvertakeAt = at(record.ts);
    }
}

// Turns the running counts into the figures of the report. Cards and lists are moved out, so the
// builder is used up afterwards: call this once, after the last record.
RunStats StatsBuilder::finish(const logtools::RunInfo& run) {
    RunStats stats;
    stats.run = run;
    stats.frames = m_frames;
    if (m_frames >= 2) {
        const std::uint64_t span = m_lastFrameTs - m_firstFrameTs;
        // The mean counts the steps between frames, one fewer than the frames: 63 frames over 1000
        // ms give 62 fps. Frames that all carry one stamp leave it unset, as the span would be a
        // division by zero.
        if (span > 0) stats.fpsMean = double(m_frames - 1) * 1000.0 / double(span);
        // The first frame's own time (0) is no frame time.
        const std::uint64_t slow = m_frameTimes.percentile(99);
        // The frame time at the 99th percentile turned into a rate: 20 ms gives 50 fps.
        if (slow > 0) stats.fpsLow = 1000.0 / double(slow);
        // Whole seconds of the window only: a part second would read as a drop.
        const std::uint64_t seconds = std::max<std::uint64_t>(1, span / 1000);
        // A window of 2500 ms gives two points, for seconds 0 and 1. A window under one second
        // still gives one.
        for (std::uint64_t s = 0; s < seconds && s < m_framesPerSecond.size(); ++s)
            stats.frameRate.push_back({at(m_firstFrameTs) + double(s), double(m_framesPerSecond[s])});
    }
    for (GraphicsState& state : m_graphics) {
        GraphicsCard card = std::move(state.card);
        // The window's notice is only a fallback, so a failure recorded by the worker itself keeps
        // its more exact reason.
        if (!card.stop) card.stop = state.skipped;
        card.roundTrip = card.roundTrips.spread();
        // An id between two cards' that never showed up was never a card.
        if (card.exchanges > 0 || card.stop) stats.graphics.push_back(std::move(card));
    }
    if (m_music) {
        MusicCard music = std::move(*m_music);
        music.roundTrip = music.roundTrips.spread();
        // The first block only starts the clock, so one block fewer is counted: 11 blocks within
        // 2000 ms are 10 blocks in 2 s, or five times musicBlockSize a second. Fewer than two
        // blocks, or no time between them, leave the rate unset.
        if (music.blocksStored >= 2 && m_lastWriterTs > m_firstWriterTs)
            music.deliveryBytesPerSecond = double(music.blocksStored - 1) * double(musicBlockSize) * 1000.0 /
                                           double(m_lastWriterTs - m_firstWriterTs);
        stats.music = std::move(music);
    }
    stats.warningsAndErrors = std::move(m_warningsAndErrors);
    stats.stops = std::move(m_stops);
    return stats;
}

// Writes the run's figures as lines of text, with optional parts added to a line only when they
// have a value. The counts of warnings and stops are printed even at 0, so their absence is
// stated.
std::string summary(const RunStats& stats, std::size_t runCount) {
    const logtools::RunInfo& run = stats.run;
    std::string text = format("run %zu of %zu: started %s, lasted %.3f s\n", run.number, runCount,
                              logtools::utcTime(run.firstTs).c_str(), run.durationSeconds());
    text += format("lines: %" PRIu64 " records; skipped %" PRIu64 " torn and %" PRIu64 " foreign\n",
                   run.lines.records, run.lines.torn, run.lines.foreign);
    text += format("frames: %" PRIu64, stats.frames);
    if (stats.fpsMean) text += format(", %.1f fps mean", *stats.fpsMean);
    if (stats.fpsLow) text += format(", %.1f fps 1 %% low", *stats.fpsLow);
    text += "\n";
    for (const GraphicsCard& card : stats.graphics)
        text += format("graphics card %u: %" PRIu64 " exchanges; ", card.id, card.exchanges) +
                describe(card.roundTrip) + "; " + describe(card.stop) + "\n";
    if (stats.music) {
        const MusicCard& music = *stats.music;
        text += format("music card: %" PRIu64 " exchanges, %" PRIu64 " blocks stored", music.exchanges,
                       music.blocksStored);
        // The factor compares delivery with playback, which takes one byte per sample; above 1 the
        // song arrives faster than it is heard.
        if (music.deliveryBytesPerSecond)
            text += format(" at %.0f bytes/s, %.2f times the %u bytes/s playback takes",
                           *music.deliveryBytesPerSecond, *music.deliveryBytesPerSecond / songSampleRate,
                           songSampleRate);
        text += "; " + describe(music.roundTrip) + "; " + describe(music.stop) + "\n";
        text += format("song lead: %" PRIu64 " reads", music.reads);
        // Converted to double first, so the seconds keep their fraction and a negative lead its
        // sign.
        if (music.lowestLead)
            text += format(", lowest %" PRId64 " bytes (%.3f s of sound) at %.3f s", *music.lowestLead,
                           double(*music.lowestLead) / songSampleRate, music.lowestLeadAt);
        text += format("; %" PRIu64 " reads overtook the writer", music.overtakes);
        if (music.firstOvertakeAt) text += format(", the first at %.3f s", *music.firstOvertakeAt);
        text += "\n";
    }
    text += format("warnings and errors: %zu\n", stats.warningsAndErrors.size());
    for (const Listed& listed : stats.warningsAndErrors) text += describe(listed);
    text += format("stops: %zu\n", stats.stops.size());
    for (const Listed& listed : stats.stops) text += describe(listed);
    return text;
}

// Covers all runs of the log in brief under "runs", and the one run in stats in full under the
// other keys. Missing figures are written as null and their keys stay, so a script finds the same
// keys for every run.
nlohmann::ordered_json toJson(const RunStats& stats, const std::vector<logtools::RunInfo>& runs) {
    using json = nlohmann::ordered_json;
    json runList = json::array();
    for (const logtools::RunInfo& run : runs)
        runList.push_back({{"run", run.number},
                           {"start", logtools::utcTime(run.firstTs)},
                           {"start_ms", run.firstTs},
                           {"duration_s", run.durationSeconds()},
                           {"frames", run.frames},
                           {"records", run.lines.records},
                           {"torn", run.lines.torn},
                           {"foreign", run.lines.foreign}});
    json graphics = json::array();
    for (const GraphicsCard& card : stats.graphics)
        graphics.push_back({{"id", card.id},
                            {"exchanges", card.exchanges},
                            {"round_trip_ms", toJson(card.roundTrip)},
                            {"stop", toJson(card.stop)}});
    json music = nullptr;
    if (stats.music) {
        const MusicCard& card = *stats.music;
        const json ratio = card.deliveryBytesPerSecond ? json(*card.deliveryBytesPerSecond / songSampleRate)
                                                       : json(nullptr);
        music = {{"exchanges", card.exchanges},
                 {"blocks_stored", card.blocksStored},
                 {"bytes_stored", card.blocksStored * musicBlockSize},
                 {"delivery_bytes_per_s", orNull(card.deliveryBytesPerSecond)},
                 {"playback_bytes_per_s", songSampleRate},
                 {"delivery_ratio", ratio},
                 {"round_trip_ms", toJson(card.roundTrip)},
                 {"stop", toJson(card.stop)},
                 {"reads", card.reads},
                 {"lead_lowest_bytes", orNull(card.lowestLead)},
                 {"lead_lowest_at_s", card.lowestLead ? json(card.lowestLeadAt) : json(nullptr)},
                 {"overtakes", card.overtakes},
                 {"first_overtake_at_s", orNull(card.firstOvertakeAt)}};
    }
    json warnings = json::array();
    for (const Listed& listed : stats.warningsAndErrors) warnings.push_back(toJson(listed));
    json stops = json::array();
    for (const Listed& listed : stats.stops) stops.push_back(toJson(listed));
    return {{"runs", runList},
            {"run", stats.run.number},
            {"start", logtools::utcTime(stats.run.firstTs)},
            {"duration_s", stats.run.durationSeconds()},
            {"lines", {{"records", stats.run.lines.records},
                       {"torn", stats.run.lines.torn},
                       {"foreign", stats.run.lines.foreign}}},
            {"frames", {{"count", stats.frames}, {"fps_mean", orNull(stats.fpsMean)},
                        {"fps_1pct_low", orNull(stats.fpsLow)}}},
            {"graphics_cards", graphics},
            {"music_card", music},
            {"warnings_and_errors", warnings},
            {"stops", stops}};
}

// Returns a gnuplot script that carries its data with it and draws three pictures into the
// directory; nothing is run or written here. The points exist only if the builder kept its series,
// otherwise the round trips and the lead are drawn as "no data".
std::string plotScript(const RunStats& stats, const std::string& directory) {
    std::string script = "set terminal pngcairo size 960,540\nset grid\nset key outside right top\n"
                         "set xlabel 'time since the run began (s)'\n";
    script += plot(directory + "/frame-rate.png", "Frame rate, in each whole second of the window",
                   "frames per second (dashed: 62)",
                   {{"fps", stats.frameRate, "with steps linewidth 2 title 'frames'"}},
                   62, YAxis::fromZero);

    std::vector<Plotted> roundTrips;
    // The id in the block's name keeps the cards apart within the one script.
    for (const GraphicsCard& card : stats.graphics)
        roundTrips.push_back({"graphics" + std::to_string(card.id), card.series,
                              "with points pointsize 0.5 title 'graphics card " + std::to_string(card.id) + "'"});
    if (stats.music)
        roundTrips.push_back({"music", stats.music->series, "with points pointsize 0.5 title 'music card'"});
    script += plot(directory + "/round-trips.png", "Round trip of each block", "ms", roundTrips, 0, YAxis::fromZero);

    // The overtakes are a second series over the same axes, so that they can be drawn as red dots
    // on top of the line.
    Plotted lead{"lead", {}, "with lines title 'lead'"};
    Plotted overtakes{"overtakes", {}, "with points pointtype 7 linecolor rgb 'red' title 'overtakes'"};
    if (stats.music) {
        for (const Point& point : stats.music->lead) {
            lead.points.push_back({point.at, point.value / songSampleRate});
            // Takes the point already converted to seconds, so the dot lies exactly on the line.
            if (point.value < 0) overtakes.points.push_back(lead.points.back());
        }
    }
    // Fitted, because a lead can be negative. The level of 0 still belongs to the range, so the
    // line between ahead and overtaken is in view.
    script += plot(directory + "/song-lead.png", "Song lead: delivered minus read, at every read",
                   "seconds of sound", {lead, overtakes}, 0, YAxis::fitted);
    // Closes the last picture, so that gnuplot finishes writing its file.
    return script + "unset output\n";
}

}  // namespace vemra::stats
