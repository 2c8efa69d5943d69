// The graphics worker over scripted cards: each assignment fetched once,
// bad answers logged and stopped on.

#include "graphics/graphics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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

const Bytes selectCommand{graphicsAppletSelect.begin(), graphicsAppletSelect.end()};

// 252 cells derived from the command, then the status word.
Bytes halfFrameAnswer(ByteView command, std::uint8_t sw1 = 0x90, std::uint8_t sw2 = 0x00) {
    Bytes answer(graphicsAnswerSize);
    for (std::size_t i = 0; i < graphicsCellCount; ++i)
        answer[i] = static_cast<std::uint8_t>(command[1] + command[2] * 3 + command[3] + i);
    answer[graphicsCellCount] = sw1;
    answer[graphicsCellCount + 1] = sw2;
    return answer;
}

// Starts one worker on the card named "Gfx"; its job, or nullptr.
GfxJob* startOnGfx(GraphicsWorkers& workers, ScriptedPcsc& cards) {
    Options options;
    options.cardGfx[0] = "Gfx";
    if (!workers.start(options, cards).ok() || workers.count() != 1) return nullptr;
    return &workers.jobs()[0];
}

// One worker on one scripted card, driven by the test as the display would.
struct OneWorker {
    void start(ScriptedCard::Script script) {
        ASSERT_TRUE(log.ready());
        card = &cards.add("Gfx", std::move(script));
        ASSERT_NE(startOnGfx(workers, cards), nullptr);
    }
    GfxJob& job() { return workers.jobs()[0]; }

    // Gives the worker a half-frame and waits until it is ready or stopped.
    bool assign(HalfFrame next) {
        job().frame = next.frame;
        job().half = next.half;
        if (job().hold.load() == 1)
            job().set(job().hold, 0);
        else
            job().set(job().ready, 0);
        return waitUntilFor(job().wake, [&] { return job().ready.load() == 1 || job().running.load() == 0; }, 5s);
    }

    LogCapture log;
    ScriptedPcsc cards;
    ScriptedCard* card = nullptr;
    GraphicsWorkers workers{heapAllocator()};
};

CardAnswer answerEverything(ByteView command) {
    return CardAnswer{0, command[1] == 0xA4 ? Bytes{0x90, 0x00} : halfFrameAnswer(command)};
}

// The worker is stopped (joined) before its card's commands are read: they
// are then all it ever sent, so a request it should not have made shows
// however late it would have come. The stop reaches it whatever it waits
// for: held, or with a block the display has not taken.
TEST(GraphicsWorker, FetchesEachAssignmentOnceAndHandsItOver) {
    const Bytes first{0xA0, 0xB1, 0x12, 0x34, 0xFC};
    const Bytes second{0xA0, 0xB0, 0xFF, 0xFF, 0xFC};
    struct Case {
        std::string name;
        std::vector<HalfFrame> assignments;
        std::vector<Bytes> sent;
    };
    const Case cases[] = {
        {"held: the SELECT and nothing else", {}, {selectCommand}},
        {"ready and not yet taken: no further request", {{0x1234, 1}}, {selectCommand, first}},
        {"each hand-over: one request", {{0x1234, 1}, {0xFFFF, 0}}, {selectCommand, first, second}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneWorker worker;
        ASSERT_NO_FATAL_FAILURE(worker.start(answerEverything));
        ASSERT_TRUE(worker.card->waitForCommands(1, 5s));
        for (const HalfFrame& next : c.assignments) {
            ASSERT_TRUE(worker.assign(next));
            ASSERT_EQ(worker.job().ready.load(), 1);
            const Bytes asked = worker.card->commands().back();
            EXPECT_EQ(Bytes(worker.job().block.begin(), worker.job().block.end()), halfFrameAnswer(asked));
        }
        worker.workers.stop();
        EXPECT_EQ(worker.card->commands(), c.sent);
        if (c.assignments.size() < 2) continue;

        const auto g1 = worker.log.linesWith("(main.jobGfx)\" id=0 frame=");
        ASSERT_EQ(g1.size(), 2u);
        EXPECT_EQ(g1[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxBlockRequest)} + "\" id=0 frame=\"4660:1\"");
        EXPECT_EQ(g1[1], "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxBlockRequest)} + "\" id=0 frame=\"65535:0\"");
        const auto g2 = worker.log.linesWith("capdu__scanline");
        ASSERT_EQ(g2.size(), 2u);
        const std::string g2Start = "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxExchange)} +
                                    "\" capdu__scanline=\"A0B11234FC\" rapdu__scanline=\"";
        EXPECT_TRUE(g2[0].starts_with(g2Start)) << g2[0];
        EXPECT_EQ(g2[0].size(), g2Start.size() + 2 * graphicsAnswerSize + 1);
        EXPECT_TRUE(g2[0].ends_with("9000\""));
    }
}

TEST(GraphicsWorker, StopsOnABadAnswerAfterLoggingIt) {
    struct Case {
        std::string name;
        CardAnswer answer;
        std::string record;  // the stop record
        bool logsExchange;
    };
    const Case cases[] = {
        {"wrong status", {0, halfFrameAnswer(Bytes{0, 0xB0, 0, 0, 0}, 0x6F, 0x00)},
         "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxResponseInvalid)} + "\" id=0 message=\"Response is invalid. Stopping...\"", true},
        {"short", {0, Bytes(253, 0x90)},
         "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxResponseInvalid)} + "\" id=0 message=\"Response is invalid. Stopping...\"", true},
        {"empty", {0, {}},
         "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxResponseInvalid)} + "\" id=0 message=\"Response is invalid. Stopping...\"", true},
        {"exchange fails", {pcsc::removedCard, {}},
         "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxTransmitFailed)} + "\" id=0 message=\"Failed to transceive. Stopping...\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedPcsc cards;
        cards.add("Gfx", [&](ByteView command) {
            return command[1] == 0xA4 ? CardAnswer{0, {0x90, 0x00}} : c.answer;
        });
        GraphicsWorkers workers{heapAllocator()};
        GfxJob* started = startOnGfx(workers, cards);
        ASSERT_NE(started, nullptr);
        GfxJob& j = *started;
        j.set(j.hold, 0);
        ASSERT_TRUE(waitUntilFor(j.wake, [&] { return j.running.load() == 0; }, 5s));
        EXPECT_EQ(j.ready.load(), 0);
        workers.stop();

        const auto lines = log.linesWith("(main.jobGfx)");
        ASSERT_EQ(lines.size(), c.logsExchange ? 3u : 1u);
        if (c.logsExchange) {
            EXPECT_EQ(lines[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxBlockRequest)} + "\" id=0 frame=\"0:0\"");
            EXPECT_NE(lines[1].find("capdu__scanline=\"A0B00000FC\""), std::string::npos);
        }
        EXPECT_EQ(lines.back(), c.record);
    }
}

TEST(GraphicsWorker, AFailedSelectStopsSilently) {
    for (const Bytes& answer : {Bytes{0x6A, 0x82}, Bytes{0x6D, 0x00}, Bytes{}, Bytes{0x90}}) {
        LogCapture log;
        ScriptedPcsc cards;
        ScriptedCard& gfx = cards.add("Gfx", [&](ByteView) { return CardAnswer{0, answer}; });
        GraphicsWorkers workers{heapAllocator()};
        GfxJob* started = startOnGfx(workers, cards);
        ASSERT_NE(started, nullptr);
        GfxJob& j = *started;
        ASSERT_TRUE(waitUntilFor(j.wake, [&] { return j.running.load() == 0; }, 5s));
        j.set(j.hold, 0);
        workers.stop();
        EXPECT_EQ(gfx.commands().size(), 1u);
        EXPECT_TRUE(log.linesWith("(main.jobGfx)").empty());
    }
}

// Two scripted services alive at once, as a fixture's and a case's own:
// each sees its own link's calls only, so neither silently takes over the
// other's cards.
TEST(GraphicsWorker, TwoServicesSeeOnlyTheirOwnLinksCalls) {
    OneWorker held;
    ASSERT_NO_FATAL_FAILURE(held.start(answerEverything));
    ASSERT_TRUE(held.card->waitForCommands(1, 5s));
    OneWorker fetching;
    ASSERT_NO_FATAL_FAILURE(fetching.start(answerEverything));
    ASSERT_TRUE(fetching.assign({0, 0}));
    fetching.workers.stop();
    held.workers.stop();

    using Calls = std::vector<std::string>;
    EXPECT_EQ(held.cards.calls(), (Calls{"establish", "list", "connect", "transmit", "cancel", "release"}));
    EXPECT_EQ(fetching.cards.calls(),
              (Calls{"establish", "list", "connect", "transmit", "transmit", "cancel", "release"}));
}

// With CardLoss::reconnect a card that fails is reached again on a fresh
// context, selected again, and handed its next half-frame only by the display
// (away 2 to 0); the old context is given back, and tries are not logged.
TEST(GraphicsReconnect, CardThatFailsIsReachedAgainAndWaitsForItsNextHalfFrame) {
    LogCapture log;
    ASSERT_TRUE(log.ready());
    ScriptedPcsc cards;
    std::atomic<int> failing{0};  // block answers still to fail
    ScriptedCard& gfx = cards.add("Gfx", [&](ByteView command) {
        if (command[1] == 0xA4) return CardAnswer{0, {0x90, 0x00}};
        if (failing > 0 && failing-- > 0) return CardAnswer{pcsc::removedCard, {}};
        return CardAnswer{0, halfFrameAnswer(command)};
    });
    Options options;
    options.cardGfx[0] = "Gfx";
    GraphicsWorkers workers{heapAllocator(), CardLoss::reconnect};
    ASSERT_TRUE(workers.start(options, cards).ok());
    GfxJob& job = workers.jobs()[0];
    failing = 1;
    job.set(job.hold, 0);

    // Back, and waiting: no block is asked for until the display hands one over.
    ASSERT_TRUE(waitUntilFor(job.wake, [&] { return job.away.load() == Away::back; }, 5s));
    EXPECT_EQ(job.running.load(), 1);
    EXPECT_EQ(job.ready.load(), 0);
    EXPECT_EQ(cards.openContexts(), 1u) << "the old context was not given back";
    const std::vector<Bytes> beforeHandOver = gfx.commands();
    ASSERT_EQ(beforeHandOver.size(), 3u);
    EXPECT_EQ(beforeHandOver[2], selectCommand);

    job.frame = 7;
    job.half = 1;
    job.set(job.away, Away::inShow);
    ASSERT_TRUE(waitUntilFor(job.wake, [&] { return job.ready.load() == 1; }, 5s));
    EXPECT_EQ(gfx.commands().back(), (Bytes{0xA0, 0xB1, 0x00, 0x07, 0xFC}));
    workers.stop();
    EXPECT_EQ(cards.openContexts(), 0u);

    const auto lines = log.linesWith("id=0");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(goldenSrc(records::gfxTransmitFailed)), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("@l=WARN @src=\"" + std::string{goldenSrc(records::cardReconnecting)} +
                                     "\" id=0 message=\"Card lost. Reconnecting every second...\" reader=Gfx away__ms="))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("@l=INFO @src=\"" + std::string{goldenSrc(records::cardBack)} +
                                     "\" id=0 message=\"Card is back.\" away__ms="))
        << lines[2];
    EXPECT_EQ(lines[3], "@l=INFO @src=\"" + std::string{goldenSrc(records::gfxBlockRequest)} + "\" id=0 frame=\"7:1\"");
    // The reader search of the tries is not logged: only the start-up's.
    EXPECT_EQ(log.linesWith("reader__name__search=").size(), 1u);
}

// A card that stays away is tried again and again, with one record for all
// the tries, until the stop.
TEST(GraphicsReconnect, CardThatStaysAwayIsTriedQuietlyUntilTheStop) {
    LogCapture log;
    ASSERT_TRUE(log.ready());
    ScriptedPcsc cards;
    std::atomic<bool> present{true};
    ScriptedCard& gfx = cards.add("Gfx", [&](ByteView command) {
        if (!present) return CardAnswer{pcsc::removedCard, {}};
        return CardAnswer{0, command[1] == 0xA4 ? Bytes{0x90, 0x00} : halfFrameAnswer(command)};
    });
    Options options;
    options.cardGfx[0] = "Gfx";
    GraphicsWorkers workers{heapAllocator(), CardLoss::reconnect};
    ASSERT_TRUE(workers.start(options, cards).ok());
    GfxJob& job = workers.jobs()[0];
    ASSERT_TRUE(gfx.waitForCommands(1, 5s));
    present = false;
    job.set(job.hold, 0);
    // SELECT, the block that fails, then a SELECT for each try: the first at
    // once, the next a second later.
    ASSERT_TRUE(gfx.waitForCommands(4, 5s));
    workers.stop();
    EXPECT_EQ(job.away.load(), Away::reaching);
    EXPECT_EQ(cards.openContexts(), 0u);
    EXPECT_EQ(log.linesWith(std::string{goldenSrc(records::cardReconnecting)}).size(), 1u);
    EXPECT_TRUE(log.linesWith(std::string{goldenSrc(records::cardBack)}).empty());
    EXPECT_EQ(log.linesWith("reader__name__search=").size(), 1u);
}

TEST(GraphicsStartUp, ConnectsLeadingCardsAndStopsThemWhenOneIsMissing) {
    struct Case {
        std::vector<std::string> options;  // per card index, "" = absent
        std::size_t started;               // workers running after the start-up
        bool ok;
    };
    const Case cases[] = {
        {{"A", "B", "", "D"}, 2, true},          // the option after the gap is ignored
        {{"", "B"}, 0, true},                    // --card-gfx-1 alone: no card at all
        {{"A", "B", "Missing", "D"}, 2, false},  // cards 0 and 1 run until the stop
        {{"A", "B", "C", "D"}, 4, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ScriptedPcsc cards;
        for (const char* reader : {"A", "B", "C", "D"})
            cards.add(reader, [](ByteView) { return CardAnswer{0, {0x90, 0x00}}; });
        Options options;
        for (std::size_t i = 0; i < c.options.size(); ++i)
            if (!c.options[i].empty()) options.cardGfx[i] = c.options[i];
        GraphicsWorkers workers{heapAllocator()};
        const Status started = workers.start(options, cards);
        EXPECT_EQ(started.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(started.error(), Error::CardSelectFailed);
        }
        EXPECT_EQ(workers.count(), c.started);
        // The missing reader's search left nothing open; each started card is connected.
        EXPECT_EQ(cards.openContexts(), c.started);
        workers.stop();
        EXPECT_EQ(cards.openContexts(), 0u) << "a card was not released";
        // Searched readers appear in the link's own records; the one after a gap never does.
        const auto searches = log.linesWith("reader__name__search=");
        EXPECT_EQ(searches.size(), c.ok ? c.started : 3u);
    }
}

}  // namespace
}  // namespace vemra
