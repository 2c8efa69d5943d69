// The general allocator and the heap behind it.

#include "base/allocator.hpp"

namespace vemra {
namespace {

class HeapAllocator final : public Allocator {
public:
    void* allocate(std::size_t size, std::size_t alignment) noexcept override {
        return ::operator new(size, std::align_val_t{alignment}, std::nothrow);
    }
    // The alignment must be the one given to allocate(), since it selects the matching aligned
    // delete; the size is not needed.
    void deallocate(void* pointer, std::size_t, std::size_t alignment) noexcept override {
        ::operator delete(pointer, std::align_val_t{alignment});
    }
};

}  // namespace

Allocator& heapAllocator() noexcept {
    // Built on the first call, which the language makes thread-safe.
    static HeapAllocator heap;
    return heap;
}

}  // namespace vemra
