#pragma once
// The general allocator: the program's own dynamic data (card links, the log
// pool, the parsed command line, the sample buffers) comes from one allocator
// owned by the main routine. Passed explicitly so that tests can make an
// allocation fail and reach the OutOfMemory paths.

#include <cstddef>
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

}  // namespace vemra
