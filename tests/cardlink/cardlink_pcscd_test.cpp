// The card link through a real pcscd: a private one with six virtual
// readers, five of them holding a card that answers every command with its
// own number, the command and 90 00; the sixth stays empty.

#include <gtest/gtest.h>

#include <winscard.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "captured_fd.hpp"
#include "cardlink/cardlink.hpp"
#include "log/log.hpp"
#include "private_pcscd.hpp"

namespace vemra {
namespace {

using testing::Bytes;
using testing::CapturedFd;
using testing::PrivatePcscd;
using testing::VirtualCard;

constexpr std::size_t cardCount = 5;
constexpr std::size_t emptySlot = 5;

// The readers pcscd lists, through a context of the test's own.
std::vector<std::string> listReaders(SCARDCONTEXT context) {
    std::array<char, 1024> list{};
    DWORD length = list.size();
    if (SCardListReaders(context, nullptr, list.data(), &length) != SCARD_S_SUCCESS) return {};
    std::vector<std::string> names;
    for (std::size_t at = 0; at + 1 < length;) {
        names.emplace_back(list.data() + at);
        at += names.back().size() + 1;
    }
    return names;
}

// Every slot listed and every card seen as present, or false after ten seconds.
bool waitUntilReady(std::vector<std::string>& names, std::size_t slots) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    bool ready = false;
    for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
        names = listReaders(context);
        if (names.size() == slots) {
            std::vector<SCARD_READERSTATE> states(names.size());
            for (std::size_t i = 0; i < names.size(); ++i) {
                states[i].szReader = names[i].c_str();
                states[i].dwCurrentState = SCARD_STATE_UNAWARE;
            }
            ready = SCardGetStatusChange(context, 0, states.data(), states.size()) ==
                        SCARD_S_SUCCESS &&
                    std::count_if(states.begin(), states.end(), [](const SCARD_READERSTATE& s) {
                        return (s.dwEventState & SCARD_STATE_PRESENT) != 0;
                    }) == static_cast<long>(cardCount);
        }
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    SCardReleaseContext(context);
    return ready;
}

class CardLinkPcscdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = new PrivatePcscd{3};
        ASSERT_TRUE(service->started()) << service->output();
        ::setenv("PCSCLITE_CSOCK_NAME", service->socket().c_str(), 1);
        for (std::size_t slot = 0; slot < cardCount; ++slot) {
            cards[slot] = std::make_unique<VirtualCard>(
                service->slotPort(slot), [slot](const Bytes& command) {
                    Bytes answer{static_cast<std::uint8_t>(slot)};
                    answer.insert(answer.end(), command.begin(), command.end());
                    answer.insert(answer.end(), {0x90, 0x00});
                    return answer;
                });
        }
        std::vector<std::string> names;
        ASSERT_TRUE(waitUntilReady(names, service->slotCount())) << service->output();
        // Slot s of entry e is "Vemra Reader <A+e> nn 0<s>".
        for (std::size_t slot = 0; slot < service->slotCount(); ++slot) {
            const std::string entry = "Vemra Reader " + std::string(1, 'A' + slot / 2) + " ";
            const std::string ending = " 0" + std::to_string(slot % 2);
            for (const std::string& name : names)
                if (name.starts_with(entry) && name.ends_with(ending)) readerNames[slot] = name;
        }
    }
    static void TearDownTestSuite() {
        for (auto& card : cards) card.reset();
        delete service;
        service = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(service, nullptr);
        char pattern[] = "/tmp/vemra-cardlink-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        logPath = directory + "/log";
        ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig(logPath)));
        standardError.emplace(STDERR_FILENO);
    }
    void TearDown() override {
        standardError.reset();
        logTeardown();
        ::unlink(logPath.c_str());
        ::rmdir(directory.c_str());
    }

    std::string log() const {
        std::ifstream in{logPath};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    static inline PrivatePcscd* service = nullptr;
    static inline std::array<std::unique_ptr<VirtualCard>, cardCount> cards;
    static inline std::array<std::string, 6> readerNames;

    std::string directory;
    std::string logPath;
    std::optional<CapturedFd> standardError;
};

TEST_F(CardLinkPcscdTest, FindsTheReaderByItsExactNameAmongSeveralAndExchanges) {
    const std::string& wanted = readerNames[3];
    ASSERT_FALSE(wanted.empty());
    const Result<CardLink*> selected = cardSelect(heapAllocator(), wanted);
    ASSERT_TRUE(selected);
    CardLink* link = selected.value();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->readerName, wanted);
    EXPECT_TRUE(link->connected);
    EXPECT_EQ(link->protocol, static_cast<PcscDword>(SCARD_PROTOCOL_T0));

    const Bytes command{0x80, 0xCA, 0x00, 0x00, 0x02};
    std::array<std::uint8_t, 254> buffer{};
    const Result<ByteView> answer = cardTransmit(*link, command, buffer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Bytes(answer.value().begin(), answer.value().end()),
              (Bytes{3, 0x80, 0xCA, 0x00, 0x00, 0x02, 0x90, 0x00}));

    EXPECT_TRUE(cardRelease(heapAllocator(), link));
    EXPECT_NE(log().find("reader__select=\"" + wanted + "\""), std::string::npos) << log();
    EXPECT_EQ(standardError->text(), "");
}

TEST_F(CardLinkPcscdTest, AMissingReaderIsNotFound) {
    // A prefix of every listed name, and a name nowhere in the list.
    for (const std::string wanted : {"Vemra Reader A", "No Such Reader 00 00"}) {
        const Result<CardLink*> selected = cardSelect(heapAllocator(), wanted);
        ASSERT_TRUE(selected) << wanted;
        EXPECT_EQ(selected.value(), nullptr) << wanted;
    }
    EXPECT_NE(log().find("Could not find the desired reader."), std::string::npos) << log();
    EXPECT_EQ(standardError->text(), "");
}

TEST_F(CardLinkPcscdTest, AReaderWithoutACardFailsToConnect) {
    const Result<CardLink*> selected = cardSelect(heapAllocator(), readerNames[emptySlot]);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), Error::SCardFailed);
    EXPECT_EQ(standardError->text(), "error(tolix): SCardConnect failed: reason=8010000C.\n");
    EXPECT_NE(log().find("Connecting to card failed."), std::string::npos) << log();
}

TEST_F(CardLinkPcscdTest, FiveLinksExchangeAtOnceEachOnItsOwnContext) {
    std::array<CardLink*, cardCount> links{};
    std::set<PcscContext> contexts;
    for (std::size_t slot = 0; slot < cardCount; ++slot) {
        const Result<CardLink*> selected = cardSelect(heapAllocator(), readerNames[slot]);
        ASSERT_TRUE(selected) << slot;
        ASSERT_NE(selected.value(), nullptr) << slot;
        links[slot] = selected.value();
        contexts.insert(links[slot]->context);
    }
    EXPECT_EQ(contexts.size(), cardCount);

    std::array<int, cardCount> wrongAnswers{};
    std::vector<std::thread> workers;
    for (std::size_t slot = 0; slot < cardCount; ++slot) {
        workers.emplace_back([&, slot] {
            std::array<std::uint8_t, 258> buffer{};
            for (std::uint8_t round = 0; round < 50; ++round) {
                const Bytes command{0x80, 0x10, round, static_cast<std::uint8_t>(slot), 0x00};
                const Result<ByteView> answer = cardTransmit(*links[slot], command, buffer);
                Bytes expected{static_cast<std::uint8_t>(slot)};
                expected.insert(expected.end(), command.begin(), command.end());
                expected.insert(expected.end(), {0x90, 0x00});
                if (!answer || Bytes(answer.value().begin(), answer.value().end()) != expected)
                    ++wrongAnswers[slot];
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(wrongAnswers, (std::array<int, cardCount>{}));

    for (CardLink* link : links) EXPECT_TRUE(cardRelease(heapAllocator(), link));
    EXPECT_EQ(standardError->text(), "");
}

}  // namespace
}  // namespace vemra
