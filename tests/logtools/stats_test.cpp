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

// A show of graphics card 0 and the music card, as its records would be
// between `fromTs` and `toTs`: a frame every 16 ms from 1000 on, its card
// answering 4 ms after each hand-over; a song block every 20 ms (12,800
// bytes a second), and from 2000 on a read of 512 bytes every 46 ms.
std::string showBetween(std::uint64_t fromTs, std::uint64_t toTs) {
    std::string log;
    for (std::uint64_t ts = fromTs; ts < toTs; ++ts) {
        if ((ts - 1000) % 16 == 0) {
            const std::string now = std::to_string((ts - 1000) / 16) + ":0";
            const std::string next = std::to_string((ts - 1000) / 16 + 1) + ":0";
            log += display(ts, now) + handOver(ts, 0, now + " -> " + next);
        }
        if ((ts - 1000) % 16 == 4) log += gfxServed(ts, 0, std::to_string((ts - 1000) / 16 + 1) + ":0");
        if ((ts - 1000) % 20 == 0) log += musicBlock(ts, std::uint16_t((ts - 1000) / 20));
        if (ts >= 2000 && (ts - 2000) % 46 == 0) log += audioRead(ts, 512 * ((ts - 2000) / 46));
    }
    return log;
}

// A full disk took 10 s of lines; the cards and the song went on. The gap
// ends just before a read and after the block before it, so that the read
// finds the song's store as the log last said it.
TEST(Stats, AGapInTheLogIsAGapNotAFreezeASlowCardOrAnOvertake) {
    const std::string before = connected(900, "G0") + connected(901, "M") + showBetween(1000, 11'000);
    const std::string lost = showBetween(11'000, 21'041);
    const std::string after = showBetween(21'041, 31'000);
    const auto lostLines = std::uint64_t(std::count(lost.begin(), lost.end(), '\n'));

    // Without the writer's record, the same lines read as the faults that never were.
    const RunStats unsaid = statsOf(before + after);
    ASSERT_TRUE(unsaid.longestFreeze && unsaid.music && unsaid.music->lowestLead);
    EXPECT_GT(unsaid.longestFreeze->seconds, 10);
    EXPECT_LT(*unsaid.music->lowestLead, 0);

    const RunStats stats = statsOf(before + linesLost(21'041, lostLines, 11'000, 21'040) + after);
    ASSERT_TRUE(stats.fpsMean && stats.picturesPerSecond);
    EXPECT_NEAR(*stats.fpsMean, 62.5, 0.01);
    EXPECT_NEAR(*stats.picturesPerSecond, 62.5, 0.01);
    ASSERT_TRUE(stats.fpsLow);
    EXPECT_DOUBLE_EQ(*stats.fpsLow, 62.5);
    ASSERT_TRUE(stats.longestFreeze);
    EXPECT_LT(stats.longestFreeze->seconds, 0.1);
    EXPECT_TRUE(stats.freezes.empty());
    EXPECT_TRUE(stats.gaps.empty());
    // Whole seconds only: the two that the gap falls in have no count, none reads as a drop.
    EXPECT_EQ(std::count_if(stats.frameRate.begin(), stats.frameRate.end(),
                            [](const Point& second) { return std::isnan(second.value); }),
              2);
    for (const Point& second : stats.frameRate) {
        if (!std::isnan(second.value)) {
            EXPECT_GE(second.value, 62) << second.at;
        }
    }
    ASSERT_EQ(stats.graphics.size(), 1u);
    EXPECT_EQ(stats.graphics[0].roundTrip.max, 4u);

    ASSERT_TRUE(stats.music && stats.music->deliveryBytesPerSecond && stats.music->lowestLead);
    EXPECT_NEAR(*stats.music->deliveryBytesPerSecond, 12'800, 0.01);
    EXPECT_GT(*stats.music->lowestLead, 0);
    EXPECT_EQ(stats.music->overtakes, 0u);
    EXPECT_EQ(stats.music->roundTrip.max, 20u);
    EXPECT_EQ(stats.silentSeconds, 0);

    ASSERT_EQ(stats.lostLines.size(), 1u);
    EXPECT_EQ(stats.lostLines[0].lines, lostLines);
    const std::vector<std::string> problems = stats.problems();
    ASSERT_EQ(problems.size(), 1u) << summary(stats, 1);
    EXPECT_EQ(problems[0], "10.100 s: a gap in the log until 20.140 s: " + std::to_string(lostLines) +
                               " lines lost (the log file did not take them)");
    const std::string text = summary(stats, 1);
    EXPECT_TRUE(text.starts_with("run 1 of 1 had 1 problems\n")) << text;
    EXPECT_NE(text.find("; " + std::to_string(lostLines) + " lost in 1 gaps of the log\n"), std::string::npos) << text;

    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(jsonReport(stats, {stats.run}));
    EXPECT_EQ(json["clean"], false);
    EXPECT_EQ(json["log_gaps"][0]["lines"], lostLines);
    EXPECT_DOUBLE_EQ(json["log_gaps"][0]["from_s"].get<double>(), 10.1);
    EXPECT_NEAR(json["music_card"]["delivery_ratio"].get<double>(), 12'800.0 / songSampleRate, 1e-9);
}

// A freeze that a gap cuts is measured up to the gap's start and from its
// end; a round trip owed before a gap is not timed after it.
TEST(Stats, NothingIsMeasuredAcrossAGap) {
    std::string log = connected(900, "G0") + connected(901, "M") + display(1000, "0:0") +
                      handOver(1000, 0, "0:0 -> 0:1") + musicBlock(1000, 0);
    // The picture stands still from 1.0 s to the gap at 3.0 s, and from its end at 13.0 s to 14.0 s.
    for (std::uint64_t ts = 1016; ts < 3000; ts += 16) log += display(ts, "1:0");
    log += linesLost(13'000, 500, 3000, 13'000) + gfxServed(13'000, 0, "0:1") + musicBlock(13'000, 1);
    for (std::uint64_t ts = 13'000; ts < 14'000; ts += 16) log += display(ts, "1:0");
    log += display(14'000, "1:0") + handOver(14'000, 0, "0:1 -> 1:0");

    const RunStats stats = statsOf(log);
    ASSERT_EQ(stats.freezes.size(), 2u);
    EXPECT_DOUBLE_EQ(stats.freezes[0].at, 0.1);
    EXPECT_DOUBLE_EQ(stats.freezes[0].seconds, 2.0);
    EXPECT_DOUBLE_EQ(stats.freezes[1].at, 12.1);
    EXPECT_DOUBLE_EQ(stats.freezes[1].seconds, 1.0);
    ASSERT_EQ(stats.graphics.size(), 1u);
    EXPECT_EQ(stats.graphics[0].exchanges, 1u);
    EXPECT_EQ(stats.graphics[0].roundTrip.count, 0u);
    ASSERT_TRUE(stats.music);
    EXPECT_EQ(stats.music->roundTrip.count, 0u);
}

// The file at the log's path took the place of the one the player wrote:
// this one begins mid-show, and says so.
TEST(Stats, ALogThatTookAnothersPlaceBeginsMidShow) {
    const std::string log = logReplaced(5000, "/var/log/vemra.log") + display(5001, "300:0") +
                            handOver(5002, 0, "300:0 -> 301:0") + display(5017, "301:0");
    const RunStats stats = statsOf(log);
    EXPECT_EQ(stats.frames, 2u);
    const std::vector<std::string> problems = stats.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "0.000 s: the player found its log file deleted or replaced and began this one: what it "
                           "wrote before is not in this file");
    EXPECT_EQ(nlohmann::ordered_json::parse(jsonReport(stats, {stats.run}))["log_replaced_at_s"], 0.0);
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
