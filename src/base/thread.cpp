// Worker threads with a stack of their own size and a guard page.

#include "base/thread.hpp"

#include <cerrno>

namespace vemra {
namespace {

// pthread_create passes one pointer, so this record carries the entry, its argument and the
// allocator that takes the record back.
struct StartData {
    Allocator* allocator;
    void (*entry)(void*) noexcept;
    void* argument;
};

void* threadMain(void* raw) noexcept {
    StartData* start = static_cast<StartData*>(raw);
    // Copied first because destroy() frees the record, allocator pointer included. Freeing it
    // before the entry runs means a long job does not hold it.
    const StartData copy = *start;
    destroy(*copy.allocator, start);
    copy.entry(copy.argument);
    return nullptr;
}

// The attributes, destroyed on every path.
class ThreadAttributes {
public:
    ThreadAttributes() noexcept : m_ready{::pthread_attr_init(&m_attributes) == 0} {}
    ~ThreadAttributes() {
        if (m_ready) ::pthread_attr_destroy(&m_attributes);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    // False when initialisation failed too, so the setters never see uninitialised attributes.
    bool configure() noexcept {
        return m_ready && ::pthread_attr_setstacksize(&m_attributes, workerStackSize) == 0 &&
               ::pthread_attr_setguardsize(&m_attributes, workerGuardSize) == 0;
    }
    const pthread_attr_t* get() const noexcept { return &m_attributes; }

private:
    pthread_attr_t m_attributes{};
    // Must stay declared after m_attributes: its initialiser fills them, and the reverse order
    // would zero them again.
    bool m_ready;
};

}  // namespace

void joinThread(pthread_t thread) noexcept { ::pthread_join(thread, nullptr); }

// On success the record belongs to the new thread and must not be touched here again.
Result<WorkerThread> startThread(Allocator& allocator, void (*entry)(void*) noexcept, void* argument) noexcept {
    ThreadAttributes attributes;
    if (!attributes.configure()) return Error::SystemResources;
    StartData* start = create<StartData>(allocator, StartData{&allocator, entry, argument});
    if (start == nullptr) return Error::OutOfMemory;
    pthread_t thread{};
    const int created = ::pthread_create(&thread, attributes.get(), threadMain, start);
    if (created != 0) {
        // No thread started, so the record is still the caller's to free.
        destroy(allocator, start);
        return created == EAGAIN ? Error::SystemResources : Error::Unexpected;
    }
    return WorkerThread{thread};
}

}  // namespace vemra
