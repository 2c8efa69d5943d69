#pragma once
// One owner for one handle: a descriptor, a card link, a thread, an SDL
// object. Move-only; the handle is released exactly once, by whoever holds it
// last, on every path.
//
//   using Fd = Owned<int, closeFd, -1>;
//   Fd file{::open(path, O_RDONLY)};
//   if (!file) return ...;          // nothing to release
//   ::read(file.get(), ...);        // closed when `file` goes

#include <utility>

namespace vemra {

template <typename Handle, auto Release, Handle Empty = Handle{}>
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(Handle handle) noexcept : m_handle{handle} {}
    Owned(Owned&& other) noexcept : m_handle{other.take()} {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(other.take());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Handle get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != Empty; }

    // Releases the handle held, if any, and holds `handle` instead.
    void reset(Handle handle = Empty) noexcept {
        const Handle previous = std::exchange(m_handle, handle);
        if (previous != Empty) Release(previous);
    }
    // Gives the handle up without releasing it.
    Handle take() noexcept { return std::exchange(m_handle, Empty); }

private:
    Handle m_handle = Empty;
};

}  // namespace vemra
