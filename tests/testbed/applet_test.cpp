// The virtual applets' protocol as a table of commands and answers, the
// song and picture functions, and the per-card faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testbed/card_behaviour.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testbed/samples.hpp"

namespace {

using namespace vemra;
using namespace vemra::cards;
using Bytes = std::vector<std::uint8_t>;

// Checks two virtual card applets at byte level, then the code that wraps them in configured
// faults. Commands are built as raw bytes, passed to respond() on an applet or handle() on a
// CardBehaviour, and judged by status word, size and payload. Block commands succeed only once a
// SELECT has, so the tests that want data select first. Payloads are compared with halfFrame() and
// musicBlock(), the same functions called directly. The remaining tests cover the synthesized
// samples and the parser that turns an option string into a card configuration.
Bytes selectCommand(std::uint8_t fifthAidByte) {
    return {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, fifthAidByte, 0xB9, 0x05, 0x1A};
}
const Bytes selectGraphics = selectCommand(0x03);
const Bytes selectMusic = selectCommand(0x07);

// The offset goes out high byte first, so 127 * 255 = 32385 becomes 7E 81. The length has a single
// byte in the header, so a chunk can carry at most 255 bytes; a larger length would be truncated
// there while the data kept its full size.
Bytes loadCommand(std::uint8_t ins, std::uint16_t offset, std::size_t length, std::uint8_t fill = 0x55) {
    Bytes command{0xA0, ins, std::uint8_t(offset >> 8), std::uint8_t(offset), std::uint8_t(length)};
    command.insert(command.end(), length, fill);
    return command;
}

// The size counts the two status bytes, so 2 means a bare status, 254 a half frame of 252 cells
// and 258 a block of 256 sound samples.
struct ProtocolCase {
    const char* what;
    Bytes command;
    std::uint16_t sw;
    std::size_t size;
};

// One applet runs through the whole table, so state carries from row to row. The rows with a
// refused SELECT stand before rows that expect block data, which also shows that a refused SELECT
// leaves the earlier selection in force.
template <typename Applet>
void expectProtocol(Applet& applet, const Bytes& select, const std::vector<ProtocolCase>& cases) {
    ASSERT_EQ(applet.respond(select).statusWord(), swOk);
    for (const auto& c : cases) {
        const Answer answer = applet.respond(c.command);
        EXPECT_EQ(answer.statusWord(), c.sw) << c.what;
        EXPECT_EQ(answer.size, c.size) << c.what;
    }
}

// The rows also pin which error wins. The music instruction comes with an Le that is wrong for
// this applet, yet gets 6D00 rather than 6700, and class 00 with an instruction other than SELECT
// gets 6D00 while class B0 gets 6E00.
TEST(GraphicsApplet, AnswersEveryCommandAsTheCardDoes) {
    GraphicsApplet applet;
    expectProtocol(applet, selectGraphics, {
        {"SELECT own AID", selectGraphics, 0x9000, 2},
        {"SELECT with Le", [] { Bytes b = selectGraphics; b.push_back(0); return b; }(), 0x9000, 2},
        {"SELECT music AID", selectMusic, 0x6A82, 2},
        {"SELECT short AID", {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05}, 0x6700, 2},
        {"top half", {0xA0, 0xB0, 0x00, 0x00, 0xFC}, 0x9000, 254},
        {"bottom half, last frame", {0xA0, 0xB1, 0xFF, 0xFF, 0xFC}, 0x9000, 254},
        {"wrong Le", {0xA0, 0xB0, 0x00, 0x00, 0xFB}, 0x6700, 2},
        {"Le missing", {0xA0, 0xB0, 0x00, 0x00}, 0x6700, 2},
        {"extra byte", {0xA0, 0xB0, 0x00, 0x00, 0xFC, 0x00}, 0x6700, 2},
        {"unknown instruction", {0xA0, 0xB2, 0x00, 0x00, 0xFC}, 0x6D00, 2},
        {"music block instruction", {0xA0, 0xCF, 0x00, 0x00, 0x00}, 0x6D00, 2},
        {"ISO class, other INS", {0x00, 0xB0, 0x00, 0x00, 0xFC}, 0x6D00, 2},
        {"wrong class", {0xB0, 0xB0, 0x00, 0x00, 0xFC}, 0x6E00, 2},
        {"too short", {0xA0}, 0x6700, 2},
    });
}

TEST(GraphicsApplet, BlocksOnlyAfterSelectAndAgainAfterReset) {
    GraphicsApplet applet;
    // The same well-formed command is sent each time, so only the selection can change its status.
    const Bytes block{0xA0, 0xB0, 0x00, 0x01, 0xFC};
    EXPECT_EQ(applet.respond(block).statusWord(), swNotSelected);
    // A failed SELECT of another applet selects nothing.
    EXPECT_EQ(applet.respond(selectMusic).statusWord(), 0x6A82);
    EXPECT_EQ(applet.respond(block).statusWord(), swNotSelected);
    EXPECT_EQ(applet.respond(selectGraphics).statusWord(), swOk);
    EXPECT_EQ(applet.respond(block).statusWord(), swOk);
    applet.reset();
    EXPECT_EQ(applet.respond(block).statusWord(), swNotSelected);
}

TEST(GraphicsApplet, AnswerIsTheHalfFrameOfItsFrameAndHalf) {
    GraphicsApplet applet;
    ASSERT_EQ(applet.respond(selectGraphics).statusWord(), swOk);
    // These frame numbers exercise both parameter bytes: 255 is 00 FF, 256 is 01 00 and 4097 is 10
    // 01, so swapped or dropped bytes would yield another frame.
    for (std::uint16_t frame : {0, 1, 255, 256, 4097, 65535}) {
        for (std::uint8_t half : {0, 1}) {
            // The instruction byte picks the half, B0 for half 0 and B1 for half 1.
            const Answer answer = applet.respond(Bytes{0xA0, std::uint8_t(0xB0 + half), std::uint8_t(frame >> 8),
                                                  std::uint8_t(frame), 0xFC});
            const HalfFrameCells expected = halfFrame(frame, half);
            ASSERT_EQ(answer.size, 254u);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answer.bytes.begin()))
                << "frame " << frame << " half " << int(half);
        }
    }
}

TEST(GraphicsApplet, PictureMovesAndUsesColour) {
    // Halves differ, frames differ, and the effect is not one flat colour.
    EXPECT_NE(halfFrame(10, 0), halfFrame(10, 1));
    EXPECT_NE(halfFrame(10, 0), halfFrame(11, 0));
    std::vector<std::uint8_t> colours;
    for (std::uint8_t half : {0, 1})
        for (std::uint8_t cell : halfFrame(30, half)) colours.push_back(cell);
    // std::unique only removes adjacent duplicates, so the cells must be sorted for the distance
    // below to be the number of distinct colours, which has to be at least 13.
    std::sort(colours.begin(), colours.end());
    EXPECT_GT(std::unique(colours.begin(), colours.end()) - colours.begin(), 12);
    // The scroller: bright text cells (red and green at 4 or more) in some frame.
    bool text = false;
    // A cell holds red in its top three bits and green in the next three: 0x90 is 100 100 00, red
    // 4 and green 4, and just counts as text. The search ends with the first frame that has such a
    // cell.
    for (std::uint16_t frame = 0; frame < 40 && !text; ++frame)
        for (std::uint8_t half : {0, 1})
            for (std::uint8_t cell : halfFrame(frame, half)) text = text || ((cell >> 5) >= 4 && ((cell >> 2) & 7) >= 4);
    EXPECT_TRUE(text);
}

// The load rows sit on the exact ends of both parts. Part A takes 127 * 255 + 127 = 32512 bytes
// and part B 26 * 255 + 26 = 6656, which is 0x1A00; one byte more in either gives 6A86. The low
// digit of a load instruction is the sample number, and 0 and 6 fall outside 1 to 5, so they are
// unknown instructions rather than bad parameters.
TEST(MusicApplet, AnswersEveryCommandAsTheCardDoes) {
    MusicApplet applet;
    expectProtocol(applet, selectMusic, {
        {"SELECT own AID", selectMusic, 0x9000, 2},
        {"SELECT graphics AID", selectGraphics, 0x6A82, 2},
        {"block 0", {0xA0, 0xCF, 0x00, 0x00, 0x00}, std::uint16_t(0x9D00 | musicBlockSw2(0)), 258},
        {"block FFFF", {0xA0, 0xCF, 0xFF, 0xFF, 0x00}, std::uint16_t(0x9D00 | musicBlockSw2(0xFFFF)), 258},
        {"block with Le FC", {0xA0, 0xCF, 0x00, 0x00, 0xFC}, 0x6700, 2},
        {"first load A chunk", loadCommand(0xA1, 0, 255), 0x9000, 2},
        {"last load A chunk", loadCommand(0xA5, 127 * 255, 127), 0x9000, 2},
        {"last load B chunk", loadCommand(0xB3, 26 * 255, 26), 0x9000, 2},
        {"A chunk past the part", loadCommand(0xA1, 127 * 255, 128), 0x6A86, 2},
        {"B chunk past the part", loadCommand(0xB1, 26 * 255, 27), 0x6A86, 2},
        {"B offset past the part", loadCommand(0xB2, 0x1A00, 1), 0x6A86, 2},
        {"Lc larger than the data", [] { Bytes b = loadCommand(0xA1, 0, 10); b.pop_back(); return b; }(), 0x6700, 2},
        {"empty chunk", loadCommand(0xA1, 0, 0), 0x6700, 2},
        {"sample 0", loadCommand(0xA0, 0, 1), 0x6D00, 2},
        {"sample 6", loadCommand(0xB6, 0, 1), 0x6D00, 2},
        {"graphics block instruction", {0xA0, 0xB0, 0x00, 0x00, 0xFC}, 0x6D00, 2},
        {"wrong class", {0x80, 0xCF, 0x00, 0x00, 0x00}, 0x6E00, 2},
    });
}

TEST(MusicApplet, EveryBlockStatusIsOneThePlayerAccepts) {
    // The counter is wider than 16 bits because a 16-bit one would wrap below 65536 and the loop
    // would never end. The odd step of 37 reaches varied low bytes while trying 1772 counters.
    for (std::uint32_t counter = 0; counter < 65536; counter += 37) {
        const std::uint8_t sw2 = musicBlockSw2(std::uint16_t(counter));
        EXPECT_NE(std::find(acceptedBlockSw2.begin(), acceptedBlockSw2.end(), sw2), acceptedBlockSw2.end())
            << "counter " << counter;
    }
}

TEST(MusicApplet, SongIsMadeFromTheUploadedSamples) {
    MusicApplet applet;
    ASSERT_EQ(applet.respond(selectMusic).statusWord(), swOk);
    // Returns the 256 sound bytes without the two status bytes behind them; the status itself is
    // not checked here.
    auto blockAnswer = [&](std::uint16_t counter) {
        Answer answer = applet.respond(Bytes{0xA0, 0xCF, std::uint8_t(counter >> 8), std::uint8_t(counter), 0x00});
        return Bytes(answer.bytes.begin(), answer.bytes.begin() + 256);
    };
    // Block 0 starts with the kick: the built-in sound is not silence.
    const Bytes builtIn = blockAnswer(0);
    // 128 is the midpoint of unsigned 8-bit sound, so a block of 256 such bytes is silence.
    EXPECT_NE(std::count(builtIn.begin(), builtIn.end(), 128), 256);
    const MusicBlock expected = musicBlock(builtInSamples(), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), builtIn.begin()));

    // Upload silence for every sample through the card's own load commands,
    // chunked as the player does; the song goes silent everywhere.
    for (std::uint8_t n = 1; n <= 5; ++n) {
        // Part A takes 128 commands, 127 full chunks and one of 127 bytes; part B below takes 27,
        // the last with 26 bytes. The std::min keeps that last chunk from running past its part,
        // which the applet would refuse with 6A86.
        for (std::size_t offset = 0; offset < partABytes; offset += 255)
            ASSERT_EQ(applet.respond(loadCommand(0xA0 + n, std::uint16_t(offset), std::min<std::size_t>(255, partABytes - offset), 128)).statusWord(), swOk);
        for (std::size_t offset = 0; offset < partBBytes; offset += 255)
            ASSERT_EQ(applet.respond(loadCommand(0xB0 + n, std::uint16_t(offset), std::min<std::size_t>(255, partBBytes - offset), 128)).statusWord(), swOk);
    }
    for (std::uint16_t counter : {0, 100, 2000, 40000}) {
        const Bytes silent = blockAnswer(counter);
        EXPECT_EQ(std::count(silent.begin(), silent.end(), 128), 256) << "counter " << counter;
    }
    // Uploads persist through a reset, as in the card's persistent memory.
    applet.reset();
    ASSERT_EQ(applet.respond(selectMusic).statusWord(), swOk);
    // Block 0 was audible with the built-in samples, so silence here can only come from the
    // uploaded ones.
    const Bytes afterReset = blockAnswer(0);
    EXPECT_EQ(std::count(afterReset.begin(), afterReset.end(), 128), 256);
}

// Both chunks use offset 0x10 of sample 4 with different fills, and part B goes first. If the
// parts shared one offset range, the later part A chunk would overwrite it.
TEST(MusicApplet, PartBLandsAfterPartA) {
    MusicApplet applet;
    ASSERT_EQ(applet.respond(selectMusic).statusWord(), swOk);
    ASSERT_EQ(applet.respond(loadCommand(0xB4, 0x10, 3, 0x11)).statusWord(), swOk);
    ASSERT_EQ(applet.respond(loadCommand(0xA4, 0x10, 3, 0x22)).statusWord(), swOk);
    // Sample numbers in commands start at 1 and the set is indexed from 0, so sample 4 is at index
    // 3.
    const Sample& bass = applet.samples()[3];
    EXPECT_EQ(bass[partABytes + 0x10], 0x11);
    EXPECT_EQ(bass[partABytes + 0x12], 0x11);
    EXPECT_EQ(bass[0x10], 0x22);
    // The chunk covers 0x10 to 0x12, so 0x13 is the first byte that must keep its built-in value.
    EXPECT_EQ(bass[0x13], builtInSamples()[3][0x13]);
    EXPECT_EQ(applet.samples()[2], builtInSamples()[2]);
}

TEST(MusicApplet, SongHasDifferentSections) {
    const SampleSet& samples = builtInSamples();
    EXPECT_NE(musicBlock(samples, 1234), musicBlock(samples, 1235));
    // The intro has no bass; a later section has: the song builds up.
    EXPECT_NE(musicBlockSw2(0), musicBlockSw2(std::uint16_t(samplesPerStep * 64 * 3 / 256 + 1)));
}

TEST(Samples, FiveInstrumentsThatSoundLikeThemselves) {
    auto sample = std::make_unique<Sample>();
    // Counts changes of side around the midpoint, a rough measure of pitch. A value of 128 belongs
    // to the upper side, so 127 followed by 128 is one crossing and steady silence has none.
    auto zeroCrossings = [](const Sample& s, std::size_t count) {
        int crossings = 0;
        for (std::size_t i = 1; i < count; ++i) crossings += (s[i - 1] < 128) != (s[i] < 128);
        return crossings;
    };
    // Sums the distance from the midpoint over the half-open range from..to, so silence gives 0.
    auto energy = [](const Sample& s, std::size_t from, std::size_t to) {
        long sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += std::abs(int(s[i]) - 128);
        return sum;
    };
    // Index 0 stays unused so that instrument numbers 1 to 5 index the array directly.
    std::array<int, 6> crossings{};
    for (unsigned n = 1; n <= 5; ++n) {
        synthesizeSample(Instrument(n), *sample);
        // The bound amounts to an average distance of more than 8 from the midpoint over the first
        // 500 samples.
        EXPECT_GT(energy(*sample, 0, 500), 500 * 8) << "sample " << n << " is nearly silent";
        crossings[n] = zeroCrossings(*sample, 2000);
    }
    // Hi-hat hiss crosses zero far more often than the kick's low thump;
    // the lead sits above the bass.
    EXPECT_GT(crossings[3], 5 * crossings[1]);
    EXPECT_GT(crossings[5], 3 * crossings[4]);
    // Drums decay: the kick's last second is far quieter than its first.
    synthesizeSample(Instrument::kick, *sample);
    // Multiplying the tail by 20 keeps the comparison in whole numbers: the last 11025 samples
    // must hold less than a twentieth of the energy of the first 11025.
    EXPECT_LT(energy(*sample, sampleBytes - 11025, sampleBytes) * 20, energy(*sample, 0, 11025));
}

TEST(CardConfig, ParsesOptionsAndRejectsBadOnes) {
    std::string problem;
    auto config = parseCardConfig(AppletKind::music, "35963:latency=25ms,sw@3=6F00,short@4,stall@5=2s,drop@9,select=6A82", problem);
    ASSERT_TRUE(config) << problem;
    EXPECT_EQ(config.value().port, 35963);
    EXPECT_EQ(config.value().latency, std::chrono::milliseconds{25});
    EXPECT_EQ(config.value().selectStatus, std::optional<std::uint16_t>{0x6A82});
    // Only the four options with an @ become faults; latency and select are settings of the whole
    // card. The stall is the third of them, hence index 2 below.
    ASSERT_EQ(config.value().faults.size(), 4u);
    EXPECT_EQ(config.value().faults[2].duration, std::chrono::seconds{2});

    // The list covers ports outside 1 to 65535, a status without four hex digits, a missing or
    // non-numeric block number, a value on drop, which takes none, an unknown fault and a trailing
    // comma.
    for (const char* bad : {"", "0", "65536", "port", "1:latency=fast", "1:sw@3=6F", "1:sw@x=6F00",
                            "1:short@", "1:drop@2=1", "1:unplug@3", "1:latency=5ms,"}) {
        // Cleared so that a message from the previous string cannot satisfy the check for this
        // one.
        problem.clear();
        EXPECT_FALSE(parseCardConfig(AppletKind::graphics, bad, problem)) << bad;
        EXPECT_FALSE(problem.empty()) << bad;
    }
}

TEST(CardBehaviour, FaultsHitTheirBlockOnly) {
    std::string problem;
    auto config = parseCardConfig(AppletKind::graphics, "1:latency=20ms,sw@1=6F00,short@2,stall@3=1s,drop@4", problem);
    ASSERT_TRUE(config) << problem;
    CardBehaviour card{config.value()};
    // SELECT and other commands are not blocks: no latency, no count.
    Reply select = card.handle(selectGraphics);
    EXPECT_EQ(select.answer.statusWord(), swOk);
    EXPECT_EQ(select.delay, std::chrono::microseconds{0});

    const Bytes block{0xA0, 0xB0, 0x00, 0x07, 0xFC};
    struct Expect { std::uint16_t sw; std::size_t size; std::chrono::milliseconds delay; bool drop; };
    // Blocks count from 0, so the first row has no fault. A changed status leaves the data whole,
    // a short answer loses one byte but still ends in 9000, and a stall adds to the latency: 20 +
    // 1000 = 1020 ms. The last row shows that the card answers normally again if asked after a
    // drop.
    const Expect expected[] = {
        {0x9000, 254, std::chrono::milliseconds{20}, false},
        {0x6F00, 254, std::chrono::milliseconds{20}, false},
        {0x9000, 253, std::chrono::milliseconds{20}, false},
        {0x9000, 254, std::chrono::milliseconds{1020}, false},
        {0x9000, 254, std::chrono::milliseconds{20}, true},
        {0x9000, 254, std::chrono::milliseconds{20}, false},
    };
    const HalfFrameCells cells = halfFrame(7, 0);
    for (std::size_t n = 0; n < std::size(expected); ++n) {
        const Reply reply = card.handle(block);
        EXPECT_EQ(reply.answer.statusWord(), expected[n].sw) << "block " << n;
        EXPECT_EQ(reply.answer.size, expected[n].size) << "block " << n;
        EXPECT_EQ(reply.delay, expected[n].delay) << "block " << n;
        EXPECT_EQ(reply.drop, expected[n].drop) << "block " << n;
        // Leaving out the two status bytes compares 252 cells, or 251 for the short answer, so the
        // missing byte must be the last cell and not one from the middle.
        EXPECT_TRUE(std::equal(cells.begin(), cells.begin() + long(reply.answer.size - 2), reply.answer.bytes.begin()));
    }
}

// A card taken out for a while is pushed back in; one dropped stays out.
TEST(CardBehaviour, OutComesBackAfterItsTimeAndDropStaysOut) {
    std::string problem;
    auto config = parseCardConfig(AppletKind::graphics, "1:out@1=2s,drop@3", problem);
    ASSERT_TRUE(config) << problem;
    CardBehaviour card{config.value()};
    const Bytes block{0xA0, 0xB0, 0x00, 0x07, 0xFC};
    const std::optional<std::chrono::microseconds> none;
    // Both faults set the drop flag; only the one with a return time fills backAfter. Block 3 is
    // still counted from the start, so being taken out does not restart the count.
    const std::optional<std::chrono::microseconds> expected[] = {none, std::chrono::seconds{2}, none, none};
    for (std::size_t n = 0; n < std::size(expected); ++n) {
        const Reply reply = card.handle(block);
        EXPECT_EQ(reply.drop, n == 1 || n == 3) << "block " << n;
        EXPECT_EQ(reply.backAfter, expected[n]) << "block " << n;
    }
    // The out fault needs both a block number and a duration above zero.
    for (const char* bad : {"1:out@1", "1:out@1=0", "1:out@1=soon", "1:out@=2s"}) {
        problem.clear();
        EXPECT_FALSE(parseCardConfig(AppletKind::graphics, bad, problem)) << bad;
    }
}

// The SELECT names the right AID and would otherwise succeed, so the 6D00 comes from the
// configuration. Sending it twice shows that the status is not used up by the first.
TEST(CardBehaviour, FailingSelectAnswersEverySelectWithItsStatus) {
    std::string problem;
    auto config = parseCardConfig(AppletKind::music, "1:select=6D00", problem);
    ASSERT_TRUE(config) << problem;
    CardBehaviour card{config.value()};
    EXPECT_EQ(card.handle(selectMusic).answer.statusWord(), 0x6D00);
    EXPECT_EQ(card.handle(selectMusic).answer.size, 2u);
    // Without a selection the blocks are refused too, as on a real card.
    EXPECT_EQ(card.handle(Bytes{0xA0, 0xCF, 0x00, 0x00, 0x00}).answer.statusWord(), swNotSelected);
}

}  // namespace
