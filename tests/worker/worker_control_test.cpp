// The worker control both card pipelines share: a stop request reaches a
// worker whatever it waits for, and a worker's card is released only after
// the worker has ended.

#include "worker/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace vemra
