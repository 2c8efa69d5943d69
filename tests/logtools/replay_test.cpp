// The replay's picture, sound and video timing, from small hand-made logs.

#include "replay/replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/graphics_applet.hpp"
#include "protocol/show.hpp"
#include "testsupport/log_lines.hpp"

namespace vemra::replay {
namespace {

using namespace vemra::test;

// One call of the picture sink. The sink is handed references, so both parts are kept here by
// value and can be examined after the replay has ended.
struct Shown {
    Picture picture;
    FrameSpan span;
};

// Runs a whole log through a PictureReplay and returns what it handed to its sink, in order. A
// window frame is handed over when the next one begins, so the log's last frame comes from
// finish(). With `out`, the replay itself is passed on for its counters.
std::vector<Shown> replayPictures(const std::string& log, PictureReplay* out = nullptr) {
    std::vector<Shown> shown;
    PictureReplay replay{[&](const Picture& picture, const FrameSpan& span) -> Status {
        shown.push_back({picture, span});
        return {};
    }};
    logtools::LineCounts counts;
    // A false result from add() would mean the sink failed. This sink cannot fail, so every record
    // must be accepted.
    logtools::walkText(log, counts,
                       [&](const logtools::Record& record, std::size_t) { EXPECT_TRUE(replay.add(record)); });
    EXPECT_TRUE(replay.finish());
    // The sink moved along with the replay still refers to the local `shown`, so a caller may read
    // the counters of `*out` but must not feed it more records or finish it again.
    if (out != nullptr) *out = std::move(replay);
    return shown;
}

// Every pixel of the picture against the cells: `top` and `bottom`, rows of
// 36, and black below them.
::testing::AssertionResult shows(const Picture& picture, const std::array<std::uint8_t, graphicsCellCount>& top,
                                 const std::array<std::uint8_t, graphicsCellCount>& bottom) {
    // Checked first, because the loops below index the picture without any further bounds check.
    if (picture.size() != pictureBytes) return ::testing::AssertionFailure() << "size " << picture.size();
    for (int y = 0; y < pictureHeight; ++y) {
        for (int x = 0; x < pictureWidth; ++x) {
            CellRgb expected{};
            // Two halves of 7 rows of cells, each cell 10 x 10 pixels, fill rows 0 to 139. For the
            // 30 rows below, `expected` keeps its initial black.
            if (y < 140) {
                const auto& half = y < 70 ? top : bottom;
                // Pixel (125, 85) lies in the bottom half: row (85 % 70) / 10 = 1, column 125 / 10
                // = 12, so cell 1 * 36 + 12 = 48.
                expected = cellRgb(half[std::size_t((y % 70) / 10 * 36 + x / 10)]);
            }
            const std::uint8_t* shown = &picture[std::size_t(y * pictureWidth + x) * 3];
            if (shown[0] != expected.r || shown[1] != expected.g || shown[2] != expected.b)
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << int(shown[0]) << ","
                                                     << int(shown[1]) << "," << int(shown[2]);
        }
    }
    return ::testing::AssertionSuccess();
}

// An answer reaches the picture only through the hand-over that names its half-frame, so the order
// in which the two cards answer must not matter. The last frame also shows that a hand-over
// without its answer, and an answer without a good status, leave the cells as they were.
TEST(PictureReplay, PaintsEachWindowFrameFromTheAnswersItTook) {
    // The cells that `shows` looks up run from 0 to 251, so each index fits a byte without
    // wrapping, and a cell painted in the wrong place does not go unnoticed as it would in a
    // uniform half.
    std::array<std::uint8_t, graphicsCellCount> numbered;  // a different byte in every cell
    for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i] = static_cast<std::uint8_t>(i);
    const auto bottom0 = filled(0xFF), top1 = filled(0xE0), bottom1 = filled(0x1C), black = filled(0x00);

    // Two cards. In frame 1 card 1's answer comes first; in frame 2 the line
    // with card 0's answer was lost, and card 1's answer was refused.
    const std::string log =
        display(1000, "0:0") + gfxServed(1001, 0, "0:0") + gfxExchange(1001, 0, 0, numbered) +
        gfxServed(1002, 1, "0:1") + gfxExchange(1002, 0, 1, bottom0) + handOver(1003, 0, "0:0 -> 1:0") +
        handOver(1004, 1, "0:1 -> 1:1") +
        display(1016, "1:0") + gfxExchange(1017, 1, 1, bottom1) + gfxExchange(1018, 1, 0, top1) +
        handOver(1018, 0, "1:0 -> 2:0") + handOver(1019, 1, "1:1 -> 2:1") +
        display(1032, "2:0") + gfxExchange(1033, 2, 1, black, "6F00") + handOver(1035, 0, "2:0 -> 3:0");

    // Only a place for the replay that replayPictures moves in; its null sink is never called.
    PictureReplay replay{nullptr};
    const std::vector<Shown> shown = replayPictures(log, &replay);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shows(shown[0].picture, numbered, bottom0));
    EXPECT_TRUE(shows(shown[1].picture, top1, bottom1));
    // The refused answer carries black cells, so painting it by mistake would turn the bottom half
    // black instead of leaving `bottom1`.
    EXPECT_TRUE(shows(shown[2].picture, top1, bottom1)) << "nothing to paint: the window kept its cells";
    EXPECT_EQ(replay.frames(), 3u);
    // The one missing half-frame is 2:0, handed over at 1035 with no answer in the log. The
    // refused 2:1 has no hand-over and is not counted.
    EXPECT_EQ(replay.missingHalfFrames(), 1u);
    EXPECT_EQ(replay.unreadable(), 0u);

    const std::uint64_t starts[] = {1000, 1016, 1032};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].span.index, i);
        EXPECT_EQ(shown[i].span.startTs, starts[i]);
        // A frame ends where the next begins, so the spans are 1000 to 1016 and 1016 to 1032. The
        // log does not say when the last one ended, so its end stays empty.
        const auto end = i + 1 < shown.size() ? std::optional<std::uint64_t>{starts[i + 1]} : std::nullopt;
        EXPECT_EQ(shown[i].span.endTs, end);
    }
}

// The second frame is the one checked: it too must be black when no hand-over came in between.
TEST(PictureReplay, BeforeAnyHalfFrameTheWindowIsBlack) {
    const std::vector<Shown> shown = replayPictures(display(1000, "0:0") + display(1016, "0:0"));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shows(shown[1].picture, filled(0), filled(0)));
}

TEST(PictureReplay, ASinkFailureStopsTheReplay) {
    // The sink fails at its first call. With a single window frame in the log that call happens
    // inside finish(), which must return the sink's own error unchanged.
    PictureReplay replay{[](const Picture&, const FrameSpan&) -> Status { return Error::BrokenPipe; }};
    logtools::Record record;
    const std::string first = display(1000, "0:0");
    // parseLine takes a single line without its newline. The record holds views into this text, so
    // it needs a named string that outlives the record.
    const std::string text = first.substr(0, first.size() - 1);
    ASSERT_EQ(logtools::parseLine(text, record), logtools::LineKind::record);
    EXPECT_TRUE(replay.add(record));  // nothing to hand over yet
    const Status handed = replay.finish();
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), Error::BrokenPipe);
}

// What counts is whether a block was stored before the read in the log's order. The read at 0
// finds blocks 0 and 1, the read at 512 finds neither 2 nor 3, and the read at 1024 finds block 4
// but not 5.
TEST(SoundReplay, ReadsFindWhatWasStoredBeforeThemAndZerosBeyond) {
    // Blocks 2 and 3 are stored after the read of their bytes, block 5 never.
    const std::string log = musicBlock(1000, 0) + musicBlock(1001, 1) + audioRead(1040, 0) + audioRead(1086, 512) +
                            musicBlock(1090, 2) + musicBlock(1091, 3) + musicBlock(1092, 4) + audioRead(1132, 1024);
    SoundReplay replay;
    logtools::LineCounts counts;
    logtools::walkText(log, counts, [&](const logtools::Record& record, std::size_t) { replay.add(record); });

    std::vector<std::uint8_t> expected;
    for (const std::uint16_t k : {0, 1}) {
        const auto block = ramp(static_cast<std::uint8_t>(k));
        expected.insert(expected.end(), block.begin(), block.end());
    }
    expected.insert(expected.end(), 512, 0);
    const auto block4 = ramp(4);
    expected.insert(expected.end(), block4.begin(), block4.end());
    expected.insert(expected.end(), 256, 0);
    EXPECT_EQ(replay.sound(), expected);
    EXPECT_EQ(replay.reads(), 3u);
    EXPECT_EQ(replay.firstReadTs(), 1040u);
    // 512 bytes of blocks 2 and 3 plus 256 bytes of block 5. None of them had been reported as
    // stored when they were read, so they are overtaken and no block counts as missing.
    EXPECT_EQ(replay.overtakenBytes(), 768u);
    EXPECT_EQ(replay.missingBlocks(), 0u);
}

TEST(SoundReplay, AStoredBlockWhoseAnswerWasLostReadsAsZeros) {
    // The writer's record says the block at byte 256 was stored, but no exchange in the log holds
    // its bytes. The replay can then only give zeros, and must count this apart from a read that
    // came too early.
    const std::string log = musicBlock(1000, 0) + msxWriter(1001, 256) + audioRead(1040, 0);
    SoundReplay replay;
    logtools::LineCounts counts;
    logtools::walkText(log, counts, [&](const logtools::Record& record, std::size_t) { replay.add(record); });
    ASSERT_EQ(replay.sound().size(), 512u);
    // The last byte of block 0's ramp, directly before the zeros, so the boundary is pinned to
    // byte 256.
    EXPECT_EQ(replay.sound()[255], 255);
    EXPECT_EQ(std::count(replay.sound().begin() + 256, replay.sound().end(), 0), 256);
    EXPECT_EQ(replay.missingBlocks(), 1u);
    EXPECT_EQ(replay.overtakenBytes(), 0u) << "the writer said it was stored";
}

// The reads a gap in the log hid are silence, as long as they were, so that
// the sound after the gap stays in step; without the writer's record the
// same lines are two reads in a row.
TEST(SoundReplay, TheReadsAGapHidAreSilence) {
    const std::string before = musicBlock(1000, 0) + musicBlock(1001, 1) + audioRead(1040, 0, 256);
    // The read resumes 11,025 bytes, one second of sound, after the first one ended, although the
    // time stamps are two seconds apart. The length of the silence follows from the read
    // positions, not from the clock.
    const std::string after = audioRead(3040, 256 + 11'025, 256);
    for (const bool said : {true, false}) {
        SCOPED_TRACE(said ? "said" : "unsaid");
        const std::string log = before + (said ? linesLost(3000, 90, 1041, 2999) : "") + after;
        SoundReplay replay;
        logtools::LineCounts counts;
        logtools::walkText(log, counts, [&](const logtools::Record& record, std::size_t) { replay.add(record); });
        const std::size_t hidden = said ? 11'025 : 0;
        ASSERT_EQ(replay.sound().size(), 512 + hidden);
        // Hidden reads become 0x80, the middle level of unsigned 8-bit sound, unlike the zeros of
        // blocks that were not stored. In the unsaid case the range is empty and the count is 0.
        EXPECT_EQ(std::count(replay.sound().begin() + 256, replay.sound().begin() + 256 + long(hidden), 0x80),
                  long(hidden));
        EXPECT_EQ(replay.gapBytes(), hidden);
        EXPECT_EQ(replay.linesLost(), said ? 90u : 0u);
    }
}

TEST(VideoClock, KeepsEveryFrameOnTheGridOfTheRecords) {
    // 62 a second from the first; a stall of a second, then two frames 1 ms apart.
    const std::uint64_t starts[] = {1000, 1016, 1032, 2032, 2033};
    // Measured from 1000 ms, the frames end at 0.99, 1.98, 63.98 and 64.05 ticks. The third
    // therefore takes ticks 2 to 63, which is 62 of them. The fourth lasts only 1 ms but still
    // gets a tick, and so does the last, whose end is unknown.
    const std::uint64_t covered[] = {1, 1, 62, 1, 1};
    VideoClock clock;
    for (std::size_t i = 0; i < std::size(starts); ++i) {
        const FrameSpan span{i, starts[i], i + 1 < std::size(starts) ? std::optional<std::uint64_t>{starts[i + 1]}
                                                                      : std::nullopt};
        EXPECT_EQ(clock.ticksOf(span), covered[i]) << "frame " << i;
    }
    EXPECT_EQ(clock.ticks(), 66u);
}

// Offsets and lengths come from the log's text, so one line could otherwise make the replay
// produce a whole song of output. The oversized read is set aside as suspect, adds no sound and is
// not among the reads; the ordinary read after it still works.
TEST(SoundReplay, WhatNoPlayerWritesCostsNoMoreThanItsLine) {
    // A block stored at the song's very end, and a read claiming the whole song.
    const std::string log = musicBlock(1000, 0) + msxWriter(1001, songBufferSize - musicBlockSize) +
                            audioRead(1010, 0, songBufferSize) + audioRead(1020, 0, 512);
    SoundReplay replay;
    logtools::LineCounts counts;
    logtools::walkText(log, counts, [&](const logtools::Record& record, std::size_t) { replay.add(record); });
    EXPECT_EQ(replay.suspectReads(), 1u);
    EXPECT_EQ(replay.reads(), 1u);
    EXPECT_EQ(replay.sound().size(), 512u);
}

TEST(VideoClock, AFrameHeldForAnHourIsATwoSecondGap) {
    // In milliseconds. At 62 ticks a second, the held frame would otherwise cover 223,200 ticks.
    const std::uint64_t hour = 3'600'000;
    const std::uint64_t starts[] = {1000, 1016, 1016 + hour, 1032 + hour};
    VideoClock clock;
    for (std::size_t i = 0; i < std::size(starts); ++i) {
        const FrameSpan span{i, starts[i], i + 1 < std::size(starts) ? std::optional<std::uint64_t>{starts[i + 1]}
                                                                      : std::nullopt};
        clock.ticksOf(span);
    }
    EXPECT_EQ(clock.gaps(), 1u);
    // Two seconds are 124 ticks, and the other three frames add about one each, so the upper bound
    // is 128.
    EXPECT_LE(clock.ticks(), 2u + 2 * showFramesPerSecond + 2);
    EXPECT_GE(clock.ticks(), 2u * showFramesPerSecond);
}

// The second argument is how many milliseconds after the video's start the first read came; it may
// be negative. The track is cut or filled with silence to the video's length.
TEST(SoundTrack, StartsWhereTheFirstReadWasAndFillsTheVideo) {
    std::vector<std::uint8_t> sound(20);
    // The values 1 to 20 never equal 0x80, so counting 0x80 below counts silence and nothing else.
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<std::uint8_t>(i + 1);
    // One video frame: 11,025 / 62 = 177 samples; 1 ms is 11 samples.
    const std::vector<std::uint8_t> later = soundTrack(sound, 1, 1, 62);
    ASSERT_EQ(later.size(), 177u);
    EXPECT_EQ(std::count(later.begin(), later.begin() + 11, 0x80), 11);
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), later.begin() + 11));
    // 11 samples of silence and 20 of sound end at index 31; the remaining 146 are silence.
    EXPECT_EQ(std::count(later.begin() + 31, later.end(), 0x80), 177 - 31);

    const std::vector<std::uint8_t> earlier = soundTrack(sound, -1, 1, 62);
    // Sound from before the video is dropped: 11 of the 20 samples go, the other 9 fill indices 0
    // to 8, and silence starts at 9.
    EXPECT_TRUE(std::equal(sound.begin() + 11, sound.end(), earlier.begin()));
    EXPECT_EQ(earlier[9], 0x80);
}

TEST(VideoFrame, ThePictureEnlargedByTheLargestWholeFactorAndCentredOnEvenPixels) {
    struct Case {
        unsigned width, height;
        std::optional<VideoFrame> frame;
    };
    // The factor is the smaller of the two whole quotients. For 1280 x 720 these are 1280 / 360 =
    // 3 and 720 / 170 = 4, so the picture is 1080 x 510; centring gives (100, 105), and the odd
    // row moves up to 104. A size that cannot hold the picture once, or has an odd side, gives no
    // frame.
    const Case cases[] = {
        {1920, 1080, VideoFrame{1920, 1080, 5, 60, 114}},  // 1800 x 850 at (60, 115), up a row to an even one
        {1280, 720, VideoFrame{1280, 720, 3, 100, 104}},   // the width limits
        {3840, 2160, VideoFrame{3840, 2160, 10, 120, 230}},
        {360, 170, VideoFrame{360, 170, 1, 0, 0}},
        {358, 170, std::nullopt},   // too narrow
        {1920, 168, std::nullopt},  // too low
        {1921, 1080, std::nullopt}, // odd: 4:2:0 colours need even sides
        {1920, 1081, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::optional<VideoFrame> frame = fitPicture(c.width, c.height);
        ASSERT_EQ(frame.has_value(), c.frame.has_value());
        if (!frame) continue;
        EXPECT_EQ(frame->factor, c.frame->factor);
        EXPECT_EQ(frame->x, c.frame->x);
        EXPECT_EQ(frame->y, c.frame->y);
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
    }
}

// The window's frames 62 a second, as the player records them (whole
// milliseconds), from 1000 ms on.
std::vector<FrameSpan> windowFrames(double seconds) {
    std::vector<FrameSpan> spans;
    const auto ts = [](std::uint64_t i) {
        // Each time is worked out from the index and then cut to whole milliseconds, so the steps
        // are 16 or 17 ms and the rounding does not add up: frame 1 is at 1016, frame 8 at 1129,
        // and frame 124 at exactly 3000.
        return 1000 + static_cast<std::uint64_t>(double(i) * 1000.0 / showFramesPerSecond);
    };
    const auto count = static_cast<std::uint64_t>(seconds * showFramesPerSecond);
    for (std::uint64_t i = 0; i < count; ++i)
        spans.push_back({i, ts(i), i + 1 < count ? std::optional<std::uint64_t>{ts(i + 1)} : std::nullopt});
    return spans;
}

TEST(VideoClock, AnyRateKeepsInStepWithTheRecordedTime) {
    const std::vector<FrameSpan> spans = windowFrames(60);
    // Rates on both sides of the window's own. At the window's rate both conditions below apply,
    // so every frame covers exactly one tick.
    for (const unsigned rate : {24u, 50u, 60u, showFramesPerSecond, 120u}) {
        SCOPED_TRACE(rate);
        VideoClock clock{rate};
        std::uint64_t shown = 0;
        for (const FrameSpan& span : spans) {
            const std::uint64_t covered = clock.ticksOf(span);
            // Below the window's rate a frame is shown once or left out;
            // at or above it, every frame is shown.
            if (rate <= showFramesPerSecond) {
                EXPECT_LE(covered, 1u) << "frame " << span.index;
            }
            if (rate >= showFramesPerSecond) {
                EXPECT_GE(covered, 1u) << "frame " << span.index;
            }
            shown += covered > 0;
            // In step all along: the ticks so far are the time so far.
            if (span.endTs) {
                // At 50 a second, frame 124 ends at 3016, so 2016 * 50 / 1000 = 100.8 ticks are
                // due. Staying within one tick at every frame shows that rounding errors do not
                // build up over the minute.
                const double due = double(*span.endTs - spans.front().startTs) * rate / 1000;
                ASSERT_NEAR(double(clock.ticks()), due, 1.0) << "frame " << span.index;
            }
        }
        // Below the window's rate each tick shows a different frame, so the ticks limit the number
        // shown; above it, every frame is shown and some are repeated.
        EXPECT_EQ(shown, std::min<std::uint64_t>(spans.size(), clock.ticks()));
        EXPECT_EQ(clock.startTs(), spans.front().startTs);
    }
}

TEST(VideoClock, ARangeTakesOnlyWhatTheWindowShowedWithinIt) {
    const std::vector<FrameSpan> spans = windowFrames(10);
    struct Case {
        TimeRange range;
        std::uint64_t firstShown, lastShown;  // window frames
    };
    // A frame belongs to the range if any part of its time does, and the range's end is exclusive:
    // frame 62 begins at exactly 2000, so the second case stops at frame 61.
    const Case cases[] = {
        // From inside frame 124 (begun at 3000) to inside frame 310 (begun at 6000).
        {{3005, 6010}, 124, 310},
        {{1000, 2000}, 0, 61},
        // Past the last frame's start: only the last frame, one tick.
        {{spans.back().startTs, 20'000}, spans.size() - 1, spans.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.fromTs) + " to " + std::to_string(c.range.toTs));
        VideoClock clock{50, c.range};
        std::optional<std::uint64_t> first, last;
        for (const FrameSpan& span : spans) {
            const bool shown = c.range.shows(span);
            const std::uint64_t covered = clock.ticksOf(span);
            // Only this direction is checked frame by frame: at 50 a second, a frame within the
            // range may also cover no tick.
            if (!shown) {
                EXPECT_EQ(covered, 0u) << "frame " << span.index;
            }
            if (shown && !first) first = span.index;
            if (shown) last = span.index;
        }
        EXPECT_EQ(first, c.firstShown);
        EXPECT_EQ(last, c.lastShown);
        // The clock starts at the range's start when that falls inside a frame: in the first case
        // at 3005, not at 3000 where frame 124 began.
        EXPECT_EQ(clock.startTs(), std::max(c.range.fromTs, spans[c.firstShown].startTs));
        const std::uint64_t end = std::min(c.range.toTs, spans.back().startTs);
        const double due = double(end - *clock.startTs()) * 50 / 1000;
        // The first case is due 3005 * 50 / 1000 = 150.25 ticks. In the last case start and end
        // coincide, so nothing is due, yet the final frame still gets its one tick.
        EXPECT_NEAR(double(clock.ticks()), std::max(due, 1.0), 1.0);
    }
}

// The reads are at 1010, 1110, 1210 and 1310; the start of the range is included and its end is
// not, so the middle two remain. Both blocks were stored before the range began and must still be
// known to the reads inside it.
TEST(SoundReplay, ARangeReplaysOnlyTheReadsWithinIt) {
    std::string log = musicBlock(1000, 0) + musicBlock(1001, 1);
    for (std::uint64_t i = 0; i < 4; ++i) log += audioRead(1010 + 100 * i, 128 * i, 128);
    SoundReplay replay{TimeRange{1110, 1310}};
    logtools::LineCounts counts;
    logtools::walkText(log, counts, [&](const logtools::Record& record, std::size_t) { replay.add(record); });
    EXPECT_EQ(replay.reads(), 2u);
    EXPECT_EQ(replay.firstReadTs(), 1110u);
    const auto first = ramp(0), second = ramp(1);
    // The two reads cover bytes 128 to 383: the second half of block 0 and the first half of block
    // 1.
    std::vector<std::uint8_t> expected(first.begin() + 128, first.end());
    expected.insert(expected.end(), second.begin(), second.begin() + 128);
    EXPECT_EQ(replay.sound(), expected);
}

TEST(SoundTrack, LastsAsLongAsTheVideoAtItsRate) {
    const std::vector<std::uint8_t> sound(100, 0x10);
    for (const unsigned rate : {50u, 60u, showFramesPerSecond}) {
        // Three seconds at each rate. The length must come from the total and not from whole
        // samples per frame: at 50 a second a frame is 220.5 samples, and 150 frames of 220 would
        // end 75 samples short of 33,075.
        const std::vector<std::uint8_t> track = soundTrack(sound, 0, 3 * rate, rate);
        EXPECT_EQ(track.size(), 3u * songSampleRate) << rate;
        EXPECT_TRUE(std::equal(sound.begin(), sound.end(), track.begin()));
    }
}

}  // namespace
}  // namespace vemra::replay
