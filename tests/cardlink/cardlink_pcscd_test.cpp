// The card link through a real pcscd: the private card service with four
// graphics cards and a music card in five of its six readers; the spare
// reader "Vemra Card C 00 01" never holds a card.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cardlink/cardlink.hpp"
#include "log/log.hpp"
#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testsupport/captured_fd.hpp"
#include "testsupport/files.hpp"

namespace vemra {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::CapturedFd;
using test::CardService;
using test::CardServiceOptions;

constexpr std::size_t cardCount = 5;  // four graphics cards, then the music card
constexpr const char* spareReader = "Vemra Card C 00 01";
// Every card answers this block with a status word of its own (6F 00 ..
// 6F 04), so a link that reached another card than the one it named shows.
constexpr std::uint16_t markedBlock = 7;

const Bytes selectGraphics{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05, 0x1A};
const Bytes selectMusic{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x07, 0xB9, 0x05, 0x1A};

Bytes graphicsBlockRequest(std::uint16_t frame, std::uint8_t half) {
    return {0xA0, static_cast<std::uint8_t>(0xB0 + half), static_cast<std::uint8_t>(frame >> 8),
            static_cast<std::uint8_t>(frame), 0xFC};
}

Bytes musicBlockRequest(std::uint16_t counter) {
    return {0xA0, 0xCF, static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter), 0x00};
}

// What card `slot` answers to block request `block` of the exchange below.
Bytes expectedBlock(std::size_t slot, std::uint16_t block) {
    Bytes answer;
    std::uint8_t sw1 = 0x90;
    std::uint8_t sw2 = 0x00;
    if (slot < 4) {
        const cards::HalfFrameCells half = cards::halfFrame(block / 2, static_cast<std::uint8_t>(block % 2));
        answer.assign(half.begin(), half.end());
    } else {
        const cards::MusicBlock music = cards::musicBlock(cards::builtInSamples(), block);
        answer.assign(music.begin(), music.end());
        sw1 = 0x9D;
        sw2 = cards::musicBlockSw2(block);
    }
    if (block == markedBlock) {
        sw1 = 0x6F;
        sw2 = static_cast<std::uint8_t>(slot);
    }
    answer.insert(answer.end(), {sw1, sw2});
    return answer;
}

Bytes bytes(const Result<ByteView>& answer) {
    return answer ? Bytes(answer.value().begin(), answer.value().end()) : Bytes{};
}

// A service of its own for every test, so that no test sees the block
// counts another one left in the cards.
class CardLinkPcscdTest : public ::testing::Test {
protected:
    void SetUp() override {
        CardServiceOptions options;
        for (std::size_t slot = 0; slot < cardCount; ++slot)
            options.cardOptions.push_back((slot < 4 ? "gfx" + std::to_string(slot) : std::string{"msx"}) +
                                          ":sw@" + std::to_string(markedBlock) + "=6F0" + std::to_string(slot));
        service.emplace(options);
        ASSERT_TRUE(service->started()) << service->failure();
        for (unsigned card = 0; card < 4; ++card) readers[card] = service->graphicsReader(card);
        readers[4] = service->musicReader();

        directory.emplace("vemra-cardlink");
        ASSERT_FALSE(directory->path().empty());
        logPath = directory->file("log");
        ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig(logPath)));
        logging = true;
        standardError.emplace(STDERR_FILENO);
    }
    void TearDown() override {
        standardError.reset();
        if (logging) logTeardown();
        directory.reset();
    }

    std::string log() const {
        (void)logFlush(std::chrono::seconds{10});  // the log's writer has written what was handed over
        std::ifstream in{logPath};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    std::optional<CardService> service;
    std::array<std::string, cardCount> readers;
    std::optional<test::TempDir> directory;
    std::string logPath;
    bool logging = false;
    std::optional<CapturedFd> standardError;
};

TEST_F(CardLinkPcscdTest, FindsTheReaderByItsExactNameAmongSeveralAndExchanges) {
    // Not the first reader listed, and "Vemra Card A 00 00" before it only
    // differs in its last character.
    const std::string wanted = readers[1];
    ASSERT_EQ(wanted, "Vemra Card A 00 01");
    Result<OwnedCardLink> selected = cardSelect(heapAllocator(), wanted);
    ASSERT_TRUE(selected) << name(selected.error());
    CardLink* link = selected.value().take();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->readerName, wanted);
    EXPECT_TRUE(link->connected);
    EXPECT_EQ(link->protocol, pcsc::protocolT0);

    std::array<std::uint8_t, responseLengthLimit> buffer{};
    EXPECT_EQ(bytes(cardTransmit(*link, selectGraphics, buffer)), (Bytes{0x90, 0x00}));
    const Bytes block = bytes(cardTransmit(*link, graphicsBlockRequest(0, 0), buffer));
    EXPECT_EQ(block.size(), 254u);
    EXPECT_EQ(block, expectedBlock(1, 0));

    EXPECT_TRUE(cardRelease(link));
    EXPECT_NE(log().find("reader__select=\"" + wanted + "\""), std::string::npos) << log();
    EXPECT_EQ(standardError->text(), "");
}

TEST_F(CardLinkPcscdTest, AMissingReaderIsNotFound) {
    // A prefix of listed names, a listed name with more after it, and a name
    // nowhere in the list.
    for (const std::string wanted : {"Vemra Card A 00", "Vemra Card A 00 00 0", "No Such Reader 00 00"}) {
        const Result<OwnedCardLink> selected = cardSelect(heapAllocator(), wanted);
        ASSERT_TRUE(selected) << wanted << ": " << name(selected.error());
        EXPECT_FALSE(selected.value()) << wanted;
    }
    EXPECT_NE(log().find("Could not find the desired reader."), std::string::npos) << log();
    EXPECT_EQ(standardError->text(), "");
}

TEST_F(CardLinkPcscdTest, AReaderWithoutACardFailsToConnect) {
    const Result<OwnedCardLink> selected = cardSelect(heapAllocator(), spareReader);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), Error::SCardFailed);
    // pcscd's SCARD_E_NO_SMARTCARD.
    EXPECT_EQ(standardError->text(), "error(tolix): SCardConnect failed: reason=8010000C.\n");
    EXPECT_NE(log().find("Connecting to card failed."), std::string::npos) << log();
}

TEST_F(CardLinkPcscdTest, FiveLinksExchangeAtOnceEachOnItsOwnContext) {
    std::array<CardLink*, cardCount> links{};
    std::set<PcscContext> contexts;
    for (std::size_t slot = 0; slot < cardCount; ++slot) {
        Result<OwnedCardLink> selected = cardSelect(heapAllocator(), readers[slot]);
        ASSERT_TRUE(selected) << readers[slot] << ": " << name(selected.error());
        ASSERT_TRUE(selected.value()) << readers[slot];
        links[slot] = selected.value().take();
        contexts.insert(links[slot]->context);
    }
    EXPECT_EQ(contexts.size(), cardCount);

    // Each thread's first wrong answer; empty when all were right.
    std::array<std::string, cardCount> problems;
    std::vector<std::thread> workers;
    for (std::size_t slot = 0; slot < cardCount; ++slot) {
        workers.emplace_back([&, slot] {
            const bool music = slot == 4;
            std::array<std::uint8_t, responseLengthLimit> buffer{};
            if (bytes(cardTransmit(*links[slot], music ? selectMusic : selectGraphics, buffer)) !=
                Bytes{0x90, 0x00}) {
                problems[slot] = "SELECT";
                return;
            }
            for (std::uint16_t block = 0; block < 50; ++block) {
                const Bytes request = music ? musicBlockRequest(block)
                                            : graphicsBlockRequest(block / 2, static_cast<std::uint8_t>(block % 2));
                if (bytes(cardTransmit(*links[slot], request, buffer)) != expectedBlock(slot, block)) {
                    problems[slot] = "block " + std::to_string(block);
                    return;
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(problems, (std::array<std::string, cardCount>{}));

    for (CardLink* link : links) EXPECT_TRUE(cardRelease(link));
    EXPECT_EQ(standardError->text(), "");
}

}  // namespace
}  // namespace vemra
