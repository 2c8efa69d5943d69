#pragma once
// The general allocator: the program's own dynamic data (card links, the log
// pool, the parsed command line, the sample buffers) comes from one allocator
// owned by the main routine. Passed explicitly so that tests can make an
// allocation fail and reach the OutOfMemory paths.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vemra {

// Used from any thread: a worker thread gives its start-up data back itself.
class Allocator {
public:
    virtual ~Allocator() = default;
    // nullptr when no memory is available; never throws.
    virtual void* allocate(std::size_t size, std::size_t alignment) noexcept = 0;
    virtual void deallocate(void* pointer, std::size_t size, std::size_t alignment) noexcept = 0;
};

// The default: the C++ heap.
Allocator& heapAllocator() noexcept;

// Constructs a T in memory from `allocator`; nullptr when it has none.
template <typename T, typename... Args>
T* create(Allocator& allocator, Args&&... args) noexcept {
    void* memory = allocator.allocate(sizeof(T), alignof(T));
    if (memory == nullptr) return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void destroy(Allocator& allocator, T* object) noexcept {
    if (object == nullptr) return;
    object->~T();
    allocator.deallocate(object, sizeof(T), alignof(T));
}

// Bytes from an allocator with one owner, given back to that allocator when
// the owner goes.
struct GiveBack {
    Allocator* allocator = nullptr;
    std::size_t size = 0;
    std::size_t alignment = alignof(std::max_align_t);
    void operator()(void* bytes) const noexcept { allocator->deallocate(bytes, size, alignment); }
};
using Allocation = std::unique_ptr<std::byte, GiveBack>;

// An empty Allocation when the allocator has no memory.
inline Allocation allocateBytes(Allocator& allocator, std::size_t size,
                                std::size_t alignment = alignof(std::max_align_t)) noexcept {
    return Allocation{static_cast<std::byte*>(allocator.allocate(size, alignment)), {&allocator, size, alignment}};
}

}  // namespace vemra
