// Worker threads and the wake counter: stacks, start-up failures, no lost
// wake-up.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include "base/thread.hpp"
#include "base/wait.hpp"
#include "testsupport/deadline.hpp"
#include "testsupport/failing_allocator.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;

struct StackProbe {
    std::size_t stackSize = 0;
    std::size_t guardSize = 0;
};

void probeStack(StackProbe& probe) noexcept {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
    ::pthread_attr_getstacksize(&attributes, &probe.stackSize);
    ::pthread_attr_getguardsize(&attributes, &probe.guardSize);
    ::pthread_attr_destroy(&attributes);
}

TEST(WorkerThread, RunsWithSixteenMebibyteStackAndGuard) {
    StackProbe probe;
    Result<WorkerThread> worker = startWorkerThread<probeStack>(heapAllocator(), probe);
    ASSERT_TRUE(worker.ok());
    worker.value().join();
    EXPECT_FALSE(worker.value().joinable());
    EXPECT_EQ(probe.stackSize, workerStackSize);
    EXPECT_EQ(probe.guardSize, workerGuardSize);
}

TEST(WorkerThread, NoMemoryForTheStartUpDataIsOutOfMemory) {
    test::FailingAllocator noMemory{0};
    StackProbe probe;
    Result<WorkerThread> worker = startWorkerThread<probeStack>(noMemory, probe);
    ASSERT_FALSE(worker.ok());
    EXPECT_EQ(worker.error(), Error::OutOfMemory);
    EXPECT_EQ(probe.stackSize, 0u);  // never ran

    test::FailingAllocator counted;
    ASSERT_TRUE(startWorkerThread<probeStack>(counted, probe).ok());  // joined at once by its owner
    EXPECT_EQ(counted.live(), 0);  // the thread gave its start-up data back
}

// A flag, its wake counter and the thread that waits on it.
struct Watched {
    std::atomic<std::uint8_t> flag{0};
    std::atomic<bool> sawIt{false};
    WakeCounter wake;
};

void waitForFlag(Watched& watched) noexcept {
    waitUntil(watched.wake, [&] { return watched.flag.load() == 1; });
    watched.sawIt.store(true);
}

// The flag may change before the waiter looks, while it checks, or while it
// sleeps: in every case the waiter ends. Many rounds give every interleaving a
// chance; a lost wake-up fails the round at its deadline.
TEST(WakeCounter, NoWakeUpIsLost) {
    for (int round = 0; round < 2000; ++round) {
        Watched watched;
        if (round % 3 == 0) {
            watched.flag.store(1);
            watched.wake.notify();
        }
        Result<WorkerThread> waiter = startWorkerThread<waitForFlag>(heapAllocator(), watched);
        ASSERT_TRUE(waiter.ok());
        watched.flag.store(1);
        watched.wake.notify();
        const bool woke = test::becomesTrueWithin(watched.sawIt, std::chrono::seconds{10});
        watched.wake.notify();  // lets a waiter that missed its wake-up end, so the join returns
        waiter.value().join();
        ASSERT_TRUE(woke) << "round " << round << ": a wake-up was lost";
    }
}

TEST(WakeCounter, TimedWaitGivesUpAndReportsTheCondition) {
    WakeCounter wake;
    std::atomic<bool> flag{false};
    EXPECT_FALSE(waitUntilFor(wake, [&] { return flag.load(); }, std::chrono::milliseconds{5}));
    flag.store(true);
    EXPECT_TRUE(waitUntilFor(wake, [&] { return flag.load(); }, std::chrono::milliseconds{5}));
}

// The frame loop and a worker can wait on one counter for different things: a
// notify must wake both, and each goes back to sleep if its own condition
// still does not hold.
struct TwoFlags {
    std::atomic<std::uint8_t> first{0};
    std::atomic<std::uint8_t> second{0};
    std::atomic<int> woke{0};
    std::atomic<bool> bothWoke{false};
    WakeCounter wake;

    void wokeOne() noexcept {
        if (woke.fetch_add(1) == 1) bothWoke.store(true);
    }
};

void waitFirst(TwoFlags& s) noexcept {
    waitUntil(s.wake, [&] { return s.first.load() == 1; });
    s.wokeOne();
}

void waitSecond(TwoFlags& s) noexcept {
    waitUntil(s.wake, [&] { return s.second.load() == 1; });
    s.wokeOne();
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
    EXPECT_TRUE(test::becomesTrueWithin(shared.bothWoke, 10s)) << "a waiter missed the notify";
    shared.wake.notify();  // lets a waiter that missed it end, so the joins return
    a.value().join();
    b.value().join();
}

// A timed wait that is notified returns at once with true; it does not sit
// out its time-out.
struct TimedWaiter {
    std::atomic<std::uint8_t> flag{0};
    std::atomic<bool> result{false};
    std::atomic<bool> ended{false};
    WakeCounter wake;
};

void waitLong(TimedWaiter& s) noexcept {
    s.result.store(waitUntilFor(s.wake, [&] { return s.flag.load() == 1; }, 60s));
    s.ended.store(true);
}

TEST(WaitHelper, TimedWaitEndsOnNotifyBeforeItsTimeout) {
    TimedWaiter shared;
    Result<WorkerThread> thread = startWorkerThread<waitLong>(heapAllocator(), shared);
    ASSERT_TRUE(thread.ok());
    std::this_thread::sleep_for(20ms);
    shared.flag.store(1);
    shared.wake.notify();
    // Far below the time-out: woken, not timed out.
    const bool woke = test::becomesTrueWithin(shared.ended, 10s);
    shared.wake.notify();
    thread.value().join();
    EXPECT_TRUE(woke) << "the notify was missed";
    EXPECT_TRUE(shared.result.load());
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
