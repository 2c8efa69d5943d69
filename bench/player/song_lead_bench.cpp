// How far the song buffer runs ahead of playback in the real player, with a
// music card answering in a given time per 256-byte block and two graphics
// cards painting meanwhile. The lead at a moment is the writer's position
// (bytes the card has delivered) minus the reader's (bytes handed to the audio
// device), both from the log, aligned by "@ts". A callback that reads past the
// writer's position at its time has played bytes the card had not delivered.
// Goal: never, once playback runs, whenever the card delivers faster than
// 11,025 bytes a second (20 ms a block: 12,800 B/s); at 25 ms a block
// (10,240 B/s) the benchmark must show playback overtaking the card.
//
// Runs by hand:  build/bench-release/bench/player/player_song_lead_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "benchsupport/player_run.hpp"
#include "protocol/music_applet.hpp"

namespace {

using vemra::bench::LogEntry;
using vemra::bench::measurePlayer;
using vemra::bench::PlayerRun;

constexpr std::int64_t blockBytes = vemra::musicBlockSize;
constexpr std::string_view halfFrameRecord = vemra::records::halfFrameTaken.src;

struct Delivery {
    std::int64_t ts;
    std::int64_t position;  // bytes stored once this block is in
};
struct Read {
    std::int64_t ts;
    std::int64_t begin;
    std::int64_t end;  // one past the last byte this callback handed out
};

// The writer's position at `ts`: every block whose record is stamped at or
// before `ts` counts as stored. The writer logs a block right before it
// copies it, so a block stamped in the same millisecond as a read may still
// be on its way; `sameMillisecond` says how many bytes that covers.
struct Position {
    std::int64_t bytes = 0;
    std::int64_t sameMillisecond = 0;
};
Position writerPositionAt(const std::vector<Delivery>& deliveries, std::int64_t ts) {
    Position position;
    const auto after = std::upper_bound(deliveries.begin(), deliveries.end(), ts,
                                        [](std::int64_t t, const Delivery& d) { return t < d.ts; });
    if (after == deliveries.begin()) return position;
    position.bytes = std::prev(after)->position;
    const auto sameStart = std::lower_bound(deliveries.begin(), after, ts,
                                            [](const Delivery& d, std::int64_t t) { return d.ts < t; });
    const std::int64_t before = sameStart == deliveries.begin() ? 0 : std::prev(sameStart)->position;
    position.sameMillisecond = position.bytes - before;
    return position;
}

// Argument: the music card's time per block answer, in ms.
void SongLead(benchmark::State& state) {
    const auto musicLatency = std::to_string(state.range(0)) + "ms";
    const vemra::bench::CardServiceOptions cards{
        .graphicsCards = 2, .musicCard = true, .latency = "20ms", .cardOptions = {"msx:latency=" + musicLatency}};
    for (auto _ : state) {
        const std::optional<PlayerRun> measured = measurePlayer(state, cards, {.warmUpMs = 0, .measureMs = 10'000});
        if (!measured) return;
        const PlayerRun& run = *measured;
        state.SetIterationTime(run.measuredSeconds());

        std::vector<Delivery> deliveries;
        std::vector<Read> reads;
        // The start-up, from the first record of the log: where the head
        // start the card gets before playback comes from.
        std::int64_t logStart = std::numeric_limits<std::int64_t>::max();
        std::int64_t firstPaint = std::numeric_limits<std::int64_t>::max();
        for (const LogEntry& record : run.records) {
            const std::int64_t ts = record.number("@ts");
            logStart = std::min(logStart, ts);
            if (record.from(halfFrameRecord)) firstPaint = std::min(firstPaint, ts);
            if (record.from(vemra::bench::writerRecord)) {
                // Logged before the copy, with the index before the advance.
                deliveries.push_back({ts, record.number("writer__index") + blockBytes});
            } else if (record.from(vemra::bench::readerRecord)) {
                const std::int64_t begin = record.number("reader__index");
                reads.push_back({ts, begin, begin + record.number("frames")});
            }
        }
        // Each thread's records are in its own order; the file interleaves
        // threads in batches, so order by time (and position within a time).
        std::sort(deliveries.begin(), deliveries.end(),
                  [](const Delivery& a, const Delivery& b) { return a.ts != b.ts ? a.ts < b.ts : a.position < b.position; });
        std::sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return a.begin < b.begin; });
        if (reads.empty() || deliveries.empty()) {
            state.SkipWithError("no playback or no delivery in the log");
            return;
        }

        std::fprintf(stderr,
                     "music card %s a block: start-up, ms after the first record: first block stored %" PRId64
                     ", first frame record %" PRId64 ", first half-frame taken %" PRId64 ", first callback %" PRId64
                     " (%" PRId64 " frames)\n",
                     musicLatency.c_str(), deliveries.front().ts - logStart,
                     static_cast<std::int64_t>(run.firstFrameMs) - logStart, firstPaint - logStart,
                     reads.front().ts - logStart, reads.front().end - reads.front().begin);
        state.counters["first_block_ms"] = double(deliveries.front().ts - logStart);
        state.counters["first_paint_ms"] = double(firstPaint - logStart);
        state.counters["first_read_ms"] = double(reads.front().ts - logStart);

        std::int64_t minimumLead = std::numeric_limits<std::int64_t>::max();
        std::int64_t minimumLeadTs = 0;
        std::int64_t readsBeyond = 0;
        std::int64_t readsBeyondSameMs = 0;  // beyond only if a same-millisecond block was not yet stored
        std::int64_t firstBeyondTs = -1;
        std::int64_t lastSecondPrinted = -1;
        const std::int64_t playbackStart = reads.front().ts;
        std::fprintf(stderr, "music card %s a block: lead over time (writer - reader, bytes)\n", musicLatency.c_str());
        for (const Read& read : reads) {
            const Position writer = writerPositionAt(deliveries, read.ts);
            const std::int64_t lead = writer.bytes - read.end;
            if (lead < minimumLead) {
                minimumLead = lead;
                minimumLeadTs = read.ts;
            }
            if (lead < 0) {
                ++readsBeyond;
                if (firstBeyondTs < 0) firstBeyondTs = read.ts;
            } else if (lead < writer.sameMillisecond) {
                ++readsBeyondSameMs;
            }
            const std::int64_t second = (read.ts - playbackStart) / 1000;
            if (second != lastSecondPrinted) {
                lastSecondPrinted = second;
                std::fprintf(stderr, "  t=%5.2f s  writer=%8" PRId64 "  reader=%8" PRId64 "  lead=%7" PRId64 "\n",
                             double(read.ts - playbackStart) / 1000.0, writer.bytes, read.end, lead);
            }
        }
        const Read& last = reads.back();
        const std::int64_t finalLead = writerPositionAt(deliveries, last.ts).bytes - last.end;
        const double playSeconds = double(last.ts - playbackStart) / 1000.0;

        state.counters["head_start_B"] = double(writerPositionAt(deliveries, playbackStart).bytes);
        state.counters["lead_first_B"] =
            double(writerPositionAt(deliveries, reads.front().ts).bytes - reads.front().end);
        state.counters["lead_min_B"] = double(minimumLead);
        state.counters["lead_min_at_s"] = double(minimumLeadTs - playbackStart) / 1000.0;
        state.counters["lead_final_B"] = double(finalLead);
        state.counters["reads_beyond"] = double(readsBeyond);
        state.counters["reads_beyond_if_same_ms_late"] = double(readsBeyondSameMs);
        state.counters["first_beyond_s"] = firstBeyondTs < 0 ? -1.0 : double(firstBeyondTs - playbackStart) / 1000.0;
        state.counters["reads"] = double(reads.size());
        // The same from the other end: what the device received. The card's
        // song is unsigned PCM around 128, so a whole block of zero bytes is
        // a stretch of the buffer that playback reached before the card.
        double silentBlocks = 0;
        for (std::size_t at = 0; at + blockBytes <= run.audio.size(); at += blockBytes)
            if (run.audio.find_first_not_of('\0', at) >= at + blockBytes) ++silentBlocks;
        state.counters["zero_blocks_played"] = silentBlocks;
        state.counters["card_Bps"] =
            double(deliveries.back().position - deliveries.front().position) /
            (double(deliveries.back().ts - deliveries.front().ts) / 1000.0);
        state.counters["playback_Bps"] = playSeconds > 0 ? double(last.end - reads.front().end) / playSeconds : 0;
    }
}
BENCHMARK(SongLead)->ArgName("msx_latency_ms")->Arg(20)->Arg(25)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
