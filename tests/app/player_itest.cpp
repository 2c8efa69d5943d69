// The built player, end to end, on virtual cards behind a private pcscd:
// each test runs it as a child process, headless (or under the X server of
// DISPLAY for the screenshot), lets it play until its log shows enough, sends
// the close request and checks the exit status, standard error, the log and
// the sound the audio device received against what the cards compute.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/music_applet.hpp"
#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testbed/samples.hpp"
#include "testsupport/error_catalogue.hpp"
#include "testsupport/player_fixture.hpp"
#include "testsupport/private_display.hpp"
#include "testsupport/screen.hpp"

namespace vemra {
namespace {

using namespace test;

class Player : public PlayerTest {};

// Every block request record is followed by its exchange record, whose
// command asks for the request record's half-frame from the card that serves
// it, and whose answer is exactly that half-frame of the card's picture (but
// for the exchange of `failedCommand`, which the caller judges).
void expectBlocksMatchTheCards(const LogEntries& records, unsigned cardCount, const std::string& failedCommand = {}) {
    std::size_t served = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].from(gfxServed)) continue;
        ++served;
        const unsigned id = static_cast<unsigned>(std::stoul(records[i]["id"]));
        unsigned frame = 0, half = 0;
        ASSERT_EQ(std::sscanf(records[i]["frame"].c_str(), "%u:%u", &frame, &half), 2);
        EXPECT_EQ((2 * frame + half) % cardCount, id) << "card " << id << " served " << frame << ":" << half;

        const std::array<std::uint8_t, 5> command{0xA0, static_cast<std::uint8_t>(0xB0 + half),
                                                  static_cast<std::uint8_t>(frame >> 8),
                                                  static_cast<std::uint8_t>(frame), 0xFC};
        const auto exchange = std::find_if(records.begin() + static_cast<std::ptrdiff_t>(i), records.end(),
                                           [&](const LogEntry& r) {
                                               return r.from(gfxExchange) && r["capdu__scanline"] == hex(command);
                                           });
        ASSERT_NE(exchange, records.end()) << "no exchange record for " << frame << ":" << half;
        if (hex(command) == failedCommand) continue;
        const cards::HalfFrameCells cells = cards::halfFrame(static_cast<std::uint16_t>(frame),
                                                        static_cast<std::uint8_t>(half));
        EXPECT_EQ((*exchange)["rapdu__scanline"], hex(cells) + "9000") << frame << ":" << half;
    }
    EXPECT_GT(served, 0u);
    EXPECT_EQ(served, countFrom(records, gfxExchange));
}

// ---------------------------------------------------------------------------

TEST_F(Player, GraphicsCardsPaintInRotationWhatTheyCompute) {
    CardService service{cardsWith(4, false)};
    ASSERT_TRUE(service.started()) << service.failure();

    struct Case {
        unsigned cards;
        std::vector<std::pair<unsigned, std::string>> firstTaken;  // id, "frame" of the first hand-over records
    };
    const Case cases[] = {
        {1, {{0, "0:0 -> 0:1"}, {0, "0:1 -> 1:0"}, {0, "1:0 -> 1:1"}}},
        {2, {{0, "0:0 -> 1:0"}, {1, "0:1 -> 1:1"}, {0, "1:0 -> 2:0"}}},
        {3, {{0, "0:0 -> 1:1"}, {1, "0:1 -> 2:0"}, {2, "1:0 -> 2:1"}, {0, "1:1 -> 3:0"}}},
        {4, {{0, "0:0 -> 2:0"}, {1, "0:1 -> 2:1"}, {2, "1:0 -> 3:0"}, {3, "1:1 -> 3:1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cards) + " graphics cards");
        const Outcome played = run(service.graphicsReaderOptions(c.cards), atLeast(halfFrameTaken, 40));
        EXPECT_TRUE(played.reached);
        EXPECT_EQ(played.exitStatus, 0);
        EXPECT_EQ(played.standardError, "");

        const LogEntries taken = recordsFrom(played.records, halfFrameTaken);
        ASSERT_GE(taken.size(), c.firstTaken.size());
        for (std::size_t i = 0; i < c.firstTaken.size(); ++i) {
            EXPECT_EQ(taken[i]["id"], std::to_string(c.firstTaken[i].first)) << i;
            EXPECT_EQ(taken[i]["frame"], c.firstTaken[i].second) << i;
        }
        // Half-frame i comes from card i mod N, which is given half-frame i + N next.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const Taken t = parseTaken(taken[i]);
            ASSERT_EQ(t.halfFrame, i);
            ASSERT_EQ(t.id, i % c.cards);
            ASSERT_EQ(t.next, i + c.cards);
        }
        expectBlocksMatchTheCards(played.records, c.cards);
    }
}

TEST_F(Player, OptionAfterAGapUsesNoCardAndStillOpensTheWindow) {
    CardService service{cardsWith(2, false)};
    ASSERT_TRUE(service.started()) << service.failure();
    const Outcome played = run({"--card-gfx-1", service.graphicsReader(1)}, atLeast(displayPosition, 20));
    EXPECT_TRUE(played.reached);
    EXPECT_EQ(played.exitStatus, 0);
    EXPECT_EQ(played.standardError, "");
    for (const LogEntry& record : played.records) {
        EXPECT_EQ(record.find("reader__name__search"), nullptr) << record["reader__name__search"];
        EXPECT_FALSE(record.from(gfxServed) || record.from(halfFrameTaken)) << record["@src"];
    }
    // With nothing to wait for, the cursor never moves.
    for (const LogEntry& record : recordsFrom(played.records, displayPosition)) EXPECT_EQ(record["global"], "0:0");
}

// The one record with which a worker stopped by itself: the transmit failure
// (the exchange failed) or the invalid response.
const LogEntry* workerStop(const LogEntries& records, std::string_view transmitFailed, std::string_view invalid) {
    const LogEntry* stop = nullptr;
    for (const LogEntry& record : records) {
        if (!record.from(transmitFailed) && !record.from(invalid)) continue;
        EXPECT_EQ(stop, nullptr) << "a second stop record";
        stop = &record;
    }
    if (stop != nullptr) {
        EXPECT_EQ((*stop)["message"], stop->from(invalid) ? "Response is invalid. Stopping..."
                                                           : "Failed to transceive. Stopping...");
    }
    return stop;
}

// A card pulled out in the middle of an exchange: through vpcd, pcscd reports
// the exchange as done with an empty answer (or, should it notice the removal
// first, as failed), so either stop record is right for it.
enum class Pulled : bool { no, yes };

TEST_F(Player, GraphicsCardFailingAfterStartUpLeavesTheOthersPainting) {
    constexpr unsigned cardCount = 3;
    constexpr unsigned failedHalfFrame = 1 + cardCount * 20;  // card 1's block 20: frame 30, bottom half
    const cards::HalfFrameCells failedCells = cards::halfFrame(failedHalfFrame / 2, failedHalfFrame % 2);
    struct Case {
        std::string fault;
        Pulled pulled;
        std::string failedAnswer;  // "rapdu__scanline" of the exchange of block 20, when it was answered
    };
    const Case cases[] = {
        {"gfx1:drop@20", Pulled::yes, ""},
        {"gfx1:sw@20=6F00", Pulled::no, hex(failedCells) + "6F00"},
        // One cell missing: 253 bytes with the right status word.
        {"gfx1:short@20", Pulled::no, hex(ByteView{failedCells}.first(251)) + "9000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CardService service{cardsWith(cardCount, false, {c.fault})};
        ASSERT_TRUE(service.started()) << service.failure();
        const Outcome played = run(service.readerOptions(), paintingGoesOnAfter({workerSkipped}, 40));
        EXPECT_TRUE(played.reached);
        EXPECT_EQ(played.exitStatus, 0);
        EXPECT_EQ(played.standardError.find("error: "), std::string::npos) << played.standardError;

        const LogEntry* stop = workerStop(played.records, gfxTransmitFailed, gfxInvalid);
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ((*stop)["id"], "1");
        const bool answered = stop->from(gfxInvalid);
        EXPECT_TRUE(answered || c.pulled == Pulled::yes) << "an answered block ended in a transmit failure";
        // A block request record for its blocks 0 to 19, and for block 20 when it was answered.
        const LogEntries served = recordsFrom(played.records, gfxServed);
        EXPECT_EQ(std::count_if(served.begin(), served.end(), [](const LogEntry& r) { return r["id"] == "1"; }),
                  answered ? 21 : 20);
        const std::array<std::uint8_t, 5> failedCommand{0xA0, 0xB1, 0x00, failedHalfFrame / 2, 0xFC};
        const LogEntries exchanges = recordsFrom(played.records, gfxExchange);
        const auto failedExchange = std::find_if(exchanges.begin(), exchanges.end(), [&](const LogEntry& r) {
            return r["capdu__scanline"] == hex(failedCommand);
        });
        ASSERT_EQ(failedExchange != exchanges.end(), answered);
        if (answered) {
            EXPECT_EQ((*failedExchange)["rapdu__scanline"], c.failedAnswer);
        }

        const LogEntries skipped = recordsFrom(played.records, workerSkipped);
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0]["id"], "1");
        EXPECT_EQ(skipped[0]["message"], "Worker stopped. Skipping its half-frames.");

        // Before the skip every half-frame is painted in order; from card 1's
        // failed one on, exactly the other cards' ones are.
        const std::size_t skipAt = indexOfFirst(played.records, workerSkipped);
        unsigned expected = 0;
        for (std::size_t i = 0; i < played.records.size(); ++i) {
            if (!played.records[i].from(halfFrameTaken)) continue;
            while (expected >= failedHalfFrame && expected % cardCount == 1) ++expected;
            const Taken t = parseTaken(played.records[i]);
            ASSERT_EQ(t.halfFrame, expected) << (i > skipAt ? "after" : "before") << " the skip";
            EXPECT_EQ(t.id, expected % cardCount);
            ++expected;
        }
        EXPECT_GE(expected, failedHalfFrame + 40);
        expectBlocksMatchTheCards(played.records, cardCount, hex(failedCommand));
    }
}

TEST_F(Player, MissingReaderForCardTwoEndsBeforeAnyWindow) {
    CardService service{cardsWith(2, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::vector<std::string> options = service.readerOptions();
    options.insert(options.end(), {"--card-gfx-2", "No Such Reader"});
    const Outcome played = run(options, nullptr);
    EXPECT_EQ(played.exitStatus, 1);
    EXPECT_TRUE(played.standardError.ends_with("error: CardSelectFailed\n")) << played.standardError;
    EXPECT_TRUE(printsTheDocumentedError(played.standardError, "a named reader was not found"));
    EXPECT_EQ(countFrom(played.records, displayPosition), 0u);
    const LogEntries notFound = recordsFrom(played.records, readerNotFound);
    ASSERT_EQ(notFound.size(), 1u);
    EXPECT_EQ(notFound[0]["@l"], "ERROR");
    EXPECT_EQ(notFound[0]["Message"], "Could not find the desired reader.");
    // The search that failed is the one for card 2, after cards 0, 1 and the music card.
    LogEntries searches;
    for (const LogEntry& record : played.records)
        if (record.find("reader__name__search") != nullptr) searches.push_back(record);
    ASSERT_EQ(searches.size(), 4u);
    EXPECT_EQ(searches[3]["reader__name__search"], "No Such Reader");
}

// The song the music card sent, in the order the worker stored it.
std::vector<std::uint8_t> songFromLog(const LogEntries& records) {
    std::vector<std::uint8_t> song;
    for (const LogEntry& record : recordsFrom(records, msxExchange)) {
        const std::vector<std::uint8_t> answer = unhex(record["rapdu__msx"]);
        EXPECT_EQ(answer.size(), musicAnswerSize);
        song.insert(song.end(), answer.begin(),
                    answer.begin() + std::min<std::ptrdiff_t>(musicBlockSize, std::ssize(answer)));
    }
    // Every block was stored, at the place its order says.
    const LogEntries writes = recordsFrom(records, msxWriter);
    EXPECT_EQ(writes.size() * musicBlockSize, song.size());
    for (std::size_t k = 0; k < writes.size(); ++k)
        EXPECT_EQ(writes[k]["writer__index"], std::to_string(musicBlockSize * k));
    return song;
}

std::size_t firstDifferentBlock(const std::vector<std::uint8_t>& song, const cards::SampleSet& samples) {
    for (std::size_t k = 0; k * musicBlockSize < song.size(); ++k) {
        const cards::MusicBlock block = cards::musicBlock(samples, static_cast<std::uint16_t>(k));
        if (!std::equal(block.begin(), block.end(), song.begin() + static_cast<std::ptrdiff_t>(musicBlockSize * k)))
            return k;
    }
    return song.size() / musicBlockSize;
}

// Each read of the audio device against the song as the card had delivered it
// by then, told from the order of the lines in the log. The worker writes a
// block's writer record before it stores the block, and the callback writes
// its read record after it copied, so for a read R and block k:
// - the writer record of k after R's record: k was not stored yet, its bytes read 0;
// - the writer record of k + 1 before the previous read's record: k was stored
//   before R copied, its bytes read exactly the song;
// - anything in between may be mid-store: each byte is the song's or 0.
void expectReadsHoldWhatWasDelivered(const LogEntries& records, const std::vector<std::uint8_t>& song,
                                     const std::string& sound) {
    std::size_t writers = 0;          // blocks whose writer record came so far
    std::size_t stored = 0;           // blocks surely stored by the last read's record
    std::size_t storedBefore = 0;     // the same, as of the read before it
    std::size_t read = 0;
    for (const LogEntry& record : records) {
        if (record.from(msxWriter)) {
            ++writers;
            continue;
        }
        if (!record.from(audioReader)) continue;
        for (std::size_t p = 512 * read; p < 512 * (read + 1) && p < sound.size(); ++p) {
            const std::size_t block = p / musicBlockSize;
            const auto got = static_cast<std::uint8_t>(sound[p]);
            if (block < storedBefore) {
                ASSERT_EQ(got, song[p]) << "byte " << p << " of read " << read << ", stored before it";
            } else if (block >= writers) {
                ASSERT_EQ(got, 0) << "byte " << p << " of read " << read << ", not yet stored";
            } else {
                ASSERT_TRUE(got == song[p] || got == 0) << "byte " << p << " of read " << read << ", mid-store";
            }
        }
        storedBefore = stored;
        stored = writers > 0 ? writers - 1 : 0;
        ++read;
    }
}

TEST_F(Player, AudioDeviceReceivesTheSongFromItsFirstByte) {
    CardService service{cardsWith(2, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    // Two seconds of sound.
    const Outcome played = run(service.readerOptions(), atLeast(audioReader, 2 * songSampleRate / 512));
    EXPECT_TRUE(played.reached);
    EXPECT_EQ(played.exitStatus, 0);
    EXPECT_EQ(withoutDiskAudioNotice(played.standardError), "");

    const std::vector<std::uint8_t> song = songFromLog(played.records);
    EXPECT_EQ(firstDifferentBlock(song, cards::builtInSamples()), song.size() / musicBlockSize);

    // The callback reads 512 frames at a time from the start, and the device
    // got exactly what it handed over.
    const LogEntries reads = recordsFrom(played.records, audioReader);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i]["audio"], "reader");
        EXPECT_EQ(reads[i]["frames"], "512") << i;
        EXPECT_EQ(reads[i]["reader__index"], std::to_string(512 * i)) << i;
    }
    std::string sound = readFile(soundFile());
    // SDL opens a device paused, and its audio thread may play one period of
    // silence before the unpause that follows the open lands (SDL2 cannot open
    // a device unpaused). That one period, and nothing else, may come first.
    if (sound.size() == 512 * (reads.size() + 1) &&
        std::all_of(sound.begin(), sound.begin() + 512, [](char b) { return b == '\x80'; }))
        sound.erase(0, 512);
    EXPECT_EQ(sound.size(), 512 * reads.size());
    ASSERT_GE(sound.size(), songSampleRate);

    EXPECT_GE(song.size(), songSampleRate) << "the card delivered " << song.size() << " bytes";
    expectReadsHoldWhatWasDelivered(played.records, song, sound);
}

TEST_F(Player, UploadedSamplesMakeTheSong) {
    // The generated samples are the card's built-in ones; the upload would not
    // show in the song. Inverted, they make a song of their own.
    const fs::path samples = directory / "samples";
    fs::create_directories(samples);
    ASSERT_EQ(std::system((sampleGenerator + " " + samples.string() + " >/dev/null").c_str()), 0);
    auto uploaded = std::make_unique<cards::SampleSet>();
    std::vector<std::string> options;
    for (unsigned n = 1; n <= cards::sampleCount; ++n) {
        const fs::path file = samples / cards::sampleFileName(cards::Instrument(n));
        std::string bytes = readFile(file);
        ASSERT_EQ(bytes.size(), cards::sampleBytes) << file;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(255 - static_cast<std::uint8_t>(bytes[i]));
            (*uploaded)[n - 1][i] = static_cast<std::uint8_t>(bytes[i]);
        }
        std::ofstream{file, std::ios::binary | std::ios::trunc} << bytes;
        options.insert(options.end(), {"--sample-" + std::to_string(n), file.string()});
    }

    CardService service{cardsWith(1, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    const std::vector<std::string> readers = service.readerOptions();
    options.insert(options.end(), readers.begin(), readers.end());
    options.push_back("--card-msx-init");
    const Outcome played = run(options, atLeast(msxWriter, 100));
    EXPECT_TRUE(played.reached);
    EXPECT_EQ(played.exitStatus, 0);
    EXPECT_EQ(withoutDiskAudioNotice(played.standardError), "");

    std::size_t loads = 0;
    std::size_t lastLoad = 0;
    for (std::size_t i = 0; i < played.records.size(); ++i) {
        const std::string message = played.records[i]["message"];
        if (message == "Sample Loading A" || message == "Sample Loading B") {
            ++loads;
            lastLoad = i;
        }
    }
    EXPECT_EQ(loads, 775u);
    EXPECT_LT(lastLoad, indexOfFirst(played.records, msxExchange)) << "a block was requested during the upload";

    const std::vector<std::uint8_t> song = songFromLog(played.records);
    ASSERT_GE(song.size(), 100u * musicBlockSize);
    EXPECT_EQ(firstDifferentBlock(song, *uploaded), song.size() / musicBlockSize);
    EXPECT_LT(firstDifferentBlock(song, cards::builtInSamples()), song.size() / musicBlockSize)
        << "the inverted samples make the same song: this test could not see a lost upload";
}

TEST_F(Player, MusicCardFailingAfterStartUpLeavesThePictureRunning) {
    const cards::MusicBlock failedBlock = cards::musicBlock(cards::builtInSamples(), 30);
    struct Case {
        std::string fault;
        Pulled pulled;
        std::string failedAnswer;  // "rapdu__msx" of block 30, when it was answered
    };
    const Case cases[] = {
        {"msx:drop@30", Pulled::yes, ""},
        {"msx:sw@30=6F00", Pulled::no, hex(failedBlock) + "6F00"},
        // One sample missing: 257 bytes with an accepted status word.
        {"msx:short@30", Pulled::no,
         hex(ByteView{failedBlock}.first(255)) + "9D" + hex(std::array{cards::musicBlockSw2(30)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CardService service{cardsWith(2, true, {c.fault})};
        ASSERT_TRUE(service.started()) << service.failure();
        const Outcome played = run(service.readerOptions(), paintingGoesOnAfter({msxTransmitFailed, msxInvalid}, 40));
        EXPECT_TRUE(played.reached);
        EXPECT_EQ(played.exitStatus, 0);
        EXPECT_EQ(played.standardError.find("error: "), std::string::npos) << played.standardError;

        const LogEntry* stop = workerStop(played.records, msxTransmitFailed, msxInvalid);
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ((*stop)["id"], "msx");
        const bool answered = stop->from(msxInvalid);
        EXPECT_TRUE(answered || c.pulled == Pulled::yes) << "an answered block ended in a transmit failure";
        const LogEntries exchanges = recordsFrom(played.records, msxExchange);
        ASSERT_EQ(exchanges.size(), answered ? 31u : 30u);
        if (answered) {
            EXPECT_EQ(exchanges.back()["capdu__msx"], "A0CF001E00");
            EXPECT_EQ(exchanges.back()["rapdu__msx"], c.failedAnswer);
            const std::size_t size = c.failedAnswer.size();
            EXPECT_EQ(exchanges.back()["sw"], size >= 4 ? c.failedAnswer.substr(size - 4) : "");
        }
        // Blocks 0 to 29 were stored, block 30 was not.
        EXPECT_EQ(countFrom(played.records, msxWriter), 30u);
        EXPECT_EQ(countFrom(played.records, workerSkipped), 0u);
        const LogEntries taken = recordsFrom(played.records, halfFrameTaken);
        for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(parseTaken(taken[i]).halfFrame, i);
    }
}

TEST_F(Player, ScreenshotShowsExactlyThePaintedColours) {
    // An X server of its own: on a shared one, another test's window may lie
    // over this one and be in the screenshot.
    PrivateDisplay display{640, 480, WindowManager::none};
    ASSERT_TRUE(display.started()) << display.failure();
    // One card: block n is half-frame n. Block 30 comes 4 s late, so the
    // window holds frame 14 (half-frames 28 and 29) while we look.
    constexpr unsigned frozenFrame = 14;
    CardService service{cardsWith(1, false, {"gfx0:stall@30=4s"})};
    ASSERT_TRUE(service.started()) << service.failure();

    PlayerProcess process{directory, {service.readerOptions(), underX(display.name())}};
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.waitForLog(atLeast(halfFrameTaken, 2 * frozenFrame + 2), 20s));
    // The frame that painted half-frame 29 has been shown once the next one began.
    ASSERT_TRUE(process.waitForLog(atLeast(displayPosition, frozenFrame + 2), 5s));

    const std::string window = playerWindow(display.name(), process.pid());
    ASSERT_FALSE(window.empty()) << "no window named Vemra of the player";
    const Screenshot shot = screenshot(display.name(), window, directory / "window.ppm");
    process.signal(SIGTERM);

    EXPECT_EQ(process.waitForExit(15s), 0);
    EXPECT_EQ(process.standardError(), "");
    // What the log says was painted last: both halves of the frozen frame.
    const LogEntries taken = recordsFrom(process.records(), halfFrameTaken);
    ASSERT_EQ(taken.size(), 2 * frozenFrame + 2);
    EXPECT_EQ(taken.back()["frame"], "14:1 -> 15:0");

    // The cells on top, the strip below them black, pixel for pixel.
    ASSERT_EQ(shot.width, 360);
    ASSERT_EQ(shot.height, 170);
    EXPECT_EQ(pictureMismatch(shot, {}, frozenFrame), "");
}

// Ctrl+C, kill and a closed terminal all close the window: the shutdown runs
// and every record is written whole.
TEST_F(Player, CloseSignalsEndCleanlyWithEveryRecordWritten) {
    CardService service{cardsWith(2, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::vector<std::string> options = service.readerOptions();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        const Outcome played = run(options, atLeast(halfFrameTaken, 60), signal);
        EXPECT_TRUE(played.reached);
        EXPECT_EQ(played.exitStatus, 0);
        EXPECT_EQ(withoutDiskAudioNotice(played.standardError), "");
        EXPECT_FALSE(played.lines.empty());
        expectSoundLog(played, noTornLines);
        // Each worker wrote both records of every exchange it made.
        EXPECT_EQ(countFrom(played.records, gfxServed), countFrom(played.records, gfxExchange));
        EXPECT_EQ(countFrom(played.records, msxExchange), countFrom(played.records, msxWriter));
    }
}

}  // namespace
}  // namespace vemra
