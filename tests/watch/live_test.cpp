// The live figures and alarms of one run, on small hand-made logs and an
// explicit clock.

#include <gtest/gtest.h>

#include <string>

#include "protocol/show.hpp"
#include "testsupport/log_lines.hpp"
#include "watch/watch.hpp"

namespace vemra::watch {
namespace {

using namespace vemra::test;

// Feeds `log` to a new run and returns it.
LiveRun runOf(const std::string& log) {
    std::optional<LiveRun> run;
    logtools::LineCounts counts;
    logtools::walkText(log, counts, [&](const logtools::Record& record, std::size_t) {
        if (!run) run.emplace(record.ts);
        run->add(record);
    });
    return std::move(*run);
}

// One card painting every frame for `frames` frames from `ts`, 16 ms apart,
// answering each half-frame `tripMs` after it was given.
std::string painting(std::uint64_t ts, unsigned frames, std::uint64_t tripMs = 4) {
    std::string log = connected(ts - 10, "G0");
    for (unsigned f = 0; f < frames; ++f) {
        const std::uint64_t at = ts + 16 * f;
        const std::string now = std::to_string(f) + ":0", next = std::to_string(f + 1) + ":0";
        log += display(at, now) + handOver(at + 1, 0, now + " -> " + next) + gfxServed(at + 1 + tripMs, 0, next);
    }
    return log;
}

TEST(LiveRun, APaintingCardIsWellAndCounted) {
    LiveRun run = runOf(painting(10'000, 124));
    const std::uint64_t last = 10'000 + 16 * 123;
    const WatchStatus status = run.status(last + 10);
    EXPECT_TRUE(status.allWell()) << (status.alarms.empty() ? "" : status.alarms[0].text);
    EXPECT_NEAR(status.framesPerSecond, showFramesPerSecond, 2);
    EXPECT_NEAR(status.picturesPerSecond, showFramesPerSecond, 2);
    ASSERT_EQ(status.graphics.size(), 1u);
    EXPECT_EQ(status.graphics[0].state, CardStatus::State::running);
    EXPECT_EQ(status.graphics[0].lastRoundTripMs, 4u);
    EXPECT_EQ(status.graphics[0].p95RoundTripMs, 4u);
}

TEST(LiveRun, AFrozenPictureReadsZeroWhileFramesGoOn) {
    std::string log = painting(10'000, 10);
    for (unsigned f = 0; f < 70; ++f) log += display(10'200 + 16 * f, "10:0");
    LiveRun run = runOf(log);
    const WatchStatus status = run.status(10'200 + 16 * 69 + 5);
    EXPECT_EQ(status.picturesPerSecond, 0);
    EXPECT_GT(status.framesPerSecond, 50);
    ASSERT_TRUE(status.sinceNewPictureMs);
    EXPECT_GT(*status.sinceNewPictureMs, 1000u);
}

// Each fault raises its alarm once, and it stays until acknowledged.
TEST(LiveRun, EachFaultRaisesItsAlarm) {
    const std::string healthy = painting(10'000, 20);
    const std::uint64_t end = 10'000 + 16 * 19 + 5;
    struct Case {
        const char* what;
        std::string log;
        std::uint64_t now;
        const char* alarm;
    };
    const Case cases[] = {
        {"a card stops", healthy + line(end, records::gfxTransmitFailed, {"0", "Failed to transceive. Stopping..."}),
         end + 10, "graphics card 0 stopped: Failed to transceive. Stopping..."},
        {"a card does not answer", healthy + display(end + 11, "20:0") + handOver(end + 12, 0, "20:0 -> 21:0"),
         end + 12 + 300, "graphics card 0 has not answered for"},
        {"the song lead falls", connected(9'990, "M") + musicBlock(10'000, 0) + audioRead(10'010, 0, 200),
         10'020, "the song lead fell to"},
        {"a read overtakes the writer",
         connected(9'990, "M") + musicBlock(10'000, 0) + musicBlock(10'001, 1) + audioRead(10'010, 0, 256) +
             audioRead(10'020, 256, 512),
         10'030, "a read overtook the music card"},
        {"the music card stops",
         connected(9'990, "M") + musicBlock(10'000, 0) +
             line(10'010, records::msxResponseInvalid, {"msx", "Response is invalid. Stopping..."}),
         10'020, "the music card stopped"},
        {"the log goes silent", healthy, end + 1'500, "no record for 1 s"},
        {"the log loses lines", healthy + linesLost(end + 3'000, 180, end + 1, end + 2'990), end + 3'010,
         "the log lost 180 lines from 0.3 s to 3.3 s: the log file did not take them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LiveRun run = runOf(c.log);
        WatchStatus status = run.status(c.now);
        ASSERT_FALSE(status.alarms.empty());
        EXPECT_NE(status.alarms.back().text.find(c.alarm), std::string::npos) << status.alarms.back().text;
        EXPECT_FALSE(status.allWell());
        EXPECT_EQ(run.status(c.now + 100).alarms.size(), status.alarms.size()) << "raised once, and kept";
        run.acknowledge();
        EXPECT_TRUE(run.status(c.now + 200).alarms.empty());
    }
}

// Lines the log file did not take hide a card's answer and the song's
// blocks: the gap is an alarm of its own, not a card that hangs or a read
// that overtakes.
TEST(LiveRun, AGapInTheLogIsNoStallAndNoOvertake) {
    const std::uint64_t end = 10'000 + 16 * 19 + 5;
    const std::string log = connected(9'990, "M") + painting(10'000, 20) + musicBlock(10'000, 0) +
                            musicBlock(10'001, 1) + display(end + 11, "20:0") + handOver(end + 12, 0, "20:0 -> 21:0") +
                            linesLost(20'000, 900, end + 13, 19'999) + audioRead(20'000, 100'000) +
                            display(20'005, "700:0");
    LiveRun run = runOf(log);
    const WatchStatus status = run.status(20'010);
    ASSERT_EQ(status.alarms.size(), 1u) << status.alarms.back().text;
    EXPECT_TRUE(status.alarms[0].text.starts_with("the log lost 900 lines")) << status.alarms[0].text;
    ASSERT_EQ(status.graphics.size(), 1u);
    EXPECT_EQ(status.graphics[0].state, CardStatus::State::running);
    EXPECT_EQ(status.music.recentOvertakes, 0u);
}

// With VEMRA_RECONNECT=1 a stopped card is shown trying, and once it is
// back it is running again, with an alarm that says so.
TEST(LiveRun, ACardThatComesBackIsRunningAgain) {
    const std::string healthy = painting(10'000, 20);
    const std::uint64_t end = 10'000 + 16 * 19 + 5;
    std::string log = healthy + line(end, records::gfxTransmitFailed, {"0", "Failed to transceive. Stopping..."}) +
                      line(end, records::cardReconnecting,
                           {"0", std::string{records::cardReconnecting.message}, "R", "0"});
    LiveRun away = runOf(log);
    WatchStatus status = away.status(end + 10);
    ASSERT_EQ(status.graphics.size(), 1u);
    EXPECT_EQ(status.graphics[0].state, CardStatus::State::reconnecting);
    EXPECT_FALSE(status.allWell());

    log += line(end + 2400, records::cardBack, {"0", std::string{records::cardBack.message}, "2400"});
    LiveRun back = runOf(log);
    status = back.status(end + 2410);
    EXPECT_EQ(status.graphics[0].state, CardStatus::State::running);
    EXPECT_FALSE(status.graphics[0].stoppedAt);
    ASSERT_FALSE(status.alarms.empty());
    EXPECT_EQ(status.alarms.back().text, "graphics card 0 is back after 2.4 s; its part of the picture moves again");
    back.acknowledge();
    EXPECT_TRUE(back.status(end + 2420).allWell());
}

// Playback may begin before the first blocks are in; that is the song's
// start, and the same alarm twice says nothing new.
TEST(LiveRun, TheSongsStartIsNoAlarmAndAlarmsDoNotRepeat) {
    LiveRun start = runOf(connected(9'990, "M") + musicBlock(10'000, 0) + audioRead(10'010, 0, 512) +
                          audioRead(10'020, 0, 512));
    EXPECT_TRUE(start.status(10'030).alarms.empty());
    // A card still behind a second into the song is too slow.
    LiveRun slow = runOf(connected(9'990, "M") + musicBlock(10'000, 0) + audioRead(10'010, 0, 512) +
                         audioRead(11'020, 0, 512));
    EXPECT_FALSE(slow.status(11'030).alarms.empty());

    LiveRun behind = runOf(connected(9'990, "M") + musicBlock(10'000, 0) + musicBlock(10'001, 1) +
                           audioRead(10'010, 0, 256) + audioRead(10'020, 256, 512) + audioRead(10'030, 256, 512));
    const WatchStatus status = behind.status(10'040);
    std::size_t overtaken = 0;
    for (const Alarm& alarm : status.alarms) overtaken += alarm.text.find("overtook") != std::string::npos;
    EXPECT_EQ(overtaken, 1u);
}

}  // namespace
}  // namespace vemra::watch
