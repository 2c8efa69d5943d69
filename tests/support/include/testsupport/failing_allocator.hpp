#pragma once
// An allocator for tests: the heap, until a chosen allocation fails.

#include <atomic>
#include <cstddef>

#include "base/allocator.hpp"

namespace vemra::test {

class FailingAllocator final : public Allocator {
public:
    // Allocation number `failAt` (counted from 0) and every later one fail;
    // a negative value never fails.
    explicit FailingAllocator(long failAt = -1) noexcept : m_failAt{failAt} {}
    // Takes the other allocator's failing point and counts (the counters are atomic, so not copyable by default).
    FailingAllocator& operator=(FailingAllocator&& other) noexcept {
        m_failAt = other.m_failAt;
        m_count = other.m_count.load();
        m_live = other.m_live.load();
        return *this;
    }

    void* allocate(std::size_t size, std::size_t alignment) noexcept override {
        const long index = m_count++;
        if (m_failAt >= 0 && index >= m_failAt) return nullptr;
        ++m_live;
        return heapAllocator().allocate(size, alignment);
    }
    void deallocate(void* pointer, std::size_t size, std::size_t alignment) noexcept override {
        if (pointer == nullptr) return;
        --m_live;
        heapAllocator().deallocate(pointer, size, alignment);
    }

    long allocations() const noexcept { return m_count; }  // attempts, failed ones included
    long live() const noexcept { return m_live; }          // allocated and not yet given back

private:
    // Worker threads give their start-up data back on their own thread.
    long m_failAt;
    std::atomic<long> m_count{0};
    std::atomic<long> m_live{0};
};

}  // namespace vemra::test
