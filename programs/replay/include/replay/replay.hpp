#pragma once
// The log as a recording: the window's picture and the audio device's sound
// rebuilt from one run's records.
//
// Picture: a window frame begins with its display-position record; every
// hand-over record in it paints the half-frame it took, whose cells are the
// answer of the graphics exchange record that asked for that half-frame (its
// command names the frame and the half). The picture at the end of a window
// frame is what the window showed next; cells never painted are black, and
// so is the strip below the cells.
//
// Sound: each audio read record hands the device "frames" bytes of the song
// from "reader__index". A song block is there for a read when its writer
// record comes before the read's record in the log; otherwise the read found
// the zeros the song buffer starts with. The log's line order is the order in
// which the records were completed (lines are written one at a time), finer
// than their millisecond time stamps. The writer record is written just
// before the block is stored and the read record just after the bytes were
// copied, so a block whose writer record falls between the previous read's
// record and this one may have been stored while the read copied it: the rule
// then takes the block as there.
//
// A gap in the log (lines the log file did not take) hides what the window
// showed and the device played meanwhile: the picture before it is held (as
// any window frame, for as long as the gap lasts), and the reads it hid are
// silence, as many bytes as the first read after it is further on in the
// song (at most what plays in the time since the read before it, and a
// minute), so that the sound after it stays in step with the picture.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "logtools/log_reader.hpp"
#include "protocol/music_applet.hpp"
#include "protocol/picture.hpp"
#include "protocol/show.hpp"

namespace vemra::replay {

inline constexpr std::size_t pictureBytes = std::size_t(pictureWidth) * pictureHeight * 3;  // RGB24
using Picture = std::vector<std::uint8_t>;

// One window frame: its display-position record's time stamp, and the next
// one's (none for the run's last frame).
struct FrameSpan {
    std::uint64_t index = 0;  // from 0, in the order of the display-position records
    std::uint64_t startTs = 0;
    std::optional<std::uint64_t> endTs;
};

// A stretch of the run to replay, in the log's time stamps (milliseconds):
// from `fromTs` up to, not including, `toTs`.
struct TimeRange {
    std::uint64_t fromTs = 0;
    std::uint64_t toTs = std::numeric_limits<std::uint64_t>::max();

    bool holds(std::uint64_t ts) const noexcept { return ts >= fromTs && ts < toTs; }
    // Whether the window showed window frame `span` during the range; the
    // run's last frame, whose end the log does not hold, as a moment.
    bool shows(const FrameSpan& span) const noexcept {
        return span.endTs ? span.startTs < toTs && *span.endTs > fromTs : holds(span.startTs);
    }
};

// Where the picture goes in a video frame of `width` x `height` pixels: it is
// enlarged by the largest whole factor that fits, pixel for pixel, and
// centred on black, as the player shows it in fullscreen. The corner is
// rounded down to even pixels: the video's colour comes in 2 x 2 pixel
// blocks (4:2:0), so a cell edge on an odd row or column would blur.
struct VideoFrame {
    unsigned width = 0, height = 0;  // even, as 4:2:0 needs
    unsigned factor = 1;
    unsigned x = 0, y = 0;           // the picture's top left corner
};
// Nothing when the picture does not fit, or a side is odd.
std::optional<VideoFrame> fitPicture(unsigned width, unsigned height) noexcept;
// Exactly the picture, enlarged by `factor`.
VideoFrame scaledPicture(unsigned factor) noexcept;

class PictureReplay {
public:
    // Takes the picture at the end of every window frame, in order.
    using FrameSink = std::function<Status(const Picture&, const FrameSpan&)>;

    explicit PictureReplay(FrameSink sink);

    // The sink's failure stops the replay; it is passed on.
    Status add(const logtools::Record& record);
    // Hands over the last window frame.
    Status finish();

    std::uint64_t frames() const noexcept { return m_frames; }
    // Hand-overs whose half-frame no exchange record holds (lost lines).
    std::uint64_t missingHalfFrames() const noexcept { return m_missing; }
    // Records of the picture whose values do not read.
    std::uint64_t unreadable() const noexcept { return m_unreadable; }

private:
    struct Block {
        std::uint32_t halfFrame;
        std::array<std::uint8_t, graphicsCellCount> cells;
    };

    void takeExchange(const logtools::Record& record);
    void paint(std::uint16_t half, const std::array<std::uint8_t, graphicsCellCount>& cells);
    Status handOver(std::optional<std::uint64_t> endTs);

    FrameSink m_sink;
    Picture m_picture;
    std::vector<Block> m_blocks;  // answered, not yet taken
    std::optional<FrameSpan> m_open;
    std::uint64_t m_frames = 0;
    std::uint64_t m_missing = 0;
    std::uint64_t m_unreadable = 0;
};

class SoundReplay {
public:
    // Only the audio reads whose records fall within `range` are replayed.
    explicit SoundReplay(TimeRange range = {}) : m_range{range} {}

    void add(const logtools::Record& record);

    // Every byte the audio device was handed, read after read.
    const std::vector<std::uint8_t>& sound() const noexcept { return m_sound; }
    std::optional<std::uint64_t> firstReadTs() const noexcept { return m_firstReadTs; }
    std::uint64_t reads() const noexcept { return m_reads; }
    // Bytes read before the card had delivered them: zeros in the sound.
    std::uint64_t overtakenBytes() const noexcept { return m_overtaken; }
    // Stored blocks whose bytes the log does not hold (lost lines): zeros.
    std::uint64_t missingBlocks() const noexcept { return m_missingBlocks; }
    std::uint64_t unreadable() const noexcept { return m_unreadable; }
    // Audio reads longer than any device period: no player made them, so
    // they are not replayed.
    std::uint64_t suspectReads() const noexcept { return m_suspectReads; }
    // Gaps in the log, the lines they lost, and the silence put in their place.
    std::uint64_t logGaps() const noexcept { return m_logGaps; }
    std::uint64_t linesLost() const noexcept { return m_linesLost; }
    std::uint64_t gapBytes() const noexcept { return m_gapBytes; }

private:
    using SongBlock = std::array<std::uint8_t, musicBlockSize>;
    std::uint8_t songByte(std::uint64_t index) const noexcept;

    TimeRange m_range;
    // The song as stored, by block: the log's blocks, not the span their
    // indexes claim. Bytes below `m_delivered` in no block are zeros.
    std::unordered_map<std::uint64_t, SongBlock> m_song;
    std::uint64_t m_delivered = 0;            // up to the end of the furthest stored block
    std::array<std::uint8_t, 258> m_answer{};  // the last music exchange's answer
    bool m_answerPending = false;
    std::vector<std::uint8_t> m_sound;
    std::optional<std::uint64_t> m_firstReadTs;
    std::uint64_t m_reads = 0;
    std::uint64_t m_overtaken = 0;
    std::uint64_t m_missingBlocks = 0;
    std::uint64_t m_unreadable = 0;
    std::uint64_t m_suspectReads = 0;
    std::optional<std::uint64_t> m_readEnd;   // in the song, after the furthest read
    std::uint64_t m_lastReadTs = 0;
    bool m_afterGap = false;                  // a gap in the log since the last read
    std::uint64_t m_logGaps = 0;
    std::uint64_t m_linesLost = 0;
    std::uint64_t m_gapBytes = 0;
};

// The video's grid of `rate` frames a second (ticks), from the first window
// frame shown in the range on; only the part of a frame within the range
// counts. A window frame starts on the tick nearest its display-position
// record and lasts until the next frame's; the last one lasts one tick. So
// the video lasts as long as the window was shown, and a stall shows as a
// held picture; a frame held longer than any silence shown in full (a card
// stalled for good, the wall clock set forward) is a gap, shown for two
// seconds, and the grid goes on from there.
//
// At the window's own rate or above, a frame that falls on the previous
// frame's tick takes the tick after it, so that no frame is lost to the
// jitter of the time stamps. Below it, each tick shows the frame the window
// showed at that time and the frames between are left out: the video keeps
// in step with the sound over any length.
class VideoClock {
public:
    explicit VideoClock(unsigned rate = showFramesPerSecond, TimeRange range = {}) noexcept
        : m_rate{rate}, m_range{range} {}

    // The ticks window frame `span` covers; 0 for a frame outside the range,
    // or one the grid passes over.
    std::uint64_t ticksOf(const FrameSpan& span) noexcept;
    unsigned rate() const noexcept { return m_rate; }
    std::uint64_t ticks() const noexcept { return m_ticks; }
    // The time of the first tick: when the video begins.
    std::optional<std::uint64_t> startTs() const noexcept { return m_startTs; }
    // Frames held so long that they were shortened to a gap.
    std::uint64_t gaps() const noexcept { return m_gaps; }

private:
    unsigned m_rate;
    TimeRange m_range;
    std::optional<std::uint64_t> m_startTs;
    std::uint64_t m_firstTs = 0;  // of the grid: moved on past every gap
    std::uint64_t m_ticks = 0;    // covered so far
    std::uint64_t m_gaps = 0;
};

// `sound` as the sound track of a video of `ticks` frames at `rate` a
// second: the sound began `offsetMs` after the video (before it when
// negative), so it is shifted by that much, with silence (0x80) before it
// and after it.
std::vector<std::uint8_t> soundTrack(const std::vector<std::uint8_t>& sound, std::int64_t offsetMs,
                                     std::uint64_t ticks, unsigned rate);

}  // namespace vemra::replay
