#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>

#include "base/thread.hpp"
#include "base/wait.hpp"
#include "failing_allocator.hpp"

namespace vemra {
namespace {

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
    testing::FailingAllocator noMemory{0};
    StackProbe probe;
    Result<WorkerThread> worker = startWorkerThread<probeStack>(noMemory, probe);
    ASSERT_FALSE(worker.ok());
    EXPECT_EQ(worker.error(), Error::OutOfMemory);
    EXPECT_EQ(probe.stackSize, 0u);  // never ran

    testing::FailingAllocator counted;
    ASSERT_TRUE(startWorkerThread<probeStack>(counted, probe).ok());  // joined at once by its owner
    EXPECT_EQ(counted.live(), 0);  // the thread gave its start-up data back
}

// A flag, its wake counter and the thread that waits on it.
struct Watched {
    std::atomic<std::uint8_t> flag{0};
    std::atomic<std::uint8_t> sawIt{0};
    WakeCounter wake;
};

void waitForFlag(Watched& watched) noexcept {
    waitUntil(watched.wake, [&] { return watched.flag.load() == 1; });
    watched.sawIt.store(1);
}

// The flag may change before the waiter looks, while it checks, or while it
// sleeps: in every case the waiter ends. Many rounds give every interleaving a
// chance; a lost wake-up would hang the join.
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
        waiter.value().join();
        ASSERT_EQ(watched.sawIt.load(), 1) << round;
    }
}

TEST(WakeCounter, TimedWaitGivesUpAndReportsTheCondition) {
    WakeCounter wake;
    std::atomic<bool> flag{false};
    EXPECT_FALSE(waitUntilFor(wake, [&] { return flag.load(); }, std::chrono::milliseconds{5}));
    flag.store(true);
    EXPECT_TRUE(waitUntilFor(wake, [&] { return flag.load(); }, std::chrono::milliseconds{5}));
}

}  // namespace
}  // namespace vemra
