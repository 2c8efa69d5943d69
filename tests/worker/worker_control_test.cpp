// The worker control both card pipelines share: a stop request reaches a
// worker whatever it waits for, and a worker's card is released only after
// the worker has ended.

#include "worker/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>

#include "testsupport/deadline.hpp"
#include "testsupport/failing_allocator.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CardAnswer;
using test::ScriptedPcsc;

// A job with a hand-over flag, as the graphics pipeline has: the worker's turn
// comes when hold is clear and its last block was taken.
struct HandOverJob : WorkerControl {
    std::atomic<std::uint8_t> ready{0};
    std::atomic<std::uint32_t> served{0};
    std::atomic<bool> ended{false};
};

// Serving takes no time, so the worker spends its life in awaitTurn.
void serveBlocks(HandOverJob& job) noexcept {
    while (job.awaitTurn([&] { return job.ready.load() == 0; })) {
        job.served.fetch_add(1);
        job.set(job.ready, 1);
    }
    job.ended.store(true);
}

// The stop comes while the worker is held, while it waits for its block to be
// taken, and at random points of a busy hand-over, where it may be checking
// its condition or about to sleep.
TEST(WorkerControl, StopReachesAWorkerInEveryState) {
    enum class State { held, blockWaiting, handingOver };
    std::mt19937 random{7};
    for (State state : {State::held, State::blockWaiting, State::handingOver}) {
        for (int round = 0; round < 200; ++round) {
            HandOverJob job;
            Result<WorkerThread> worker = startWorkerThread<serveBlocks>(heapAllocator(), job);
            ASSERT_TRUE(worker.ok());
            if (state != State::held) {
                job.set(job.hold, 0);
                ASSERT_TRUE(waitUntilFor(job.wake, [&] { return job.ready.load() == 1; }, 10s));
            }
            if (state == State::handingOver) {
                const int handOvers = static_cast<int>(random() % 20);
                for (int i = 0; i < handOvers; ++i) {
                    job.set(job.ready, 0);
                    ASSERT_TRUE(waitUntilFor(job.wake, [&] { return job.ready.load() == 1; }, 10s));
                }
                job.set(job.ready, 0);  // the worker is now anywhere in its turn
            }
            job.set(job.running, 0);
            const bool ended = test::becomesTrueWithin(job.ended, 10s);
            job.wake.notify();  // lets a worker that missed the stop end, so the join returns
            worker.value().join();
            ASSERT_TRUE(ended) << "a stop request was lost: the worker still waited";
            if (state == State::held) {
                EXPECT_EQ(job.served.load(), 0u) << "a held worker served a block";
            }
        }
    }
}

struct LinkWatcher : WorkerControl {
    ScriptedPcsc* cards = nullptr;
    std::atomic<long> openAtEnd{-1};  // the cards' open links when the worker ended
};

void watchLink(LinkWatcher& job) noexcept {
    while (job.awaitTurn()) {
    }
    job.openAtEnd.store(static_cast<long>(job.cards->openContexts()));
}

// One card behind a scripted PC/SC service, selected and ready to lend.
class CardWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cards.add("Card", [](ByteView) { return CardAnswer{0, {0x90, 0x00}}; });
        Result<OwnedCardLink> selected = cardSelect(heapAllocator(), "Card", cards);
        ASSERT_TRUE(selected && selected.value());
        link = std::move(selected).value();
        job.cards = &cards;
    }

    test::LogCapture log;
    ScriptedPcsc cards;
    OwnedCardLink link;
    LinkWatcher job;
    CardWorker worker;
};

TEST_F(CardWorkerTest, ReleasesTheCardOnlyAfterTheWorkerHasEnded) {
    ASSERT_TRUE((worker.start<watchLink>(heapAllocator(), std::move(link), job)).ok());
    EXPECT_TRUE(worker.started());
    EXPECT_NE(job.link, nullptr);
    worker.stop();
    EXPECT_EQ(job.openAtEnd.load(), 1) << "the card was released while its worker ran";
    EXPECT_EQ(cards.openContexts(), 0u);
    EXPECT_EQ(job.link, nullptr);
    EXPECT_FALSE(worker.started());
    worker.stop();  // a second stop does nothing
}

TEST_F(CardWorkerTest, AThreadThatCannotStartReleasesTheCard) {
    test::FailingAllocator noMemory{0};
    const Status started = worker.start<watchLink>(noMemory, std::move(link), job);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), Error::OutOfMemory);
    EXPECT_FALSE(worker.started());
    EXPECT_EQ(job.link, nullptr);
    EXPECT_EQ(cards.openContexts(), 0u);
}

// What the overlay is told of a card: a stop outranks an outage, an outage a
// request in flight, and a request counts as waiting from the freeze limit on.
TEST(WorkerControl, FiguresFollowTheFlagsAndTheFreezeLimit) {
    constexpr std::int64_t now = 100'000'000'000;
    constexpr std::int64_t freeze = std::chrono::nanoseconds{std::chrono::milliseconds{freezeMs}}.count();
    struct Case {
        const char* name;
        std::uint8_t running;
        Away away;
        std::int64_t sentAt;     // 0: no request in flight
        std::int64_t roundTrip;  // -1: none yet
        CardState state;
        std::optional<std::int64_t> lastRoundTrip;
        std::int64_t waited;
    };
    const Case cases[] = {
        {"before its first answer", 1, Away::inShow, 0, -1, CardState::running, std::nullopt, 0},
        {"between two exchanges", 1, Away::inShow, 0, 12'000'000, CardState::running, 12'000'000, 0},
        {"a request just short of the limit", 1, Away::inShow, now - freeze + 1, 12'000'000, CardState::running,
         12'000'000, 0},
        {"a request at the limit", 1, Away::inShow, now - freeze, 12'000'000, CardState::waiting, std::nullopt, freeze},
        {"being reached again", 1, Away::reaching, now - 2 * freeze, 5, CardState::away, std::nullopt, 0},
        {"back, waiting for its turn", 1, Away::back, 0, 5, CardState::away, std::nullopt, 0},
        {"stopped while away", 0, Away::reaching, now - 2 * freeze, 5, CardState::stopped, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerControl control;
        control.running = c.running;
        control.away = c.away;
        control.exchangeSentAt = c.sentAt;
        control.lastRoundTrip = c.roundTrip;
        const CardFigures figures = control.figures(now);
        EXPECT_EQ(figures.state, c.state);
        EXPECT_EQ(figures.lastRoundTrip ? std::optional{figures.lastRoundTrip->count()} : std::nullopt,
                  c.lastRoundTrip);
        EXPECT_EQ(figures.waited.count(), c.waited);
    }
}

}  // namespace
}  // namespace vemra
