// The music worker and the audio callback over a scripted music card.

#include "music/music.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "records/records.hpp"
#include "testsupport/golden_records.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using test::goldenSrc;

using namespace std::chrono_literals;
using test::Bytes;
using test::CardAnswer;
using test::LogCapture;
using test::ScriptedCard;
using test::ScriptedPcsc;

// Runs the music worker on its own thread against a scripted card, and calls the audio callback
// directly on a song buffer. The worker sends SELECT, waits until the hold is released, then asks
// for block after block and appends each valid one at writerIndex, until an exchange fails or an
// answer is invalid. The callback reads the same kind of buffer from readerIndex. Tests start the
// worker, release the hold, wait for `running` to drop to 0 and call stop() before they look at
// what was stored.
const Bytes selectCommand{musicAppletSelect.begin(), musicAppletSelect.end()};

// 256 bytes derived from the counter in the request, then 9D and `sw2`.
Bytes blockAnswer(ByteView command, std::uint8_t sw2 = 0x00) {
    // The first data byte is the counter's high byte times 5 plus its low byte, and each later
    // byte is one more, cut to 8 bits. Counter 0 gives 0, 1, 2 and so on; counter 01 00 starts at
    // 5.
    Bytes answer(musicBlockSize + 2);
    for (std::size_t i = 0; i < musicBlockSize; ++i) answer[i] = static_cast<std::uint8_t>(command[2] * 5 + command[3] + i);
    answer[musicBlockSize] = 0x9D;
    answer[musicBlockSize + 1] = sw2;
    return answer;
}

// A card that answers SELECT with 90 00 and blocks through `block`; it stops
// answering (the exchange fails) after `blocks` block requests.
ScriptedCard::Script musicCard(std::size_t blocks, std::function<CardAnswer(ByteView)> block) {
    // The count is shared through a pointer because a std::function may be copied and the lambda's
    // own captures are const; all copies then use up the same supply.
    auto served = std::make_shared<std::size_t>(0);
    return [=](ByteView command) {
        if (command[1] == 0xA4) return CardAnswer{0, {0x90, 0x00}};
        // The SELECT above is not counted. With `blocks` = 3, counters 0, 1 and 2 are answered and
        // the request with counter 3 fails.
        if ((*served)++ >= blocks) return CardAnswer{pcsc::removedCard, {}};
        return block(command);
    };
}

class MusicWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log.ready()); }

    // Runs the worker until it stops by itself (the card's script runs out).
    void runUntilStopped(ScriptedCard::Script script) {
        // The pointer is kept so that the test can read the commands once the worker has stopped.
        card = &cards.add("Msx", std::move(script));
        ASSERT_TRUE(worker.start("Msx", *song, cards).ok());
        // Without this the worker would stay held after its SELECT and the wait below would run
        // into its time limit.
        worker.releaseHold();
        ASSERT_TRUE(waitUntilFor(worker.job().wake, [&] { return worker.job().running.load() == 0; }, 60s));
        worker.stop();
    }

    LogCapture log;
    ScriptedPcsc cards;
    ScriptedCard* card = nullptr;
    // On the heap because the buffer holds 195,840,000 bytes of sound, far too much for a usual
    // stack.
    std::unique_ptr<SongBuffer> song = std::make_unique<SongBuffer>();  // zero, like the static one
    // Declared last and so destroyed first, while the song buffer, the cards and the log it works
    // with still exist.
    MusicWorker worker{heapAllocator()};
};

TEST_F(MusicWorkerTest, StoresEveryBlockInOrderWithTheCounterWrapping) {
    // One more than the 65536 values of a two-byte counter, so exactly one block is fetched after
    // the wrap.
    constexpr std::size_t blocks = 65537;
    runUntilStopped(musicCard(blocks, [](ByteView command) { return CardAnswer{0, blockAnswer(command)}; }));

    const std::vector<Bytes> sent = card->commands();
    ASSERT_EQ(sent.size(), 1 + blocks + 1);  // SELECT, the blocks, the failed one
    EXPECT_EQ(sent[0], selectCommand);
    // Block requests start at index 1, so sent[k] carries counter k - 1, high byte first.
    EXPECT_EQ(sent[1], (Bytes{0xA0, 0xCF, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sent[256], (Bytes{0xA0, 0xCF, 0x00, 0xFF, 0x00}));
    EXPECT_EQ(sent[257], (Bytes{0xA0, 0xCF, 0x01, 0x00, 0x00}));
    EXPECT_EQ(sent[65536], (Bytes{0xA0, 0xCF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(sent[65537], (Bytes{0xA0, 0xCF, 0x00, 0x00, 0x00}));

    // Only the request counter wraps; the write position goes on to 65537 * 256 = 16,777,472.
    EXPECT_EQ(song->writerIndex, blocks * musicBlockSize);
    // The block after the wrap lands at byte 16,777,216, with counter 0's data.
    for (std::size_t i : {std::size_t{0}, std::size_t{255}})
        EXPECT_EQ(song->pcm[16'777'216 + i], song->pcm[i]);
    // This is the last byte of the block with counter 01 00: 5 + 0 + 255 = 260, stored as 4.
    EXPECT_EQ(song->pcm[257 * musicBlockSize - 1], static_cast<std::uint8_t>(1 * 5 + 0 + 255));

    const auto first = log.linesWith("(main.jobMsx)");
    // Each block logs its request, the exchange and the write, in that order, so the first three
    // lines belong to block 0.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::msxBlockRequest)} + "\" id=msx message=\"0\"");
    EXPECT_TRUE(first[1].starts_with("@l=INFO @src=\"" + std::string{goldenSrc(records::msxExchange)} + "\" sw=\"9D00\" "
                                     "capdu__msx=\"A0CF000000\" rapdu__msx=\""));
    EXPECT_EQ(first[2], "@l=INFO @src=\"" + std::string{goldenSrc(records::msxWriter)} + "\" audio=writer msx__length=256 writer__index=0");
    EXPECT_EQ(log.linesWith("writer__index=16777216").size(), 1u);
    EXPECT_EQ(first.back(),
              "@l=INFO @src=\"" + std::string{goldenSrc(records::msxTransmitFailed)} + "\" id=msx message=\"Failed to transceive. Stopping...\"");
}

TEST_F(MusicWorkerTest, AFullBufferDropsBlocksButKeepsCounting) {
    // Leaves room for exactly one block: the first of the three is stored, the other two are
    // fetched and dropped.
    song->writerIndex = songBufferSize - musicBlockSize;
    runUntilStopped(musicCard(3, [](ByteView command) { return CardAnswer{0, blockAnswer(command)}; }));
    EXPECT_EQ(song->writerIndex, songBufferSize);
    EXPECT_EQ(log.linesWith("audio=writer").size(), 1u);
    EXPECT_EQ(log.linesWith("(main.jobMsx)\" id=msx message=").size(), 3u + 1u);  // three requests, then the failure
    // The failed fourth request carries counter 3, so the dropped blocks were counted too.
    EXPECT_EQ(card->commands().back(), (Bytes{0xA0, 0xCF, 0x00, 0x03, 0x00}));
}

TEST(MusicWorker, StatusWordsDecideWhatIsStored) {
    struct Case {
        Bytes answerTail;  // appended to 256 data bytes (or replacing the status word)
        std::size_t dataBytes;
        bool stored;
        std::string sw;
    };
    // After 9D, the second bytes 05, 15 and 20 are accepted while 06, 16 and 21, each one higher,
    // are not. The data must be 256 bytes: 255 or 254 bytes are refused even with 9D 00. Shorter
    // answers are logged with the status bytes they have, down to none.
    const Case cases[] = {
        {{0x9D, 0x15}, 256, true, "9D15"},  {{0x9D, 0x20}, 256, true, "9D20"},
        {{0x9D, 0x05}, 256, true, "9D05"},  {{0x9D, 0x06}, 256, false, "9D06"},
        {{0x9D, 0x16}, 256, false, "9D16"}, {{0x9D, 0x21}, 256, false, "9D21"},
        {{0x90, 0x00}, 256, false, "9000"}, {{0x9D, 0x00}, 255, false, "9D00"},
        {{0x9D, 0x00}, 254, false, "9D00"}, {{0x9D}, 0, false, "9D"},
        {{}, 0, false, ""},
    };
    auto song = std::make_unique<SongBuffer>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sw);
        LogCapture log;
        ScriptedPcsc cards;
        Bytes answer(c.dataBytes, 0x42);
        answer.insert(answer.end(), c.answerTail.begin(), c.answerTail.end());
        // The card has a single block to give, so both outcomes end by themselves: a stored block
        // is followed by a failed exchange, a bad one stops the worker at once. The lambda refers
        // to `answer`, which outlives the worker.
        cards.add("Msx", musicCard(1, [&](ByteView) { return CardAnswer{0, answer}; }));
        // The buffer is shared by all cases, so the position starts again at 0 for each.
        song->writerIndex = 0;
        MusicWorker worker{heapAllocator()};
        ASSERT_TRUE(worker.start("Msx", *song, cards).ok());
        worker.releaseHold();
        ASSERT_TRUE(waitUntilFor(worker.job().wake, [&] { return worker.job().running.load() == 0; }, 5s));
        worker.stop();

        EXPECT_EQ(song->writerIndex, c.stored ? musicBlockSize : 0u);
        // The exchange is logged before the verdict counts: good and bad answers both leave one
        // such record.
        EXPECT_EQ(log.linesWith("sw=\"" + c.sw + "\" capdu__msx=").size(), 1u);
        EXPECT_EQ(log.linesWith("Response is invalid. Stopping...").size(), c.stored ? 0u : 1u);
    }
}

TEST_F(MusicWorkerTest, StopsWithoutARequestWhenHeldOrNotSelected) {
    // Held, then stopped: the SELECT only. Read after the join, the commands
    // are all the worker ever sent.
    ScriptedCard& held = cards.add("Msx", musicCard(10, [](ByteView c) { return CardAnswer{0, blockAnswer(c)}; }));
    ASSERT_TRUE(worker.start("Msx", *song, cards).ok());
    // Makes sure the SELECT has gone out before stop(); otherwise the worker could be stopped
    // first and the command expected below be missing.
    worker.waitForSelect();
    worker.stop();
    EXPECT_EQ(held.commands(), std::vector<Bytes>{selectCommand});

    // SELECT refused: the worker ends by itself, silently.
    ScriptedCard& refusing = cards.add("Refusing", [](ByteView) { return CardAnswer{0, {0x6A, 0x82}}; });
    MusicWorker other{heapAllocator()};
    ASSERT_TRUE(other.start("Refusing", *song, cards).ok());
    // The hold has not been released yet, so reaching 0 here shows that a refused SELECT ends the
    // worker without it.
    ASSERT_TRUE(waitUntilFor(other.job().wake, [&] { return other.job().running.load() == 0; }, 5s));
    // Releasing the hold after the worker has ended brings no further command, as the count below
    // shows.
    other.releaseHold();
    other.stop();
    EXPECT_EQ(refusing.commands().size(), 1u);
    // Covers both workers, since they log to the same capture: neither got as far as a block
    // request.
    EXPECT_TRUE(log.linesWith("(main.jobMsx)").empty());
    EXPECT_EQ(song->writerIndex, 0u);
}

TEST(MusicStartUp, ReaderNotFoundAndLinkErrorsKeepTheirNames) {
    LogCapture log;
    ScriptedPcsc cards;
    cards.addEmptyReader("Empty");
    auto song = std::make_unique<SongBuffer>();
    MusicWorker missing{heapAllocator()};
    // start() itself returns the error. A name with no reader gives CardSelectFailed, while a
    // reader without a card passes on the link's SCardFailed.
    EXPECT_EQ(missing.start("Nobody", *song, cards).error(), Error::CardSelectFailed);
    MusicWorker empty{heapAllocator()};
    EXPECT_EQ(empty.start("Empty", *song, cards).error(), Error::SCardFailed);
}

// The audio callback: copies from readerIndex on and logs the read; refuses
// what does not fit, silently.
TEST(AudioCallback, CopiesLogsAndRefusesPastTheEnd) {
    LogCapture log;
    auto song = std::make_unique<SongBuffer>();
    for (std::size_t i = 0; i < 1024; ++i) song->pcm[i] = static_cast<std::uint8_t>(i);
    // Marks the very last byte, so that a read ending exactly there can be recognised.
    song->pcm[songBufferSize - 1] = 0x7F;

    // The filler EE shows whether the callback writes past the 512 bytes asked for.
    std::vector<std::uint8_t> out(600, 0xEE);
    audioCallback(*song, out.data(), 512);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[511], static_cast<std::uint8_t>(511));
    EXPECT_EQ(out[512], 0xEE);
    // A length of 0 is served and logged but moves nothing; the null output after it leaves
    // readerIndex alone and logs nothing.
    audioCallback(*song, out.data(), 0);
    EXPECT_EQ(song->readerIndex, 512u);
    audioCallback(*song, nullptr, 100);
    EXPECT_EQ(song->readerIndex, 512u);

    song->readerIndex = songBufferSize - 300;
    // Only 300 bytes are left. A request for 500 is refused as a whole, with no partial copy and
    // no move of readerIndex.
    audioCallback(*song, out.data(), 500);  // refused
    EXPECT_EQ(song->readerIndex, songBufferSize - 300);
    audioCallback(*song, out.data(), 300);  // ends exactly at the end
    EXPECT_EQ(out[299], 0x7F);
    EXPECT_EQ(song->readerIndex, songBufferSize);
    audioCallback(*song, out.data(), 1);  // refused
    audioCallback(*song, out.data(), 0);  // fits: served, logged

    const auto lines = log.linesWith("(main.audioCallback)");
    // Of the seven calls, the null output and the two that did not fit leave no record. The logged
    // index is the one before the read, so the third line shows 195840000 - 300.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::audioReader)} + "\" audio=reader frames=512 reader__index=0");
    EXPECT_EQ(lines[1], "@l=INFO @src=\"" + std::string{goldenSrc(records::audioReader)} + "\" audio=reader frames=0 reader__index=512");
    EXPECT_EQ(lines[2], "@l=INFO @src=\"" + std::string{goldenSrc(records::audioReader)} + "\" audio=reader frames=300 "
                        "reader__index=195839700");
    EXPECT_EQ(lines[3], "@l=INFO @src=\"" + std::string{goldenSrc(records::audioReader)} + "\" audio=reader frames=0 "
                        "reader__index=195840000");
}

}  // namespace
}  // namespace vemra
