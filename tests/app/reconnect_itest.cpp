// The player with VEMRA_RECONNECT=1, through the card service: a graphics
// card and the music card pulled and pushed back, pcscd stopped and started
// again, and a card that never comes back. The picture and the song go on
// where they were; without the setting a card that failed stays out.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/music_applet.hpp"
#include "protocol/show.hpp"
#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testbed/samples.hpp"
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
    // with the writer during the five seconds it is away. 2 ms a block, and
    // the sound device taking a period every 93 ms instead of every 46 ms
    // (playback at half speed), so that the writer overtakes the reader soon
    // after the card is back even where a loaded machine makes each exchange
    // through pcscd take tens of milliseconds.
    CardService service{cardsWith(1, true, {"msx:latency=2ms,out@60=5s"})};
    ASSERT_TRUE(service.started()) << service.failure();
    Environment environment = reconnecting();
    environment.emplace_back("SDL_DISKAUDIODELAY", "93");
    std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), environment});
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
    // Five seconds away, less what the writer was ahead (2.8 s at half
    // speed): at least half a second of silence, and the song again after it.
    EXPECT_GE(longestSilence, songSampleRate / 2);
    EXPECT_GE(heardAfterSilence, songSampleRate / 2);
}

// Knocks the music card out during the sample upload: as soon as the log
// shows the upload has begun (it lasts about 80 ms), the player is frozen,
// pcscd is stopped under it, and the player goes on into a dead link. False
// when the freeze came too late, after the upload (a busy machine), or
// pcscd would not stop; the player then runs on, unknocked.
bool knockOutDuringUpload(PlayerProcess& process, CardService& service, const fs::path& log) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (readFile(log).find(std::string{sampleLoading}) == std::string::npos) {
        if (!process.running() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    process.signal(SIGSTOP);
    const bool frozen = process.waitUntil([&] { return processState(process.pid()) == 'T'; }, 20s);
    const bool stopped = frozen && service.stopPcscd();
    process.signal(SIGCONT);
    if (!stopped) return false;
    // The upload's first failed exchange ends it at once, with the setting or
    // without; it was still going if its last chunk had not been sent.
    process.waitUntil([&] { return !recordsOf(process.records(), cardReconnecting, "msx").empty(); }, 20s);
    const LogEntries& records = process.records();
    const std::size_t knock = indexOfFirst(records, cardReconnecting);
    const LogEntries before(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(knock));
    return countFrom(before, sampleChunkA) < 5 * 128;
}

// The music card knocked out during the sample upload. With the setting it
// is reached again as the worker reaches it, and the upload starts over from
// the first sample: the song is made of what was uploaded, and the picture
// and the sound go on. A close signal while it waits for the card ends the
// start-up as a close of the window ends the show: exit status 0, no error
// line. Without the setting the start-up fails, as it always has.
TEST_F(Reconnect, MusicCardKnockedOutDuringTheUploadIsUploadedToAgain) {
    enum class Then { cardBack, closed, withoutTheSetting };
    struct Case {
        std::string name;
        Then then;
    };
    const Case cases[] = {
        {"the card comes back", Then::cardBack},
        {"a close while it is away", Then::closed},
        {"without the setting", Then::withoutTheSetting},
    };
    auto uploaded = std::make_unique<cards::SampleSet>();
    const std::vector<std::string> samples = ownSampleOptions(*uploaded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardService service{cardsWith(1, true)};
        ASSERT_TRUE(service.started()) << service.failure();
        PlayerLaunch launch{service.readerOptions(), c.then == Then::withoutTheSetting ? headless() : reconnecting()};
        launch.options.insert(launch.options.end(), samples.begin(), samples.end());
        std::unique_ptr<PlayerProcess> process;
        for (int attempt = 0; attempt < 3 && !process; ++attempt) {
            process = start(launch);
            if (knockOutDuringUpload(*process, service, logFile())) break;
            process->signal(SIGKILL);
            process->waitForExit(15s);
            process.reset();
            ASSERT_TRUE(service.pcscdProcess() > 0 || service.startPcscd());
        }
        ASSERT_NE(process, nullptr) << "the upload was over before the knock, three times";

        Outcome run;
        if (c.then == Then::cardBack) {
            ASSERT_TRUE(service.startPcscd());
            const bool reached = process->waitForLog(
                [](const LogEntries& records) {
                    return backAndServed("msx", halfFrameTaken, 40)(records) &&
                           backAndServed("msx", msxWriter, 40)(records) &&
                           backAndServed("msx", audioReader, 10)(records);
                },
                30s);
            run = closeAndCheck(*process, reached);
        } else {
            if (c.then == Then::closed) process->signal(SIGTERM);
            run = outcomeOf(*process, true, 15s);
            expectSoundLog(run, noTornLines);
        }

        // The knock's own lines, and the start-up's error without the setting.
        std::string errors = withoutDiskAudioNotice(run.standardError);
        if (c.then == Then::withoutTheSetting) {
            EXPECT_EQ(run.exitStatus, 1);
            const std::string last = "error: SCardFailed\n";
            ASSERT_TRUE(errors.ends_with(last)) << errors;
            errors.erase(errors.size() - last.size());
        } else {
            EXPECT_EQ(run.exitStatus, 0);
        }
        std::istringstream lines{errors};
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("error(tolix): ")) << line;

        const LogEntries trying = recordsOf(run.records, cardReconnecting, "msx");
        const LogEntries back = recordsOf(run.records, cardBack, "msx");
        const LogEntries loading = recordsFrom(run.records, sampleLoading);
        ASSERT_FALSE(loading.empty());
        EXPECT_EQ(loading[0]["sample__index"], "1");
        if (c.then != Then::cardBack) {
            EXPECT_EQ(trying.size(), c.then == Then::closed ? 1u : 0u);
            EXPECT_TRUE(back.empty());
            EXPECT_LE(loading.size(), 5u);  // one upload, cut short
            EXPECT_EQ(countFrom(run.records, displayPosition), 0u) << "the window opened";
            continue;
        }

        ASSERT_EQ(trying.size(), 1u);
        EXPECT_EQ(trying[0]["@l"], "WARN");
        EXPECT_EQ(trying[0]["reader"], service.musicReader());
        ASSERT_EQ(back.size(), 1u);
        // The second upload, whole, from the first sample, after the card was back.
        const std::size_t backAt = firstOf(run.records, {cardBack}, "msx");
        const LogEntries again(run.records.begin() + static_cast<std::ptrdiff_t>(backAt), run.records.end());
        const LogEntries reloading = recordsFrom(again, sampleLoading);
        ASSERT_EQ(reloading.size(), 5u);
        for (std::size_t n = 0; n < 5; ++n) EXPECT_EQ(reloading[n]["sample__index"], std::to_string(n + 1));
        EXPECT_EQ(countFrom(again, sampleChunkA), 5u * 128u);
        const LogEntries first(run.records.begin(), run.records.begin() + static_cast<std::ptrdiff_t>(backAt));
        EXPECT_LT(countFrom(first, sampleChunkA), 5u * 128u) << "the first upload was not cut short";

        // The song is the uploaded samples' from its first block, and the
        // picture is the card's.
        const LogEntries asked = recordsFrom(run.records, msxBlockRequest);
        const LogEntries exchanges = recordsFrom(run.records, msxExchange);
        ASSERT_EQ(asked.size(), exchanges.size());
        ASSERT_GE(exchanges.size(), 40u);
        for (std::size_t k = 0; k < exchanges.size(); ++k) {
            ASSERT_EQ(asked[k]["message"], std::to_string(k));
            const cards::MusicBlock block = cards::musicBlock(*uploaded, static_cast<std::uint16_t>(k));
            ASSERT_EQ(unhex(exchanges[k]["rapdu__msx"]).size(), musicAnswerSize) << k;
            ASSERT_EQ(exchanges[k]["rapdu__msx"].substr(0, 2 * musicBlockSize), hex(ByteView{block})) << k;
        }
        expectTheCardsPicture(run.records);
    }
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
