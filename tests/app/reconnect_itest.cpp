// The player with VEMRA_RECONNECT=1, through the card service: a graphics
// card and the music card pulled and pushed back, pcscd stopped and started
// again, and a card that never comes back. The picture and the song go on
// where they were; without the setting a card that failed stays out.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/music_applet.hpp"
#include "protocol/show.hpp"
#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testsupport/player_fixture.hpp"

namespace vemra {
namespace {

using namespace test;

class Reconnect : public PlayerTest {
protected:
    Environment reconnecting() const {
        Environment environment = headless();
        environment.emplace_back("VEMRA_RECONNECT", "1");
        return environment;
    }
};

// The records of `source` for card `id` ("0" .. "3", or "msx").
LogEntries recordsOf(const LogEntries& records, std::string_view source, const std::string& id) {
    LogEntries of;
    for (const LogEntry& record : recordsFrom(records, source))
        if (record["id"] == id) of.push_back(record);
    return of;
}

// The position of the first record of `sources` for card `id`; records.size() when none.
std::size_t firstOf(const LogEntries& records, std::vector<std::string_view> sources, const std::string& id) {
    for (std::size_t i = 0; i < records.size(); ++i)
        for (const std::string_view source : sources)
            if (records[i].from(source) && records[i]["id"] == id) return i;
    return records.size();
}

// The records with which card `id`'s worker stopped: a failed exchange, or
// an answer it refused (a card pulled from a virtual reader answers nothing).
std::size_t stopsOf(const LogEntries& records, const std::string& id) {
    return recordsOf(records, id == "msx" ? msxTransmitFailed : gfxTransmitFailed, id).size() +
           recordsOf(records, id == "msx" ? msxInvalid : gfxInvalid, id).size();
}

// Closes the player as a user would, once `reached` is known, and checks
// what every run here must end with: the event waited for, a clean exit, and
// a log whose sound records hold together.
Outcome closeAndCheck(PlayerProcess& process, bool reached) {
    process.signal(SIGTERM);
    Outcome run = outcomeOf(process, reached, 15s);
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    expectSoundLog(run, noTornLines);
    return run;
}

// At least `count` records of `source` for card `id` after card `id` is back.
Enough backAndServed(const std::string& id, std::string_view source, std::size_t count,
                     std::string_view sourceId = {}) {
    return [=](const LogEntries& records) {
        std::size_t seen = 0;
        for (std::size_t i = firstOf(records, {cardBack}, id); i < records.size(); ++i)
            if (records[i].from(source) && (sourceId.empty() || records[i]["id"] == sourceId) && ++seen >= count)
                return true;
        return false;
    };
}

// Every whole graphics answer the log holds (the worker refuses the others)
// is the virtual card's picture for the half-frame its command asked for.
void expectTheCardsPicture(const LogEntries& records) {
    for (const LogEntry& exchange : recordsFrom(records, gfxExchange)) {
        if (exchange["rapdu__scanline"].size() != 2 * 254) continue;
        const std::vector<std::uint8_t> command = unhex(exchange["capdu__scanline"]);
        ASSERT_EQ(command.size(), 5u);
        const auto frame = static_cast<std::uint16_t>(command[2] << 8 | command[3]);
        const auto half = static_cast<std::uint8_t>(command[1] - 0xB0);
        const cards::HalfFrameCells cells = cards::halfFrame(frame, half);
        ASSERT_EQ(exchange["rapdu__scanline"], hex(ByteView{cells}) + "9000") << frame << ":" << unsigned(half);
    }
}

// A graphics card pulled at its 20th block and pushed back 1.5 s later: its
// half-frames are skipped while it is away and painted again from the next
// one assigned to it, with the card's own picture. Without the setting it
// stays out, as it always has.
TEST_F(Reconnect, GraphicsCardThatComesBackIsPaintedAgain) {
    for (const bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect ? "VEMRA_RECONNECT=1" : "without the setting");
        CardService service{cardsWith(2, false, {"gfx1:out@20=1500ms"})};
        ASSERT_TRUE(service.started()) << service.failure();
        std::unique_ptr<PlayerProcess> started =
            start(PlayerLaunch{service.readerOptions(), reconnect ? reconnecting() : headless()});
        PlayerProcess& process = *started;
        bool reached = false;
        if (reconnect) {
            reached = process.waitForLog(backAndServed("1", halfFrameTaken, 40, "1"), 20s);
        } else {
            // The card is back in its reader, and the window goes on for a while.
            const std::string cardsLog = service.runDirectory() + "/cards.log";
            const auto insertions = [&] {
                const std::string text = readFile(cardsLog);
                std::size_t count = 0;
                for (std::size_t at = text.find("inserted"); at != std::string::npos; at = text.find("inserted", at + 1))
                    ++count;
                return count;
            };
            reached = process.waitUntil([&] { return insertions() >= 3; }, 20s);  // card 0, card 1, card 1 again
            const std::size_t frames = countFrom(process.records(), displayPosition);
            reached = reached && process.waitForLog(atLeast(displayPosition, frames + 124), 20s);
        }
        const Outcome run = closeAndCheck(process, reached);
        expectTheCardsPicture(run.records);
        EXPECT_EQ(stopsOf(run.records, "1"), 1u);
        EXPECT_EQ(recordsOf(run.records, workerSkipped, "1").size(), 1u);
        EXPECT_EQ(stopsOf(run.records, "0"), 0u);

        const LogEntries trying = recordsOf(run.records, cardReconnecting, "1");
        const LogEntries back = recordsOf(run.records, cardBack, "1");
        if (!reconnect) {
            EXPECT_TRUE(trying.empty());
            EXPECT_TRUE(back.empty());
            // Card 1's 20 blocks were painted, and no more.
            EXPECT_EQ(recordsOf(run.records, halfFrameTaken, "1").size(), 20u);
            continue;
        }
        ASSERT_EQ(trying.size(), 1u);
        EXPECT_EQ(trying[0]["@l"], "WARN");
        EXPECT_EQ(trying[0]["reader"], service.graphicsReader(1));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_GE(std::stoul(back[0]["away__ms"]), 1000u);

        // Picture order throughout; card 1's half-frames are missing only
        // while it was away, and from its return on it serves each one in turn.
        const std::size_t failedAt = firstOf(run.records, {gfxTransmitFailed, gfxInvalid}, "1");
        const std::size_t backAt = firstOf(run.records, {cardBack}, "1");
        std::vector<unsigned> cardOne;
        unsigned last = 0;
        bool first = true;
        for (std::size_t i = 0; i < run.records.size(); ++i) {
            if (!run.records[i].from(halfFrameTaken)) continue;
            const Taken taken = parseTaken(run.records[i]);
            if (!first) {
                ASSERT_GT(taken.halfFrame, last);
            }
            first = false;
            last = taken.halfFrame;
            if (taken.id != 1) continue;
            ASSERT_TRUE(i < failedAt || i > backAt) << "half-frame " << taken.halfFrame << " while card 1 was away";
            if (i > backAt && !cardOne.empty() && cardOne.back() > 40) {
                ASSERT_EQ(taken.halfFrame, cardOne.back() + 2);
            }
            cardOne.push_back(taken.halfFrame);
        }
        // Before the outage: half-frames 1, 3, .. 39; after it, a gap, then on.
        ASSERT_GE(cardOne.size(), 60u);
        EXPECT_EQ(cardOne[19], 39u);
        EXPECT_GT(cardOne[20], 41u);
    }
}

// The music card pulled at its 60th block for three seconds: the song goes
// on with the next counter after what the buffer holds, and the device
// hears the song with silence where the card was away.
TEST_F(Reconnect, MusicCardThatComesBackGoesOnWithTheSong) {
    // The card goes after 60 blocks, 1.4 s of sound: the reader catches up
    // with the writer during the three seconds it is away. 2 ms a block,
    // far faster than playback, so that the writer overtakes the reader soon
    // after the card is back.
    CardService service{cardsWith(1, true, {"msx:latency=2ms,out@60=3s"})};
    ASSERT_TRUE(service.started()) << service.failure();
    std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), reconnecting()});
    PlayerProcess& process = *started;
    // A second of the song heard again after the card is back: reads of
    // bytes the card had delivered by then.
    const bool reached = process.waitForLog(
        [](const LogEntries& records) {
            std::uint64_t delivered = 0;
            std::size_t heard = 0;
            for (std::size_t i = firstOf(records, {cardBack}, "msx"); i < records.size(); ++i) {
                if (records[i].from(msxWriter)) delivered = std::stoull(records[i]["writer__index"]) + musicBlockSize;
                if (records[i].from(audioReader) && std::stoull(records[i]["reader__index"]) + 512 <= delivered)
                    ++heard;
            }
            return heard >= 22;
        },
        30s);
    const Outcome run = closeAndCheck(process, reached);
    EXPECT_EQ(stopsOf(run.records, "msx"), 1u);
    EXPECT_EQ(recordsOf(run.records, cardReconnecting, "msx").size(), 1u);
    ASSERT_EQ(recordsOf(run.records, cardBack, "msx").size(), 1u);

    // One counter after another across the outage (block 60, answered with
    // nothing as the card went, is asked for again), each block the card's
    // own for its counter, stored one after another.
    const LogEntries asked = recordsFrom(run.records, msxBlockRequest);
    const LogEntries exchanges = recordsFrom(run.records, msxExchange);
    const LogEntries writes = recordsFrom(run.records, msxWriter);
    ASSERT_EQ(exchanges.size(), asked.size());
    std::vector<std::uint8_t> song;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::vector<std::uint8_t> answer = unhex(exchanges[i]["rapdu__msx"]);
        if (answer.size() != musicAnswerSize) {
            ASSERT_EQ(asked[i]["message"], "60");
            continue;
        }
        const std::size_t k = song.size() / musicBlockSize;
        ASSERT_EQ(asked[i]["message"], std::to_string(k));
        ASSERT_LT(k, writes.size());
        ASSERT_EQ(writes[k]["writer__index"], std::to_string(musicBlockSize * k));
        const cards::MusicBlock block = cards::musicBlock(cards::builtInSamples(), static_cast<std::uint16_t>(k));
        ASSERT_TRUE(std::equal(block.begin(), block.end(), answer.begin())) << k;
        song.insert(song.end(), block.begin(), block.end());
    }
    ASSERT_GT(song.size() / musicBlockSize, 70u);
    ASSERT_EQ(writes.size(), song.size() / musicBlockSize);

    // The device's sound, read by read: the song's bytes, or silence (the
    // zeros of a buffer not yet filled) while the card was away.
    const LogEntries reads = recordsFrom(run.records, audioReader);
    std::string sound = readFile(soundFile());
    // SDL may play one period of silence before the player's first read.
    if (sound.size() == 512 * (reads.size() + 1)) sound.erase(0, 512);
    ASSERT_EQ(sound.size(), 512 * reads.size());
    std::size_t longestSilence = 0, silence = 0, heardAfterSilence = 0;
    for (std::size_t p = 0; p < sound.size(); ++p) {
        const auto got = static_cast<std::uint8_t>(sound[p]);
        if (got == 0) {
            longestSilence = std::max(longestSilence, ++silence);
            continue;
        }
        silence = 0;
        ASSERT_LT(p, song.size());
        ASSERT_EQ(got, song[p]) << "byte " << p;
        if (longestSilence >= songSampleRate / 2) ++heardAfterSilence;
    }
    // Three seconds away, less what the writer was ahead: at least half a
    // second of silence, and the song again after it.
    EXPECT_GE(longestSilence, songSampleRate / 2);
    EXPECT_GE(heardAfterSilence, songSampleRate / 2);
}

// pcscd stopped and started again: every worker fails, tries again on its
// own, and is back once pcscd is.
TEST_F(Reconnect, EveryCardIsBackAfterPcscdIsRestarted) {
    CardService service{cardsWith(2, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), reconnecting()});
    PlayerProcess& process = *started;
    ASSERT_TRUE(process.waitForLog(atLeast(halfFrameTaken, 30), 20s));
    ASSERT_TRUE(service.stopPcscd());
    const std::vector<std::string> ids{"0", "1", "msx"};
    const auto all = [&](std::string_view source) {
        return [&, source](const LogEntries& records) {
            return std::all_of(ids.begin(), ids.end(),
                               [&](const std::string& id) { return !recordsOf(records, source, id).empty(); });
        };
    };
    ASSERT_TRUE(process.waitForLog(all(cardReconnecting), 20s));
    ASSERT_TRUE(service.startPcscd());
    const bool reached = process.waitForLog(
        [&](const LogEntries& records) {
            return all(cardBack)(records) && backAndServed("0", halfFrameTaken, 20, "0")(records) &&
                   backAndServed("1", halfFrameTaken, 20, "1")(records) &&
                   backAndServed("msx", msxWriter, 20)(records);
        },
        30s);
    const Outcome run = closeAndCheck(process, reached);
    expectTheCardsPicture(run.records);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(recordsOf(run.records, cardReconnecting, id).size(), 1u);
        EXPECT_EQ(recordsOf(run.records, cardBack, id).size(), 1u);
    }
    // The song is whole: no block lost or stored twice.
    const LogEntries writes = recordsFrom(run.records, msxWriter);
    for (std::size_t k = 0; k < writes.size(); ++k)
        ASSERT_EQ(writes[k]["writer__index"], std::to_string(musicBlockSize * k));
}

// A card that never comes back: one record says the worker is trying, no
// more within the minute, nothing on standard error but the failure's own
// line, and the close request ends the trying and the player as usual.
TEST_F(Reconnect, CardThatNeverComesBackIsTriedQuietlyAndShutdownIsClean) {
    CardService service{cardsWith(2, false, {"gfx1:drop@10"})};
    ASSERT_TRUE(service.started()) << service.failure();
    std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), reconnecting()});
    PlayerProcess& process = *started;
    // Three seconds of window frames after the worker began trying: three
    // tries at least.
    const bool reached = process.waitForLog(
        [](const LogEntries& records) {
            const std::size_t from = indexOfFirst(records, cardReconnecting);
            return from < records.size() &&
                   countFrom(LogEntries(records.begin() + static_cast<std::ptrdiff_t>(from), records.end()),
                             displayPosition) >= 3 * showFramesPerSecond;
        },
        20s);
    const Outcome run = closeAndCheck(process, reached);
    EXPECT_EQ(countFrom(run.records, cardReconnecting), 1u);
    EXPECT_EQ(countFrom(run.records, cardBack), 0u);
    EXPECT_EQ(countFrom(run.records, workerSkipped), 1u);
    // The reader search is not logged for every try.
    EXPECT_EQ(countFrom(run.records, readerNotFound), 0u);
    // The failed exchange may have its line (the pulled card's reader may also
    // answer with nothing, which is no PC/SC failure); the tries have none.
    const std::string errors = withoutDiskAudioNotice(run.standardError);
    EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_TRUE(errors.empty() || errors.starts_with("error(tolix): ")) << errors;
}

}  // namespace
}  // namespace vemra
