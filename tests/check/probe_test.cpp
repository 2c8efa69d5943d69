// vemra-check's card probe over the scripted PC/SC service: a card that
// stops answering is reported stalled where it stopped, once the answer
// limit has passed, and the others are measured all the same.

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using check::CardState;
using check::Exchange;
using test::Bytes;
using test::CardAnswer;
using test::ScriptedPcsc;

// Long for an exchange with a scripted card, even on a machine whose every
// core is busy; short enough that waiting it out costs the test little.
constexpr auto answerLimit = 500ms;
constexpr unsigned blocks = 8;

// SELECT and block requests answered as a card of each applet answers them.
CardAnswer graphicsCard(ByteView command) {
    if (command[1] == 0xA4) return {0, {0x90, 0x00}};
    Bytes answer(graphicsAnswerSize, 0x11);
    answer[graphicsCellCount] = 0x90;
    answer[graphicsCellCount + 1] = 0x00;
    return {0, answer};
}
CardAnswer musicCard(ByteView command) {
    if (command[1] == 0xA4) return {0, {0x90, 0x00}};
    Bytes answer(musicAnswerSize, 0x80);
    answer[musicBlockSize] = 0x9D;
    answer[musicBlockSize + 1] = 0x00;
    return {0, answer};
}

check::NamedCard named(std::string option, std::string reader, bool graphics, unsigned index) {
    check::NamedCard card;
    card.option = std::move(option);
    card.reader = std::move(reader);
    card.graphics = graphics;
    card.index = index;
    return card;
}

TEST(CheckProbe, AStalledCardIsReportedWhereItStoppedAndTheOthersMeasured) {
    struct Case {
        const char* name;
        std::size_t stallAt;  // the stalled card's command: 0 its SELECT, k + 1 block k
        Exchange stalledIn;
        std::size_t block;
    };
    for (const Case c : {Case{"in its SELECT", 0, Exchange::select, 0}, Case{"at block 3", 4, Exchange::block, 3}}) {
        SCOPED_TRACE(c.name);
        ScriptedPcsc service;
        std::latch answerAgain{1};  // let go once the verdict is in
        std::size_t commands = 0;   // only the stalled card's thread counts
        service.add("Gfx 0", [&](ByteView command) {
            if (commands++ == c.stallAt) answerAgain.wait();
            return graphicsCard(command);
        });
        service.add("Gfx 1", graphicsCard);
        service.add("Msx", musicCard);
        check::PlayerPlan plan;
        plan.cards = {named("--card-gfx-0", "Gfx 0", true, 0), named("--card-gfx-1", "Gfx 1", true, 1),
                      named("--card-msx", "Msx", false, 0)};
        plan.graphicsCardsUsed = 2;

        const check::CheckRun run = check::probeCards(plan, blocks, service, answerLimit);
        answerAgain.count_down();

        ASSERT_EQ(run.cards.size(), 3u);
        const check::CardResult& stalled = run.cards[0];
        EXPECT_EQ(stalled.state, CardState::stalled);
        EXPECT_EQ(stalled.stalledIn, c.stalledIn);
        EXPECT_EQ(stalled.failedBlock, c.block);
        EXPECT_EQ(stalled.roundTripsMs.size(), c.block) << "the blocks answered before it stopped";
        for (std::size_t card : {1u, 2u}) {
            EXPECT_EQ(run.cards[card].state, CardState::ok) << card;
            EXPECT_EQ(run.cards[card].roundTripsMs.size(), blocks) << card;
        }
        EXPECT_EQ(run.abandonedThreads, 1u);

        // The thread left behind gives back its card and context once its
        // exchange returns, and reports nothing more.
        EXPECT_TRUE(service.waitForOpenContexts(0, 10s));
        EXPECT_EQ(service.journal(test::PcscCall::disconnect).size(), 3u);
    }
}

}  // namespace
}  // namespace vemra
