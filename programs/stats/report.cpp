// A run's figures as text for people and as JSON for scripts.

#include "stats/report.hpp"

#include <cinttypes>

#include <nlohmann/json.hpp>

#include "format.hpp"
#include "logtools/limits.hpp"
#include "program/printable.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::stats {
namespace {

// The describe overloads turn one figure each into a piece of a line for summary, and the toJson
// overloads turn the same figures into values for writeJsonReport, so a change to what a figure
// means has to be made on both sides. A count of 0 is tested first because median, p95 and max
// hold no measurement then, and zeros would read as instant round trips.
std::string describe(const Spread& spread) {
    if (spread.count == 0) return "no round trip measured";
    return format("round trip median %" PRIu64 " ms, 95th percentile %" PRIu64 " ms, max %" PRIu64 " ms",
                  spread.median, spread.p95, spread.max);
}

// An empty optional means that no stop was recorded. The reason is log text, so it goes through
// printable and is joined on after formatting.
std::string describe(const std::optional<Stop>& stop) {
    if (!stop) return "ran until the player ended";
    return format("stopped at %.3f s: ", stop->at) + program::printable(stop->reason);
}

// Gives one indented line with its own line break, so summary can append these back to back. The
// level's name is copied into a std::string because %s needs a terminated character pointer.
std::string describe(const Listed& listed) {
    const std::string level{levelName(listed.level)};
    // Every text from the log is shown escaped: a field cannot move the
    // cursor, retitle the terminal or forge a line of this summary.
    std::string text = format("  %9.3f s  %-5s ", listed.at, level.c_str()) + program::printable(listed.src);
    for (const auto& [key, value] : listed.fields) text += " " + key + "=\"" + program::printable(value) + "\"";
    return text + "\n";
}

// Null stands for "nothing measured", so a script can tell it from a spread whose figures really
// are 0 ms.
nlohmann::ordered_json toJson(const Spread& spread) {
    if (spread.count == 0) return nullptr;
    return {{"count", spread.count}, {"median", spread.median}, {"p95", spread.p95}, {"max", spread.max}};
}

nlohmann::ordered_json toJson(const std::optional<Stop>& stop) {
    if (!stop) return nullptr;
    return {{"at_s", stop->at}, {"reason", stop->reason}};
}

// Starts from an explicit array so that a card without outages gives [] and not null. away_s is
// null when the outage carries no awaySeconds; unlike the text summary, no estimate is put in its
// place, and a script can still subtract at_s from back_at_s.
nlohmann::ordered_json toJson(const std::vector<Outage>& outages) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Outage& outage : outages)
        list.push_back({{"at_s", outage.stop.at},
                        {"reason", outage.stop.reason},
                        {"back_at_s", outage.backAt},
                        {"away_s", outage.awaySeconds ? nlohmann::ordered_json(*outage.awaySeconds)
                                                      : nlohmann::ordered_json(nullptr)}});
    return list;
}

// ", back from N outages (away X s in all)" when there were any.
std::string describe(const std::vector<Outage>& outages) {
    // The text begins with a comma because summary joins it directly to the description of the
    // stop; with no outages the empty string leaves that line unchanged.
    if (outages.empty()) return {};
    double away = 0;
    // An outage without its own awaySeconds counts as the time between the stop and the return.
    // With a stop at 12.0 s and a return at 15.5 s it adds 3.5 s to the sum.
    for (const Outage& outage : outages) away += outage.awaySeconds.value_or(outage.backAt - outage.stop.at);
    return format(", back from %zu outages (away %.3f s in all)", outages.size(), away);
}

// Fields become an object, which holds a key once: if a record repeats a key, the last value wins
// here, while the text line shows both. Starting from object() makes a record without fields give
// {} and not null.
nlohmann::ordered_json toJson(const Listed& listed) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [key, value] : listed.fields) fields[key] = value;
    return {{"at_s", listed.at}, {"level", levelName(listed.level)}, {"src", listed.src}, {"fields", fields}};
}

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
    // Both branches are wrapped because the conditional needs one common type. The round brackets
    // matter: with braces the library can take the value as a one-element array.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// One entry of the "runs" list, built from the RunInfo alone. The start is given twice, as
// readable text and as the raw millisecond stamp, so scripts need not parse the text.
nlohmann::ordered_json toJson(const logtools::RunInfo& run) {
    return {{"run", run.number},
            {"start", logtools::utcTime(run.firstTs)},
            {"start_ms", run.firstTs},
            {"duration_s", run.durationSeconds()},
            {"frames", run.frames},
            {"records", run.lines.records},
            {"torn", run.lines.torn},
            {"foreign", run.lines.foreign},
            {"pid", orNull(run.pid)},
            {"mixed", run.mixed}};
}

// Invalid UTF-8 in a log's texts becomes U+FFFD: the output always parses.
std::string dumped(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The run's figures; "runs" is left empty for jsonReport to fill.
nlohmann::ordered_json toJson(const RunStats& stats) {
    using json = nlohmann::ordered_json;
    // Lists start as arrays and not as default values, which would be written as null when nothing
    // is added.
    json graphics = json::array();
    for (const GraphicsCard& card : stats.graphics)
        graphics.push_back({{"id", card.id},
                            {"exchanges", card.exchanges},
                            {"round_trip_ms", toJson(card.roundTrip)},
                            {"stop", toJson(card.stop)},
                            {"outages", toJson(card.outages)}});
    // Stays null for a run without music figures, so the key "music_card" is present either way.
    json music = nullptr;
    if (stats.music) {
        const MusicCard& card = *stats.music;
        // songSampleRate serves as playback's bytes per second, one byte for each sample. A ratio
        // of 2 means that the song arrived twice as fast as it is played, and below 1 delivery is
        // slower than playback. Without a delivery rate the ratio is null, not 0.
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
                 {"outages", toJson(card.outages)},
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
    json gaps = json::array();
    for (const Gap& gap : stats.gaps) gaps.push_back({{"at_s", gap.at}, {"seconds", gap.seconds}});
    json lost = json::array();
    for (const LostLines& span : stats.lostLines)
        lost.push_back({{"from_s", span.from}, {"to_s", span.to}, {"lines", span.lines}});
    // An ordered_json writes its keys in the order given here. "runs" has to stay first and empty,
    // because writeJsonReport looks for the first "runs": [] in the finished text and puts the
    // runs in its place.
    return {{"runs", json::array()},
            {"run", stats.run.number},
            {"start", logtools::utcTime(stats.run.firstTs)},
            {"duration_s", stats.run.durationSeconds()},
            {"lines", {{"records", stats.run.lines.records},
                       {"torn", stats.run.lines.torn},
                       {"foreign", stats.run.lines.foreign}}},
            {"frames", {{"count", stats.frames}, {"fps_mean", orNull(stats.fpsMean)},
                        {"fps_1pct_low", orNull(stats.fpsLow)}}},
            {"pictures", {{"count", stats.pictures},
                          {"per_s", orNull(stats.picturesPerSecond)},
                          {"longest_freeze_s", stats.longestFreeze ? json(stats.longestFreeze->seconds) : json(nullptr)},
                          {"longest_freeze_at_s", stats.longestFreeze ? json(stats.longestFreeze->at) : json(nullptr)}}},
            {"clean", stats.problems().empty()},
            {"problems", stats.problems()},
            {"graphics_cards", graphics},
            {"music_card", music},
            {"warnings_and_errors", warnings},
            {"stops", stops},
            {"gaps", gaps},
            {"log_gaps", lost},
            {"log_replaced_at_s", orNull(stats.logReplacedAt)},
            {"suspect_records", {{"time_going_back", stats.suspects.timeGoingBack},
                                 {"impossible_audio_reads", stats.suspects.impossibleReads}}}};
}

}  // namespace

// The problems are fetched once and used both for the verdict in the first line and for the list
// further down, so the two agree. Parts without a value are left out of their line, not shown as
// 0.
std::string summary(const RunStats& stats, std::size_t runCount) {
    const logtools::RunInfo& run = stats.run;
    const std::vector<std::string> problems = stats.problems();
    std::string text = problems.empty() ? format("run %zu of %zu was clean\n", run.number, runCount)
                                        : format("run %zu of %zu had %zu problems\n", run.number, runCount,
                                                 problems.size());
    text += format("run %zu of %zu: started %s, lasted %.3f s\n", run.number, runCount,
                   logtools::utcTime(run.firstTs).c_str(), run.durationSeconds());
    text += format("lines: %" PRIu64 " records; skipped %" PRIu64 " torn and %" PRIu64 " foreign",
                   run.lines.records, run.lines.torn, run.lines.foreign);
    // The line is still open here: the lost count joins it only if the log has such gaps. Two
    // spans of 40 and 2 lines give "42 lost in 2 gaps of the log".
    if (!stats.lostLines.empty()) {
        std::uint64_t lost = 0;
        for (const LostLines& span : stats.lostLines) lost += span.lines;
        text += format("; %" PRIu64 " lost in %zu gaps of the log", lost, stats.lostLines.size());
    }
    text += "\n";
    text += format("frames: %" PRIu64, stats.frames);
    if (stats.fpsMean) text += format(", %.1f fps mean", *stats.fpsMean);
    if (stats.fpsLow) text += format(", %.1f fps 1 %% low", *stats.fpsLow);
    text += format("; new pictures: %" PRIu64, stats.pictures);
    if (stats.picturesPerSecond) text += format(", %.1f a second", *stats.picturesPerSecond);
    if (stats.longestFreeze)
        text += format("; longest freeze %.3f s at %.3f s", stats.longestFreeze->seconds, stats.longestFreeze->at);
    text += "\n";
    for (const GraphicsCard& card : stats.graphics)
        text += format("graphics card %u: %" PRIu64 " exchanges; ", card.id, card.exchanges) +
                describe(card.roundTrip) + "; " + describe(card.stop) + describe(card.outages) + "\n";
    if (stats.music) {
        const MusicCard& music = *stats.music;
        text += format("music card: %" PRIu64 " exchanges, %" PRIu64 " blocks stored", music.exchanges,
                       music.blocksStored);
        if (music.deliveryBytesPerSecond)
            text += format(" at %.0f bytes/s, %.2f times the %u bytes/s playback takes",
                           *music.deliveryBytesPerSecond, *music.deliveryBytesPerSecond / songSampleRate,
                           songSampleRate);
        // The outages follow the stop without a separator of their own, since their text brings
        // its comma along.
        text += "; " + describe(music.roundTrip) + "; " + describe(music.stop) + describe(music.outages) + "\n";
        text += format("song lead: %" PRIu64 " reads", music.reads);
        // The lead is signed and printed with PRId64, as it goes below zero when a read overtakes
        // the writer. It is turned into a double before the division, which keeps fractions of a
        // second and the sign.
        if (music.lowestLead)
            text += format(", lowest %" PRId64 " bytes (%.3f s of sound) at %.3f s", *music.lowestLead,
                           double(*music.lowestLead) / songSampleRate, music.lowestLeadAt);
        text += format("; %" PRIu64 " reads overtook the writer", music.overtakes);
        if (music.firstOvertakeAt) text += format(", the first at %.3f s", *music.firstOvertakeAt);
        text += "\n";
    }
    text += format("problems: %zu\n", problems.size());
    // Problem texts are escaped like the stop reasons, as they may carry text from the log.
    for (const std::string& problem : problems) text += "  " + program::printable(problem) + "\n";
    text += format("warnings and errors: %zu\n", stats.warningsAndErrors.size());
    for (const Listed& listed : stats.warningsAndErrors) text += describe(listed);
    text += format("stops: %zu\n", stats.stops.size());
    for (const Listed& listed : stats.stops) text += describe(listed);
    // The section appears only if there are gaps, unlike the warnings and stops, whose counts are
    // printed even at 0. The limit named in its heading is taken from the shared constant, so the
    // text follows a change of that constant.
    if (!stats.gaps.empty()) {
        text += format("gaps: %zu, no window frame for over %" PRIu64 " s (a card stalled for good, or the "
                       "wall clock set forward)\n",
                       stats.gaps.size(), logtools::longestFilledSilenceMs / 1000);
        for (const Gap& gap : stats.gaps) text += format("  %9.3f s  %.3f s without a frame\n", gap.at, gap.seconds);
    }
    // Printed only when something was suspect; total() decides that, and the two counts beside it
    // explain the figure.
    if (stats.suspects.total() > 0)
        text += format("suspect records: %" PRIu64 " (%" PRIu64 " time stamps over a second before an earlier one: "
                       "the clock was set back; %" PRIu64 " audio reads longer than a second of sound, not used)\n",
                       stats.suspects.total(), stats.suspects.timeGoingBack, stats.suspects.impossibleReads);
    return text;
}

// Hands the report to write in pieces, in output order. Each view points into a string local to
// this function, so write must use or copy the text before it returns.
void writeJsonReport(const RunStats& stats, const std::vector<logtools::RunInfo>& runs,
                     const std::function<void(std::string_view)>& write) {
    // The runs are written one by one around the rest, not gathered into one
    // JSON value or text: a log of a million short runs costs little more
    // than its runs.
    const std::string text = dumped(toJson(stats));
    // This has to match the dump's spelling of an empty array, with one space after the colon. A
    // log text holding the same characters cannot match, because quotes inside JSON strings are
    // written with a backslash.
    constexpr std::string_view emptyRuns = "\"runs\": []";
    const std::size_t at = text.find(emptyRuns);
    write(std::string_view{text}.substr(0, at));
    write("\"runs\": [");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::string one = dumped(toJson(runs[i]));
        // Each run was dumped as if it stood alone, so the lines after its first are moved in by
        // four spaces to fit two levels down. Line breaks inside strings are escaped in JSON, so
        // only the layout's own breaks are found. The search goes on behind the current break,
        // which keeps it from finding the same one again.
        for (std::size_t feed = one.find('\n'); feed != std::string::npos; feed = one.find('\n', feed + 1))
            one.insert(feed + 1, "    ");
        // The separator comes before each run, not after it, so no comma is left behind the last
        // one.
        write(i == 0 ? "\n    " : ",\n    ");
        write(one);
    }
    // With no runs the bracket closes on the same line and the text equals the plain dump, []
    // included.
    write(runs.empty() ? "]" : "\n  ]");
    write(std::string_view{text}.substr(at + emptyRuns.size()));
    write("\n");
}

// Gathers the pieces of writeJsonReport in memory. Appending copies each view while it is still
// valid, and both ways of writing give the same bytes.
std::string jsonReport(const RunStats& stats, const std::vector<logtools::RunInfo>& runs) {
    std::string text;
    writeJsonReport(stats, runs, [&](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace vemra::stats
