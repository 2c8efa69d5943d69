// The card protocol's commands and answer checks, against bytes written out
// by hand: a slip in a request, a size or an accepted status word shows here
// before any card sees it.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"

namespace vemra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a card's answer: `payload` filler bytes, then the status word, high byte first. The
// payload count leaves the status out, so answer(252, 0x90, 0x00) is 254 bytes long.
Bytes answer(std::size_t payload, std::uint8_t sw1, std::uint8_t sw2) {
    Bytes bytes(payload, 0x42);
    bytes.push_back(sw1);
    bytes.push_back(sw2);
    return bytes;
}

TEST(GraphicsProtocol, BlockRequestNamesFrameAndHalfAndReadsBack) {
    // The half is carried in the instruction byte, 0xB0 + 1 = 0xB1 here, and the frame follows
    // high byte first, 0x12 then 0x34.
    const auto request = graphicsBlockRequest(HalfFrame{0x1234, 1});
    EXPECT_EQ(Bytes(request.begin(), request.end()), (Bytes{0xA0, 0xB1, 0x12, 0x34, 0xFC}));
    // 258 is 0x0102: its two bytes differ, so a parser that swapped them would return frame 513.
    for (const HalfFrame h : {HalfFrame{0, 0}, HalfFrame{0xFFFF, 1}, HalfFrame{258, 0}})
        EXPECT_EQ(parseGraphicsBlockRequest(graphicsBlockRequest(h)), h);

    // The first five each depart from the valid A0 B0 00 00 FC in one way: instruction, length,
    // class, a byte short, a byte over. The last is a music block request.
    const Bytes others[] = {{0xA0, 0xB2, 0x00, 0x00, 0xFC}, {0xA0, 0xB0, 0x00, 0x00, 0xFB},
                            {0x00, 0xB0, 0x00, 0x00, 0xFC}, {0xA0, 0xB0, 0x00, 0x00},
                            {0xA0, 0xB0, 0x00, 0x00, 0xFC, 0x00}, {0xA0, 0xCF, 0x00, 0x00, 0x00}};
    for (const Bytes& command : others) EXPECT_FALSE(parseGraphicsBlockRequest(command)) << command.size();
}

TEST(GraphicsProtocol, OnlyFullBlocksEndingIn9000AreValid) {
    struct Case { Bytes answer; bool valid; };
    // The sizes on either side of 252 pin the exact length, and the empty answer has no status
    // word to read at all.
    const Case cases[] = {
        {answer(252, 0x90, 0x00), true},
        {answer(251, 0x90, 0x00), false},
        {answer(253, 0x90, 0x00), false},
        {answer(252, 0x90, 0x01), false},
        {answer(252, 0x9D, 0x00), false},
        {answer(0, 0x90, 0x00), false},
        {Bytes{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isGraphicsBlock(c.answer), c.valid) << c.answer.size();
}

TEST(MusicProtocol, BlocksNeed9DAndAnAcceptedSecondByte) {
    const std::uint8_t accepted[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x11,
                                     0x12, 0x13, 0x14, 0x15, 0x20};
    int acceptedCount = 0;
    // The counter is wider than a byte because a std::uint8_t would wrap from 0xFF to 0 and the
    // loop would never end.
    for (unsigned sw2 = 0; sw2 <= 0xFF; ++sw2) {
        const bool expected = std::find(std::begin(accepted), std::end(accepted), sw2) != std::end(accepted);
        EXPECT_EQ(isMusicBlock(answer(256, 0x9D, std::uint8_t(sw2))), expected) << sw2;
        acceptedCount += acceptedMusicStatus(std::uint16_t(0x9D00 | sw2));
        EXPECT_FALSE(acceptedMusicStatus(std::uint16_t(0x9000 | sw2))) << sw2;
    }
    // The loop holds isMusicBlock to the list value by value; this total holds acceptedMusicStatus
    // to the list's size.
    EXPECT_EQ(acceptedCount, 13);
    EXPECT_FALSE(isMusicBlock(answer(255, 0x9D, 0x00)));
    EXPECT_FALSE(isMusicBlock(answer(257, 0x9D, 0x00)));
    const auto request = musicBlockRequest(0x0102);
    EXPECT_EQ(Bytes(request.begin(), request.end()), (Bytes{0xA0, 0xCF, 0x01, 0x02, 0x00}));
}

TEST(SampleProtocol, ChunkCommandCarriesOffsetLengthAndBytes) {
    // 255 is the most a one-byte length field can state, so the whole command is 5 + 255 = 260
    // bytes.
    const Bytes chunk(255, 0x7F);
    const SampleChunkCommand command = sampleChunkCommand(sampleLoadB(3), 0x7EFF, chunk);
    const ByteView sent = command.view();
    ASSERT_EQ(sent.size(), 260u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5), (Bytes{0xA0, 0xB3, 0x7E, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(sent.begin() + 5, sent.end()), chunk);
    EXPECT_EQ(sampleLoadA(5), 0xA5);
    // An empty chunk still yields the five header bytes.
    EXPECT_EQ(sampleChunkCommand(sampleLoadA(1), 0, {}).view().size(), 5u);
}

TEST(StatusWords, OnlyReceivedBytesCount) {
    // The status is the last two bytes, whatever precedes them; a lone byte gives 0.
    EXPECT_EQ(statusWordOf(Bytes{0x01, 0x6A, 0x82}), 0x6A82);
    EXPECT_EQ(statusWordOf(Bytes{0x90}), 0);
    EXPECT_TRUE(isStatusOk(Bytes{0x90, 0x00}));
    // Ending in 9000 is not enough here: the answer must be those two bytes alone.
    EXPECT_FALSE(isStatusOk(Bytes{0x00, 0x90, 0x00}));
    EXPECT_TRUE(beginsWithStatusOk(Bytes{0x90, 0x00, 0x01}));
    EXPECT_FALSE(beginsWithStatusOk(Bytes{0x90}));
}

}  // namespace
}  // namespace vemra
