#pragma once
// One run of a player's log in figures: the frame rate, each card's
// exchanges and round trips and why it stopped, the music card's delivery
// against playback and the song lead, the warnings and errors.
//
// Times are seconds since the run's first record. Percentiles are
// nearest-rank: the p-th of n sorted values is value number ceil(p n / 100).
//
// A round trip is the time a card took for one block, from the record after
// which the block was asked for to the block request record written when
// its answer came: for a graphics card, from the hand-over record that gave
// it the half-frame (the window gives each card its next half-frame as it
// takes the last one) to the card's block request record for it; for the
// music card, from the previous block's last record to the next block
// request record. A card's first block is not counted: the log does not say
// when it was asked for. The block request and exchange records themselves
// are both written after the answer, one right after the other.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "logtools/log_reader.hpp"
#include "logtools/run_events.hpp"
#include "logtools/runs.hpp"
#include "protocol/show.hpp"

namespace vemra::stats {

// A run's figures leave out what a gap in the log (lines the log file did
// not take, `logLinesLost`) hides: a rate is taken over the run's time
// without the stretches across a gap, no round trip, freeze or silence is
// measured across one (a freeze is measured up to the gap's start and from
// its end), and a read's lead is not known from a gap to the next stored
// song block.

// Round trips in milliseconds.
struct Spread {
    std::uint64_t count = 0;
    std::uint64_t median = 0;
    std::uint64_t p95 = 0;
    std::uint64_t max = 0;
};

struct Point {
    double at = 0;  // seconds since the run's first record
    double value = 0;
};

// A series for a plot, thinned as it grows, so that a long log costs a few
// thousand points, not a point a record: the time axis is cut into columns
// and each keeps its lowest and its highest point. When the columns run out,
// every two neighbours become one of twice the width; the lowest and the
// highest of the pair stay, so no spike is lost at any length.
class PlotSeries {
public:
    // The number of columns the series never exceeds; a plot has fewer
    // pixel columns.
    static constexpr std::size_t columns = 4096;

    void add(Point point);
    bool empty() const noexcept { return m_used == 0; }
    // In the order of time: each column's lowest and highest point, or its
    // one point.
    std::vector<Point> points() const;

private:
    struct Column {
        Point lowest;
        Point highest;
        bool used = false;
    };
    void widen();

    std::vector<Column> m_columns;  // by column number, from time 0
    double m_width = 0.001;         // seconds a column
    std::size_t m_used = 0;
};

struct Stop {
    double at = 0;
    std::string reason;
};

// A stop the card came back from (VEMRA_RECONNECT=1).
struct Outage {
    Stop stop;
    double backAt = 0;
    std::optional<double> awaySeconds;  // as the player measured it
};

// Whole milliseconds counted by value: percentiles of millions of samples in
// little memory.
class Histogram {
public:
    void add(std::uint64_t ms);
    std::uint64_t count() const noexcept { return m_count; }
    // The p-th nearest-rank percentile, 0 < p <= 100; 0 when empty.
    std::uint64_t percentile(unsigned p) const noexcept;
    Spread spread() const noexcept;

private:
    static constexpr std::uint64_t denseLimit = 65536;
    std::vector<std::uint64_t> m_dense;          // by value, below denseLimit
    std::map<std::uint64_t, std::uint64_t> m_sparse;  // the rare longer ones
    std::uint64_t m_count = 0;
};

struct CardFigures {
    std::uint64_t exchanges = 0;
    Histogram roundTrips;           // ms
    Spread roundTrip;               // of roundTrips, at the end
    PlotSeries series;              // each round trip in ms, when kept for plots
    std::optional<Stop> stop;       // none: it ran until the player ended, or came back from every stop
    std::vector<Outage> outages;    // stops it came back from, in order
};

struct GraphicsCard : CardFigures {
    unsigned id = 0;
};

struct MusicCard : CardFigures {
    std::uint64_t blocksStored = 0;
    std::optional<double> deliveryBytesPerSecond;  // from the first to the last stored block
    std::uint64_t reads = 0;
    std::optional<std::int64_t> lowestLead;        // bytes: delivered minus read, at a read
    double lowestLeadAt = 0;
    std::uint64_t overtakes = 0;                   // reads that found bytes not yet delivered
    std::optional<double> firstOvertakeAt;
    PlotSeries lead;                               // bytes, at every read, when kept for plots
};

// A record listed as it stands: its level, "@src" and fields as texts.
struct Listed {
    double at = 0;
    Level level = Level::info;
    std::string src;
    std::vector<std::pair<std::string, std::string>> fields;
};

// A silence between two window frames longer than any shown second by
// second: a card stalled for good, or the wall clock set forward.
struct Gap {
    double at = 0;       // the last frame before it
    double seconds = 0;
};

// Records whose figures no run of the player can produce: counted, not used.
struct Suspects {
    std::uint64_t timeGoingBack = 0;   // a time stamp well before the latest one above it
    std::uint64_t impossibleReads = 0; // an audio read longer than a second of sound

    std::uint64_t total() const noexcept { return timeGoingBack + impossibleReads; }
};

struct Freeze {
    double at = 0;        // the last new picture before it
    double seconds = 0;
};

// Lines the log file did not take.
struct LostLines {
    double from = 0;
    double to = 0;
    std::uint64_t lines = 0;
};

// Intervals between two of a rate's events that span a gap in the log, and
// their time: left out of the rate.
struct Excluded {
    std::uint64_t intervals = 0;
    std::uint64_t ms = 0;
};

struct RunStats {
    logtools::RunInfo run;
    std::uint64_t frames = 0;
    std::uint64_t pictures = 0;        // window frames that painted a new half-frame
    std::optional<double> picturesPerSecond;  // from the first to the last new picture
    std::optional<Freeze> longestFreeze;
    std::vector<Freeze> freezes;       // over freezeMs, in order
    std::uint64_t freezesNotListed = 0;  // beyond the first ones listed
    std::optional<double> fpsMean;     // from the first to the last display-position record
    std::optional<double> fpsLow;      // 1 % low: 1000 / the 99th percentile of frame times in ms
    std::vector<Point> frameRate;      // frames in each whole second of the window; NaN marks a gap
    std::vector<Gap> gaps;
    Suspects suspects;
    std::vector<GraphicsCard> graphics;
    std::optional<MusicCard> music;    // when the run has a music exchange
    std::vector<Listed> warningsAndErrors;
    std::vector<Listed> stops;         // the workers' stop records, the window's skips, tries and returns
    double silentSeconds = 0;          // sound played as zeros because reads overtook the card
    std::vector<LostLines> lostLines;  // the gaps in the log, in order
    std::optional<double> logReplacedAt;  // the player found its log file replaced and began this one

    // What went wrong, in a few words each: two players in the run, a log
    // that begins mid-run or has gaps, every stop, every freeze, the sound
    // that was silence, a music card that never delivered.
    std::vector<std::string> problems() const;
};

// What a builder keeps besides the figures: every round trip and every
// read's lead, for the plots.
enum class Series : std::uint8_t { dropped, kept };

// The figures of one run, from the meaning every record has for them
// (logtools::RunEvents, shared with vemra-watch's live view).
class StatsBuilder : private logtools::RunEvents::Listener {
public:
    // For the run that begins with a record at `firstTs`.
    explicit StatsBuilder(std::uint64_t firstTs, Series series = Series::dropped)
        : m_firstTs{firstTs}, m_series{series} {}
    void add(const logtools::Record& record);
    RunStats finish(const logtools::RunInfo& run);

private:
    struct GraphicsState {
        GraphicsCard card;
        std::optional<Stop> skipped;
    };

    void frame(std::uint64_t ts) override;
    void newPicture(std::uint64_t ts) override;
    void cardAnswered(unsigned card, std::uint64_t ts, std::optional<std::uint64_t> roundTripMs) override;
    void cardStopped(unsigned card, std::uint64_t ts, const std::string& reason) override;
    void cardSkipped(unsigned card, std::uint64_t ts) override;
    void musicAsked(std::uint64_t ts, std::optional<std::uint64_t> roundTripMs) override;
    void musicExchanged(std::uint64_t ts) override;
    void musicStored(std::uint64_t ts, std::uint64_t bytes, std::uint64_t delivered) override;
    void musicStopped(std::uint64_t ts, const std::string& reason) override;
    void cardBack(unsigned card, std::uint64_t ts, std::optional<std::uint64_t> awayMs) override;
    void musicBack(std::uint64_t ts, std::optional<std::uint64_t> awayMs) override;
    void audioRead(std::uint64_t ts, std::uint64_t frames, std::optional<std::int64_t> leadBytes) override;
    void impossibleRead(std::uint64_t ts) override;
    void logGap(const logtools::LogGap& gap) override;
    MusicCard& music();
    // Whether the time from `fromTs` to `toTs` spans the latest gap in the log.
    bool acrossGap(std::uint64_t fromTs, std::uint64_t toTs) const noexcept;
    // A rate's interval from `fromTs` to `toTs`, left out when it spans a gap.
    bool excluded(Excluded& excluded, std::uint64_t fromTs, std::uint64_t toTs) const noexcept;
    void stillFor(std::uint64_t fromTs, std::uint64_t toTs);

    // Signed: a time stamp before the run's first (a clock set back) is no wrap.
    double at(std::uint64_t ts) const noexcept { return (double(ts) - double(m_firstTs)) / 1000.0; }
    void closeSecond();
    GraphicsState& graphics(std::uint64_t id);
    void list(const logtools::Record& record, std::vector<Listed>& into) const;
    void addRoundTrip(CardFigures& card, std::uint64_t ts, std::uint64_t ms);
    void cameBack(CardFigures& card, std::optional<Stop> stop, std::uint64_t ts, std::optional<std::uint64_t> awayMs);

    logtools::RunEvents m_events;

    std::uint64_t m_firstTs;
    Series m_series;
    std::uint64_t m_frames = 0;
    std::uint64_t m_firstFrameTs = 0;
    std::uint64_t m_lastFrameTs = 0;
    std::uint64_t m_lastTs = 0;                    // the latest time stamp seen
    std::uint64_t m_pictures = 0;
    std::uint64_t m_firstPictureTs = 0;
    std::uint64_t m_lastPictureTs = 0;
    std::optional<Freeze> m_longestFreeze;
    std::vector<Freeze> m_freezes;
    std::uint64_t m_freezesNotListed = 0;
    std::uint64_t m_overtakenBytes = 0;
    Histogram m_frameTimes;
    std::vector<Point> m_frameRate;
    std::uint64_t m_second = 0;                    // whole seconds since the first frame
    std::uint64_t m_framesThisSecond = 0;
    bool m_secondBroken = false;                   // a gap in the log falls in the current second
    Excluded m_framesExcluded;
    Excluded m_picturesExcluded;
    Excluded m_blocksExcluded;
    std::uint64_t m_stillSinceTs = 0;              // the last new picture, or the end of a gap after it
    std::optional<logtools::LogGap> m_lastGap;
    std::vector<LostLines> m_lostLines;
    std::optional<double> m_logReplacedAt;
    std::vector<Gap> m_gaps;
    Suspects m_suspects;
    std::vector<GraphicsState> m_graphics;  // by card id
    std::optional<MusicCard> m_music;
    std::uint64_t m_firstWriterTs = 0;
    std::uint64_t m_lastWriterTs = 0;
    std::vector<Listed> m_warningsAndErrors;
    std::vector<Listed> m_stops;
};

}  // namespace vemra::stats
