#pragma once
// Worker threads, started the one way the program needs: a 16 MiB stack and
// a 4096-byte guard area, which std::thread cannot express. The thread takes a
// reference to its job record, which must stay where it is until the thread
// has been joined.
//
//   Result<WorkerThread> worker = startWorkerThread<jobGfx>(allocator, job);

#include <cstddef>
#include <pthread.h>

#include "base/allocator.hpp"
#include "base/owned.hpp"
#include "base/result.hpp"

namespace vemra {

inline constexpr std::size_t workerStackSize = 16 * 1024 * 1024;
inline constexpr std::size_t workerGuardSize = 4096;

void joinThread(pthread_t thread) noexcept;

// Owns one started thread until it is joined; joins when it goes if nobody
// did. glibc's pthread_t is the thread's address, so 0 is never a thread.
class WorkerThread {
public:
    WorkerThread() noexcept = default;
    explicit WorkerThread(pthread_t thread) noexcept : m_thread{thread} {}

    bool joinable() const noexcept { return static_cast<bool>(m_thread); }
    // Waits for the thread to end; does nothing when there is none.
    void join() noexcept { m_thread.reset(); }
    // Lets the thread run on, and end, without anyone joining it: for a
    // thread stuck in a call that the process must not wait for.
    void detach() noexcept {
        if (m_thread) ::pthread_detach(m_thread.take());
    }

private:
    Owned<pthread_t, joinThread, pthread_t{}> m_thread;
};

// Runs entry(argument) on a new worker thread. Errors: OutOfMemory (no memory
// for the start-up data), SystemResources (attributes cannot be set up, or
// EAGAIN from thread creation), Unexpected (any other creation failure).
// The start-up data comes from `allocator`.
Result<WorkerThread> startThread(Allocator& allocator, void (*entry)(void*) noexcept, void* argument) noexcept;

template <auto Body, typename Job>
Result<WorkerThread> startWorkerThread(Allocator& allocator, Job& job) noexcept {
    return startThread(allocator, [](void* argument) noexcept { Body(*static_cast<Job*>(argument)); }, &job);
}

}  // namespace vemra
