// Worker threads and the wait helper, in the states the pipelines use them:
// a stop request must reach a waiting worker whatever it is doing, and a
// thread that cannot start must say why.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>

#include "base/thread.hpp"
#include "base/wait.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;

// The shape of a graphics job: the worker waits for hold and ready to clear,
// the display for ready to be set, both for running to clear.
struct Job {
    std::atomic<std::uint8_t> running{1};
    std::atomic<std::uint8_t> hold{1};
    std::atomic<std::uint8_t> ready{0};
    std::atomic<std::uint32_t> served{0};
    WakeCounter wake;

    void store(std::atomic<std::uint8_t>& flag, std::uint8_t value) {
        flag.store(value);
        wake.notify();
    }
};

// A worker as the pipelines write it: wait, stop if asked, else serve one
// block. Serving takes no time here, so the worker spends its life waiting.
void serveBlocks(Job& job) noexcept {
    for (;;) {
        waitUntil(job.wake, [&] {
            return job.running.load() != 1 || (job.hold.load() == 0 && job.ready.load() == 0);
        });
        if (job.running.load() != 1) return;
        job.served.fetch_add(1);
        job.store(job.ready, 1);
    }
}

// Joins `worker` or fails the test, instead of hanging it, when the stop
// request was lost.
void expectEndsWithin(WorkerThread& worker, std::atomic<bool>& ended, std::chrono::seconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!ended.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ended.load()) << "a stop request was lost: the worker still waits";
    worker.join();
}

struct Tracked {
    Job job;
    std::atomic<bool> ended{false};
};

void serveAndMark(Tracked& tracked) noexcept {
    serveBlocks(tracked.job);
    tracked.ended.store(true);
}

// The stop comes while the worker is held, while it waits for the display
// to take a block, and at random points of a busy hand-over, where it may be
// checking its condition or about to sleep.
TEST(WaitHelper, StopReachesAWorkerInEveryState) {
    enum class State { held, blockWaiting, handingOver };
    std::mt19937 random{7};
    for (State state : {State::held, State::blockWaiting, State::handingOver}) {
        for (int round = 0; round < 200; ++round) {
            Tracked tracked;
            Job& job = tracked.job;
            Result<WorkerThread> worker = startWorkerThread<serveAndMark>(heapAllocator(), tracked);
            ASSERT_TRUE(worker.ok());
            if (state != State::held) {
                job.store(job.hold, 0);
                waitUntil(job.wake, [&] { return job.ready.load() == 1; });
            }
            if (state == State::handingOver) {
                const int handOvers = static_cast<int>(random() % 20);
                for (int i = 0; i < handOvers; ++i) {
                    job.store(job.ready, 0);
                    waitUntil(job.wake, [&] { return job.ready.load() == 1; });
                }
                job.store(job.ready, 0);  // the worker is now anywhere in its turn
            }
            job.store(job.running, 0);
            expectEndsWithin(worker.value(), tracked.ended, 10s);
            if (state == State::held) {
                EXPECT_EQ(job.served.load(), 0u) << "a held worker served a block";
            }
        }
    }
}

// The display and a worker can wait on one counter for different things: a
// notify must wake both, and each goes back to sleep if its own condition
// still does not hold.
struct TwoFlags {
    std::atomic<std::uint8_t> first{0};
    std::atomic<std::uint8_t> second{0};
    std::atomic<int> woke{0};
    WakeCounter wake;
};

void waitFirst(TwoFlags& s) noexcept {
    waitUntil(s.wake, [&] { return s.first.load() == 1; });
    s.woke.fetch_add(1);
}

void waitSecond(TwoFlags& s) noexcept {
    waitUntil(s.wake, [&] { return s.second.load() == 1; });
    s.woke.fetch_add(1);
}

TEST(WaitHelper, OneNotifyWakesEveryWaiterOnTheCounter) {
    TwoFlags shared;
    Result<WorkerThread> a = startWorkerThread<waitFirst>(heapAllocator(), shared);
    Result<WorkerThread> b = startWorkerThread<waitSecond>(heapAllocator(), shared);
    ASSERT_TRUE(a.ok() && b.ok());
    std::this_thread::sleep_for(20ms);  // let both fall asleep (not required for correctness)
    shared.first.store(1);
    shared.second.store(1);
    shared.wake.notify();  // one notify for both stores
    a.value().join();
    b.value().join();
    EXPECT_EQ(shared.woke.load(), 2);
}

// A timed wait that is notified returns at once with true; it does not sit
// out its time-out.
struct TimedWaiter {
    std::atomic<std::uint8_t> flag{0};
    std::atomic<bool> result{false};
    WakeCounter wake;
};

void waitLong(TimedWaiter& s) noexcept {
    s.result.store(waitUntilFor(s.wake, [&] { return s.flag.load() == 1; }, 60s));
}

TEST(WaitHelper, TimedWaitEndsOnNotifyBeforeItsTimeout) {
    TimedWaiter shared;
    const auto start = std::chrono::steady_clock::now();
    Result<WorkerThread> thread = startWorkerThread<waitLong>(heapAllocator(), shared);
    ASSERT_TRUE(thread.ok());
    std::this_thread::sleep_for(20ms);
    shared.flag.store(1);
    shared.wake.notify();
    thread.value().join();
    EXPECT_TRUE(shared.result.load());
    // Far below the time-out: woken, not timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A timed wait with nobody notifying gives up after about its time-out,
// false, even though spurious wake-ups and signals may cut single sleeps.
TEST(WaitHelper, TimedWaitWithoutNotifyReturnsFalseAfterItsTimeout) {
    WakeCounter wake;
    for (auto timeout : {0ms, 1ms, 15ms}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(waitUntilFor(wake, [] { return false; }, timeout));
        EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    }
}

struct Slow {
    std::atomic<bool> finished{false};
};

void finishLate(Slow& s) noexcept {
    std::this_thread::sleep_for(30ms);
    s.finished.store(true);
}

TEST(WorkerThread, OwnerJoinsWhenItGoes) {
    Slow slow;
    {
        Result<WorkerThread> thread = startWorkerThread<finishLate>(heapAllocator(), slow);
        ASSERT_TRUE(thread.ok());
        WorkerThread moved = std::move(thread).value();
        EXPECT_TRUE(moved.joinable());
    }
    EXPECT_TRUE(slow.finished.load());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEMRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEMRA_SANITIZED 1
#endif
#endif

// With too little address space for a 16 MiB stack, thread creation fails
// with EAGAIN: that is SystemResources, not Unexpected.
TEST(WorkerThread, NoRoomForTheStackIsSystemResources) {
#ifdef VEMRA_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than any limit this test can set";
#else
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const auto startWithoutRoom = [] {
            // Room for what the process has mapped now plus a little, not a
            // 16 MiB stack.
            long pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            if (pages == 0) ::_exit(2);
            const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + 4 * 1024 * 1024;
            const rlimit addressSpace{limit, limit};
            if (::setrlimit(RLIMIT_AS, &addressSpace) != 0) ::_exit(3);
            Slow unused;
            Result<WorkerThread> thread = startWorkerThread<finishLate>(heapAllocator(), unused);
            ::_exit(thread.ok() ? 4 : thread.error() == Error::SystemResources ? 0 : 5);
    };
    EXPECT_EXIT(startWithoutRoom(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace vemra
