// Rebuilding a run's picture and sound from its records.

#include "replay/replay.hpp"

#include <algorithm>
#include <cmath>

#include "logtools/limits.hpp"
#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::replay {
namespace {

using logtools::Record;
namespace records = vemra::records;

// Stands for time with no known sound: what a gap in the log hides, and the parts of soundTrack
// that the collected sound does not reach. Song bytes read before they were delivered become 0
// instead.
constexpr std::uint8_t silence = 0x80;

// The half-frame a logged graphics block request asks for.
std::optional<HalfFrame> requestedHalfFrame(std::string_view commandHex) {
    std::array<std::uint8_t, 5> command{};
    // An empty result never equals a size, so text that does not decode is refused together with
    // text of any length but five bytes.
    if (logtools::decodeHex(commandHex, command) != command.size()) return std::nullopt;
    return parseGraphicsBlockRequest(command);
}

}  // namespace

// The smaller of the two whole quotients is the largest factor at which the picture fits both
// ways. A frame smaller than the picture gives factor 0 and is refused, as is one with an odd
// side.
std::optional<VideoFrame> fitPicture(unsigned width, unsigned height) noexcept {
    const unsigned factor = std::min(width / pictureWidth, height / pictureHeight);
    if (factor == 0 || width % 2 != 0 || height % 2 != 0) return std::nullopt;
    // Rounds a margin down to an even number, 7 to 6 for instance; the pixels left over fall to
    // the right and bottom margins.
    const auto evenBelow = [](unsigned n) { return n / 2 * 2; };
    return VideoFrame{width, height, factor, evenBelow((width - pictureWidth * factor) / 2),
                      evenBelow((height - pictureHeight * factor) / 2)};
}

VideoFrame scaledPicture(unsigned factor) noexcept {
    return VideoFrame{pictureWidth * factor, pictureHeight * factor, factor, 0, 0};
}

// All zero bytes are black in RGB, which is what a half shows until its first half-frame is
// painted.
PictureReplay::PictureReplay(FrameSink sink) : m_sink{std::move(sink)}, m_picture(pictureBytes, 0) {}

// A display position opens a frame, and the half-frames taken after it are painted into that
// frame. The sink gets it when the next position or finish closes it, because its end time is not
// known before. Records must therefore come in log order.
Status PictureReplay::add(const Record& record) {
    if (record.is(records::displayPosition)) {
        // An unreadable position is counted but still opens a frame, since its time stamp is all
        // the span needs.
        if (!logtools::parseHalfFrame(record.value("global"))) ++m_unreadable;
        // The previous frame has to go out before m_open is overwritten and before later
        // half-frames change the picture. If the sink fails, the new frame is not opened.
        if (Status handed = handOver(record.ts); !handed) return handed;
        m_open = FrameSpan{m_frames++, record.ts, std::nullopt};
    } else if (record.is(records::gfxExchange)) {
        takeExchange(record);
    } else if (record.is(records::halfFrameTaken)) {
        const auto handOver = logtools::parseHandOver(record.value("frame"));
        if (!handOver) {
            ++m_unreadable;
            return {};
        }
        const std::uint32_t wanted = halfFrameIndex(handOver->taken);
        const auto block = std::find_if(m_blocks.begin(), m_blocks.end(),
                                        [&](const Block& b) { return b.halfFrame == wanted; });
        if (block == m_blocks.end()) {
            ++m_missing;  // its cells keep what they showed
            return {};
        }
        paint(handOver->taken.half, block->cells);
        // Erased after painting, because paint reads the cells in place. A second record taking
        // the same half-frame then counts as missing unless a new answer came between.
        m_blocks.erase(block);
    }
    return {};
}

// The last frame goes out without an end time. With no frame open, or on a second call, nothing is
// handed over.
Status PictureReplay::finish() { return handOver(std::nullopt); }

void PictureReplay::takeExchange(const Record& record) {
    const auto halfFrame = requestedHalfFrame(record.value("capdu__scanline"));
    std::array<std::uint8_t, graphicsAnswerSize> answer{};
    const auto size = logtools::decodeHex(record.value("rapdu__scanline"), answer);
    if (!halfFrame || !size) {
        ++m_unreadable;
        return;
    }
    // An answer the worker refused never reaches the window.
    if (!isGraphicsBlock(ByteView{answer.data(), *size})) return;
    const std::uint32_t index = halfFrameIndex(*halfFrame);
    // After the 16-bit frame number wraps, a newer answer replaces an old one
    // that was never taken.
    std::erase_if(m_blocks, [&](const Block& b) { return b.halfFrame == index; });
    Block& block = m_blocks.emplace_back();
    block.halfFrame = index;
    // Only the leading cell bytes of the answer are kept; whatever follows them is dropped.
    std::copy_n(answer.begin(), graphicsCellCount, block.cells.begin());
}

// Overwrites one half of the picture and leaves the other as it was. Each cell becomes a square of
// cellSize by cellSize pixels at three bytes a pixel, and the pointer runs on from cell to cell
// along a pixel row.
void PictureReplay::paint(std::uint16_t half, const std::array<std::uint8_t, graphicsCellCount>& cells) {
    for (int row = 0; row < rowsPerHalf; ++row) {
        for (int y = 0; y < cellSize; ++y) {
            const int pixelRow = (rowsPerHalf * half + row) * cellSize + y;
            std::uint8_t* pixel = &m_picture[std::size_t(pixelRow) * pictureWidth * 3];
            for (int column = 0; column < cellsPerRow; ++column) {
                const CellRgb colour = cellRgb(cells[std::size_t(row * cellsPerRow + column)]);
                for (int x = 0; x < cellSize; ++x) {
                    *pixel++ = colour.r;
                    *pixel++ = colour.g;
                    *pixel++ = colour.b;
                }
            }
        }
    }
}

Status PictureReplay::handOver(std::optional<std::uint64_t> endTs) {
    if (!m_open) return {};
    FrameSpan span = *m_open;
    // Closed before the sink runs, so a frame is not offered twice even when the sink fails. The
    // picture is not cleared: the next frame starts from what this one showed.
    m_open.reset();
    span.endTs = endTs;
    return m_sink(m_picture, span);
}

// An exchange's answer waits in m_answer until a writer record says where in the song it goes, and
// a reader record then copies out what had been delivered by that moment. Feeding records out of
// order would change which bytes count as overtaken.
void SoundReplay::add(const Record& record) {
    if (record.is(records::msxExchange)) {
        const auto size = logtools::decodeHex(record.value("rapdu__msx"), m_answer);
        // An answer that decodes to another size is not unreadable, but it leaves nothing pending,
        // so its writer record counts a missing block.
        m_answerPending = size == musicAnswerSize;
        if (!size) ++m_unreadable;
    } else if (record.is(records::msxWriter)) {
        const auto index = logtools::parseNumber(record.value("writer__index"));
        // The player stores whole blocks from the song's start on.
        if (!index || *index > songBufferSize - musicBlockSize || *index % musicBlockSize != 0) {
            ++m_unreadable;
            return;
        }
        // Moves on even when the block's bytes are missing: the player had them, so a read there
        // is not overtaken, and songByte gives 0.
        m_delivered = std::max(m_delivered, *index + musicBlockSize);
        // The writer record follows its block's exchange record, from the one
        // music worker.
        if (m_answerPending)
            std::copy_n(m_answer.begin(), musicBlockSize, m_song[*index / musicBlockSize].begin());
        else
            ++m_missingBlocks;
        m_answerPending = false;
    } else if (record.is(records::audioReader)) {
        const auto index = logtools::parseNumber(record.value("reader__index"));
        const auto frames = logtools::parseNumber(record.value("frames"));
        // The index is checked first, so the subtraction cannot wrap, and no sum of two logged
        // numbers can overflow.
        if (!index || !frames || *index > songBufferSize || *frames > songBufferSize - *index) {
            ++m_unreadable;
            return;
        }
        if (*frames > logtools::longestAudioRead) {
            ++m_suspectReads;
            return;
        }
        // Only reads are held to the range. Blocks stored before it are already in m_song when its
        // first read comes.
        if (!m_range.holds(record.ts)) return;
        if (!m_firstReadTs) m_firstReadTs = record.ts;
        ++m_reads;
        if (m_afterGap && m_readEnd && *index > *m_readEnd && record.ts > m_lastReadTs) {
            // No more than the device could play since the last read, nor
            // than the longest silence the picture shows in full: a log's
            // claims cannot stretch it.
            const std::uint64_t sinceMs = std::min(record.ts - m_lastReadTs, logtools::longestFilledSilenceMs);
            // Song bytes and samples are one to one. If the last read ended at 10000 and this one
            // starts at 14000, at most 4000 bytes of silence go in, fewer if the elapsed time
            // could not have played them.
            const std::uint64_t hidden = std::min(*index - *m_readEnd, sinceMs * songSampleRate / 1000);
            m_sound.insert(m_sound.end(), hidden, silence);
            m_gapBytes += hidden;
        }
        m_afterGap = false;
        // The furthest read: a read back in the song hides nothing.
        m_readEnd = std::max(m_readEnd.value_or(0), *index + *frames);
        m_lastReadTs = std::max(m_lastReadTs, record.ts);
        // The end of the part that was delivered. For a read of 500 at 1000 with 1200 delivered,
        // 200 bytes are copied and 300 are zeros; with only 800 delivered, nothing is copied and
        // all 500 are zeros.
        const std::uint64_t delivered = std::min(m_delivered, *index + *frames);
        for (std::uint64_t i = std::min(*index, delivered); i < delivered; ++i) m_sound.push_back(songByte(i));
        const std::uint64_t zeros = *frames - (delivered - std::min(*index, delivered));
        m_sound.insert(m_sound.end(), zeros, 0);
        m_overtaken += zeros;
    } else if (record.is(records::logLinesLost)) {
        ++m_logGaps;
        // An unreadable count adds 0, yet the gap itself still counts.
        m_linesLost += logtools::parseNumber(record.value("lost__lines")).value_or(0);
        m_afterGap = true;
    }
}

std::uint8_t SoundReplay::songByte(std::uint64_t index) const noexcept {
    const auto block = m_song.find(index / musicBlockSize);
    return block == m_song.end() ? 0 : block->second[index % musicBlockSize];
}

// Returns how many video frames show this picture. Ends are rounded on one grid from m_firstTs, so
// rounding errors do not add up; spans must come in order. At rate 30, if that is below
// showFramesPerSecond, ends at 20, 40 and 60 ms give 1, 0 and 1 ticks.
std::uint64_t VideoClock::ticksOf(const FrameSpan& span) noexcept {
    if (!m_range.shows(span)) return 0;
    const std::uint64_t startTs = std::max(span.startTs, m_range.fromTs);
    std::optional<std::uint64_t> endTs = span.endTs;
    if (endTs) endTs = std::min(*endTs, m_range.toTs);
    // Both start alike, but later gaps move m_firstTs, while m_startTs keeps the real start.
    if (!m_startTs) m_startTs = m_firstTs = startTs;

    // The last frame, having no end, gets one tick. Below the show's rate a frame may get none.
    const bool everyFrame = !endTs || m_rate >= showFramesPerSecond;
    std::uint64_t end = m_ticks + (everyFrame ? 1 : 0);
    if (endTs && *endTs > startTs + logtools::longestFilledSilenceMs) {
        // A gap: shown for a while, and the grid goes on after it as if the
        // next frame came that while later.
        end = m_ticks + logtools::gapShownForMs * m_rate / 1000;
        m_firstTs += *endTs - startTs - logtools::gapShownForMs;
        // Without this test an end before m_firstTs, from a clock set back, would wrap the
        // unsigned subtraction.
        ++m_gaps;
    } else if (endTs && *endTs > m_firstTs) {
        const auto nearest =
            static_cast<std::uint64_t>(std::llround(double(*endTs - m_firstTs) * m_rate / 1000.0));
        end = std::max(end, nearest);
    }
    const std::uint64_t covered = end - m_ticks;
    m_ticks = end;
    return covered;
}

// The track is exactly as long as the video: 90 ticks at rate 30 make three seconds. A positive
// offset delays the sound behind silence, 500 ms by half a second; a negative one cuts off its
// start.
std::vector<std::uint8_t> soundTrack(const std::vector<std::uint8_t>& sound, std::int64_t offsetMs,
                                     std::uint64_t ticks, unsigned rate) {
    const std::uint64_t length = ticks * songSampleRate / rate;
    const std::int64_t shift = offsetMs * std::int64_t(songSampleRate) / 1000;
    std::vector<std::uint8_t> track(length, silence);
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::int64_t source = std::int64_t(i) - shift;
        if (source >= 0 && std::uint64_t(source) < sound.size()) track[i] = sound[std::size_t(source)];
    }
    return track;
}

}  // namespace vemra::replay
