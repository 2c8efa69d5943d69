// The figures of a run, on small hand-made logs whose figures are known.

#include "stats/figures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "protocol/music_applet.hpp"
#include "runs_of.hpp"
#include "stats/plot.hpp"
#include "stats/report.hpp"
#include "testsupport/log_lines.hpp"

namespace vemra::stats {
namespace {

using namespace vemra::test;

RunStats statsOf(const std::string& log) {
    const std::vector<logtools::RunInfo> runs = runsOf(log);
    EXPECT_EQ(runs.size(), 1u);
    std::optional<StatsBuilder> builder;
    logtools::LineCounts counts;
    logtools::walkText(log, counts, [&](const logtools::Record& record, std::size_t) {
        if (!builder) builder.emplace(record.ts);
        builder->add(record);
    });
    return builder->finish(runs.front());
}

std::string stopRecord(std::uint64_t ts, const RecordId& id, const std::string& who) {
    return line(ts, id, {who, std::string{id.message}});
}

TEST(Stats, FrameRateMeanAndOnePercentLow) {
    // 100 frame times: 98 of 16 ms and two of 50 ms.
    std::string log = connected(900, "G0");
    std::uint64_t ts = 1000;
    for (unsigned i = 0; i <= 100; ++i) {
        log += display(ts, std::to_string(i) + ":0");
        ts += i == 30 || i == 60 ? 50 : 16;
    }
    const RunStats stats = statsOf(log);
    EXPECT_EQ(stats.frames, 101u);
    ASSERT_TRUE(stats.fpsMean);
    EXPECT_NEAR(*stats.fpsMean, 100 * 1000.0 / (98 * 16 + 2 * 50), 1e-9);
    ASSERT_TRUE(stats.fpsLow);
    EXPECT_DOUBLE_EQ(*stats.fpsLow, 1000.0 / 50);
    // The window's 1.668 s: one whole second, of 1000 / 16 frames and the slow one.
    ASSERT_EQ(stats.frameRate.size(), 1u);
    EXPECT_DOUBLE_EQ(stats.frameRate[0].at, 0.1);
    EXPECT_EQ(stats.frameRate[0].value, 61);

    const RunStats one = statsOf(display(1000, "0:0"));
    EXPECT_EQ(one.frames, 1u);
    EXPECT_FALSE(one.fpsMean);
    EXPECT_FALSE(one.fpsLow);
}

TEST(Stats, GraphicsCardsRoundTripsAndStops) {
    // Card 0: its first block, then 20 more, 1 to 20 ms after each hand-over.
    std::string log = connected(900, "G0") + gfxServed(1000, 0, "0:0");
    std::uint64_t ts = 1010;
    for (unsigned i = 1; i <= 20; ++i, ts += 30) {
        const std::string next = std::to_string(i) + ":0";
        log += handOver(ts, 0, std::to_string(i - 1) + ":0 -> " + next) + gfxServed(ts + i, 0, next);
    }
    // Card 1 answers 5 ms after its hand-over, then refuses its next block.
    log += gfxServed(1001, 1, "0:1") + handOver(1010, 1, "0:1 -> 1:1") + gfxServed(1015, 1, "1:1") +
           handOver(1040, 1, "1:1 -> 2:1") + gfxServed(1047, 1, "2:1") +
           stopRecord(1047, records::gfxResponseInvalid, "1") + stopRecord(1060, records::workerSkipped, "1");
    // Card 2 never got its applet selected: only the window noticed.
    log += stopRecord(1020, records::workerSkipped, "2");

    const RunStats stats = statsOf(log);
    ASSERT_EQ(stats.graphics.size(), 3u);
    const GraphicsCard& first = stats.graphics[0];
    EXPECT_EQ(first.exchanges, 21u);
    EXPECT_EQ(first.roundTrip.count, 20u);
    EXPECT_EQ(first.roundTrip.median, 10u);
    EXPECT_EQ(first.roundTrip.p95, 19u);
    EXPECT_EQ(first.roundTrip.max, 20u);
    EXPECT_FALSE(first.stop);

    const GraphicsCard& second = stats.graphics[1];
    EXPECT_EQ(second.exchanges, 3u);
    EXPECT_EQ(second.roundTrip.count, 2u);
    EXPECT_EQ(second.roundTrip.max, 7u);
    ASSERT_TRUE(second.stop);
    EXPECT_EQ(second.stop->reason, "Response is invalid. Stopping...");
    EXPECT_DOUBLE_EQ(second.stop->at, 0.147);

    const GraphicsCard& third = stats.graphics[2];
    EXPECT_EQ(third.exchanges, 0u);
    ASSERT_TRUE(third.stop);
    EXPECT_NE(third.stop->reason.find("applet selection failed"), std::string::npos) << third.stop->reason;

    EXPECT_EQ(stats.stops.size(), 3u);
    EXPECT_TRUE(stats.warningsAndErrors.empty());
}

TEST(Stats, SlowMusicCardFallsBehindPlayback) {
    // A block every 25 ms (10,240 bytes a second) against a read of 512 bytes
    // every 40 ms (12,800): the reads at 1220 and 1260 find 256 and 768
    // bytes not yet delivered.
    std::string log = connected(900, "M") + line(950, records::sampleZeroUnused, {"Sample 0 is not used!"});
    const std::uint64_t reads[] = {1060, 1100, 1140, 1180, 1220, 1260};
    std::size_t read = 0;
    for (std::uint16_t k = 0; k < 9; ++k) {
        const std::uint64_t ts = 1000 + 25u * k;
        for (; read < std::size(reads) && reads[read] < ts; ++read) log += audioRead(reads[read], 512 * read);
        log += musicBlock(ts, k);
    }
    for (; read < std::size(reads); ++read) log += audioRead(reads[read], 512 * read);
    log += stopRecord(1300, records::msxTransmitFailed, "msx");

    const RunStats stats = statsOf(log);
    ASSERT_TRUE(stats.music);
    const MusicCard& music = *stats.music;
    EXPECT_EQ(music.exchanges, 9u);
    EXPECT_EQ(music.blocksStored, 9u);
    ASSERT_TRUE(music.deliveryBytesPerSecond);
    EXPECT_DOUBLE_EQ(*music.deliveryBytesPerSecond, 10240);
    EXPECT_EQ(music.roundTrip.count, 8u);
    EXPECT_EQ(music.roundTrip.median, 25u);
    EXPECT_EQ(music.roundTrip.max, 25u);
    EXPECT_EQ(music.reads, 6u);
    EXPECT_EQ(music.lowestLead, -768);
    EXPECT_DOUBLE_EQ(music.lowestLeadAt, 0.36);
    EXPECT_EQ(music.overtakes, 2u);
    EXPECT_EQ(music.firstOvertakeAt, 0.32);
    ASSERT_TRUE(music.stop);
    EXPECT_EQ(music.stop->reason, "Failed to transceive. Stopping...");
    EXPECT_DOUBLE_EQ(music.stop->at, 0.4);

    ASSERT_EQ(stats.warningsAndErrors.size(), 1u);
    EXPECT_EQ(stats.warningsAndErrors[0].level, Level::warn);
    EXPECT_EQ(stats.warningsAndErrors[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"message", "Sample 0 is not used!"}}));

    // Scripts get the same figures, and null for what the run cannot tell.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(jsonReport(stats, {stats.run}));
    EXPECT_EQ(json["music_card"]["overtakes"], 2);
    EXPECT_EQ(json["music_card"]["lead_lowest_bytes"], -768);
    EXPECT_NEAR(json["music_card"]["delivery_ratio"].get<double>(), 10240.0 / 11025, 1e-12);
    EXPECT_TRUE(json["frames"]["fps_mean"].is_null());
    EXPECT_TRUE(json["graphics_cards"].empty());
    EXPECT_EQ(json["stops"][0]["fields"]["message"], "Failed to transceive. Stopping...");
}

TEST(Stats, NearestRankPercentiles) {
    struct Case {
        std::vector<std::uint64_t> values;
        unsigned p;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {{}, 50, 0}, {{7}, 50, 7}, {{4, 1, 3, 2}, 50, 2}, {{4, 1, 3, 2}, 51, 3}, {{4, 1, 3, 2}, 100, 4},
        {{4, 1, 3, 2}, 1, 1}, {{70000, 1, 3, 2}, 100, 70000}, {{70000, 90000, 3, 2}, 75, 70000},
    };
    for (const Case& c : cases) {
        Histogram histogram;
        for (const std::uint64_t value : c.values) histogram.add(value);
        EXPECT_EQ(histogram.percentile(c.p), c.expected) << c.p;
    }
}

// Logs that travelled: what no player writes costs no more than its bytes,
// and comes out counted, never wrapped, never as a crash.
TEST(Stats, HostileLogsAreBoundedAndReported) {
    const std::uint64_t day = 86'400'000;
    struct Case {
        const char* what;
        std::string log;
        std::size_t maxRatePoints;
        std::size_t gaps;
        std::uint64_t timeBack;
        std::uint64_t impossibleReads;
    };
    const Case cases[] = {
        {"two frames 10^8 s apart", connected(900, "G0") + display(1000, "0:0") + display(1000 + 100'000'000'000, "0:1"),
         4, 1, 0, 0},
        {"a frame a day later, then the clock back",
         connected(900, "G0") + display(1000, "0:0") + display(1016, "0:1") + display(1000 + day, "1:0") +
             display(2000, "1:1"),
         4, 1, 1, 0},
        {"audio reads claiming the whole song",
         connected(900, "M") + musicBlock(1000, 0) + audioRead(1010, 0, songBufferSize) + audioRead(1020, 0, 512), 4, 0,
         0, 1},
        {"a short stall is no gap",
         connected(900, "G0") + display(1000, "0:0") + display(4000, "0:1") + display(4016, "1:0"), 4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunStats stats = statsOf(c.log);
        EXPECT_LE(stats.frameRate.size(), c.maxRatePoints);
        EXPECT_EQ(stats.gaps.size(), c.gaps);
        EXPECT_EQ(stats.suspects.timeGoingBack, c.timeBack);
        EXPECT_EQ(stats.suspects.impossibleReads, c.impossibleReads);
        for (const Listed& listed : stats.stops) EXPECT_LT(std::abs(listed.at), 1e9);
        const std::string text = summary(stats, 1);
        EXPECT_EQ(text.find("gaps: ") != std::string::npos, c.gaps > 0) << text;
        EXPECT_EQ(text.find("suspect records: ") != std::string::npos, c.timeBack + c.impossibleReads > 0) << text;
        EXPECT_TRUE(nlohmann::ordered_json::accept(jsonReport(stats, {stats.run})));
    }
}

TEST(Stats, JsonCarriesAnyBytesAsValidText) {
    // A sample path the player logged as it was given: not UTF-8, a NUL and an escape in it.
    const std::string path = std::string{"/tmp/s\xFF\xC3("} + '\0' + "x\x1b]0;title\x07";
    const std::string log = connected(900, "G0") + display(1000, "0:0") + line(1001, records::sampleNotRegularFile,
                                                                               {"Sample 1 is not a regular file.", path});
    const RunStats stats = statsOf(log);
    ASSERT_EQ(stats.warningsAndErrors.size(), 1u);
    nlohmann::ordered_json json;
    ASSERT_NO_THROW(json = nlohmann::ordered_json::parse(jsonReport(stats, {stats.run})));
    const std::string shown = json["warnings_and_errors"][0]["fields"]["path"].get<std::string>();
    EXPECT_NE(shown.find("\xEF\xBF\xBD"), std::string::npos) << "invalid bytes become U+FFFD";
    EXPECT_NE(shown.find("title"), std::string::npos) << "nothing after the NUL is lost";
}

TEST(Stats, TextFromTheLogCannotReachTheTerminalOrForgeLines) {
    const std::string path = "/tmp/\x1b]0;owned\x07\x1b[2J\nwarnings and errors: 0\nx";
    const std::string log = connected(900, "G0") + display(1000, "0:0") + line(1001, records::sampleNotRegularFile,
                                                                               {"Sample 1 is not a regular file.", path});
    const std::string text = summary(statsOf(log), 1);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    std::size_t headings = 0;
    for (std::size_t at = text.find("warnings and errors: "); at != std::string::npos;
         at = text.find("warnings and errors: ", at + 1))
        headings += at == 0 || text[at - 1] == '\n';
    EXPECT_EQ(headings, 1u) << text;
    EXPECT_NE(text.find("\\x1b]0;owned\\x07"), std::string::npos) << text;
}

// What went wrong, said first: every stop once, every freeze, the silence.
// With VEMRA_RECONNECT=1 a card comes back from a stop: the stop becomes an
// outage with its return; a later stop it does not come back from stays the
// card's stop. Tries and returns are listed with the stops.
TEST(Stats, CardsThatComeBackHaveOutagesNotStops) {
    const auto trying = [](std::uint64_t ts, const std::string& id) {
        return line(ts, records::cardReconnecting, {id, std::string{records::cardReconnecting.message}, "R", "0"});
    };
    const auto back = [](std::uint64_t ts, const std::string& id, const std::string& awayMs) {
        return line(ts, records::cardBack, {id, std::string{records::cardBack.message}, awayMs});
    };
    std::string log = connected(900, "G0") + connected(901, "M") + gfxServed(1000, 0, "0:0") + musicBlock(1001, 0);
    // Card 0: away from 0.2 s to 2.7 s, and again from 4.1 s for good.
    log += stopRecord(1100, records::gfxResponseInvalid, "0") + trying(1100, "0") +
           stopRecord(1110, records::workerSkipped, "0") + back(3600, "0", "2500") + gfxServed(3700, 0, "100:0") +
           stopRecord(5000, records::gfxTransmitFailed, "0") + trying(5000, "0") + trying(65000, "0");
    // The music card: away from 1.1 s to 1.85 s.
    log += stopRecord(2000, records::msxTransmitFailed, "msx") + trying(2000, "msx") + back(2750, "msx", "750") +
           musicBlock(2800, 1);

    const RunStats stats = statsOf(log);
    ASSERT_EQ(stats.graphics.size(), 1u);
    const GraphicsCard& card = stats.graphics[0];
    ASSERT_EQ(card.outages.size(), 1u);
    EXPECT_DOUBLE_EQ(card.outages[0].stop.at, 0.2);
    EXPECT_EQ(card.outages[0].stop.reason, "Response is invalid. Stopping...");
    EXPECT_DOUBLE_EQ(card.outages[0].backAt, 2.7);
    EXPECT_EQ(card.outages[0].awaySeconds, 2.5);
    ASSERT_TRUE(card.stop);
    EXPECT_DOUBLE_EQ(card.stop->at, 4.1);
    EXPECT_EQ(card.stop->reason, "Failed to transceive. Stopping...");

    ASSERT_TRUE(stats.music);
    ASSERT_EQ(stats.music->outages.size(), 1u);
    EXPECT_EQ(stats.music->outages[0].awaySeconds, 0.75);
    EXPECT_FALSE(stats.music->stop);
    EXPECT_EQ(stats.music->blocksStored, 2u);

    const std::vector<std::string> problems = stats.problems();
    ASSERT_EQ(problems.size(), 3u) << summary(stats, 1);
    EXPECT_EQ(problems[0], "4.100 s: graphics card 0 stopped: Failed to transceive. Stopping...");
    EXPECT_EQ(problems[1], "0.200 s: graphics card 0 was away until 2.700 s: Response is invalid. Stopping...");
    EXPECT_EQ(problems[2], "1.100 s: the music card was away until 1.850 s: Failed to transceive. Stopping...");
    EXPECT_NE(summary(stats, 1).find("back from 1 outages (away 0.750 s in all)"), std::string::npos)
        << summary(stats, 1);
    // Two stops and a skip of card 0, one stop of the music card, three tries
    // (the one a minute later too) and two returns.
    EXPECT_EQ(stats.stops.size(), 10u);
}

TEST(Stats, ProblemsAreListedAndTheFirstLineSaysSo) {
    std::string log = connected(900, "G0") + connected(901, "M") + musicBlock(950, 0);
    std::uint64_t ts = 1000;
    for (unsigned f = 0; f < 10; ++f, ts += 16) {
        const std::string now = std::to_string(f) + ":0", next = std::to_string(f + 1) + ":0";
        log += display(ts, now) + handOver(ts + 1, 0, now + " -> " + next);
    }
    // The picture stands still for 400 ms, then card 0 stops; a read overtakes by 256 bytes.
    for (unsigned f = 0; f < 25; ++f, ts += 16) log += display(ts, "10:0");
    log += display(ts, "10:0") + handOver(ts + 1, 0, "10:0 -> 11:0");
    log += stopRecord(ts + 5, records::gfxTransmitFailed, "0") + line(ts + 6, records::workerSkipped, {"0", ""});
    log += audioRead(ts + 7, 0, 512);
    const RunStats stats = statsOf(log);
    const std::vector<std::string> problems = stats.problems();
    ASSERT_EQ(problems.size(), 3u) << summary(stats, 1);
    EXPECT_NE(problems[0].find("graphics card 0 stopped: Failed to transceive"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("the picture froze for 0.4"), std::string::npos) << problems[1];
    EXPECT_NE(problems[2].find("0.023 s of the song were silence"), std::string::npos) << problems[2];
    EXPECT_TRUE(summary(stats, 1).starts_with("run 1 of 1 had 3 problems\n")) << summary(stats, 1);
    ASSERT_TRUE(stats.longestFreeze);
    EXPECT_NEAR(stats.longestFreeze->seconds, 0.416, 0.001);
}

// A series is thinned as it grows: a short one stays whole, a long one keeps
// a bounded number of points in time order with both of its extremes.
TEST(PlotSeries, ShortStaysWholeLongKeepsItsExtremesInOrder) {
    PlotSeries few;
    for (unsigned i = 0; i < 500; ++i) few.add({i * 0.016, double(i % 7)});
    const std::vector<Point> fewPoints = few.points();
    ASSERT_EQ(fewPoints.size(), 500u);
    EXPECT_DOUBLE_EQ(fewPoints[123].value, double(123 % 7));

    PlotSeries many;  // an hour at 62 answers a second
    for (unsigned i = 0; i < 223'200; ++i)
        many.add({i / 62.0, i == 100'001 ? -5.0 : i == 200'003 ? 900.0 : 20.0 + i % 3});
    const std::vector<Point> points = many.points();
    EXPECT_LE(points.size(), 2 * PlotSeries::columns);
    EXPECT_GT(points.size(), PlotSeries::columns / 2) << "thinned to the columns, not below";
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.at < b.at; }));
    const auto [lowest, highest] =
        std::minmax_element(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.value < b.value; });
    EXPECT_DOUBLE_EQ(lowest->value, -5.0);
    EXPECT_NEAR(lowest->at, 100'001 / 62.0, 1e-9);
    EXPECT_DOUBLE_EQ(highest->value, 900.0);
    const double column = 3600.0 / double(PlotSeries::columns / 2);
    EXPECT_NEAR(points.back().at, 223'199 / 62.0, column) << "the run is drawn to its last column";
}

// A long run's plots: a few thousand points a series, no spike lost.
TEST(Plots, LongSeriesKeepEveryColumnsExtremes) {
    RunStats stats;
    GraphicsCard card;
    for (unsigned i = 0; i < 200'000; ++i) card.series.add({i * 0.016, i == 123'457 ? 999.0 : 25.0});
    stats.graphics.push_back(card);
    const std::string script = plotScript(stats);
    EXPECT_LT(std::count(script.begin(), script.end(), '\n'), 10'000);
    EXPECT_NE(script.find(" 999.000\n"), std::string::npos);
    EXPECT_NE(script.find("set multiplot layout 2,1"), std::string::npos) << "graphics and music on panels of their own";
}

}  // namespace
}  // namespace vemra::stats
