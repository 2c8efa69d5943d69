#pragma once
// A value or an error name. Failures travel as values between modules; no
// exception crosses a subsystem header.

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace vemra {

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value{std::move(value)} {}  // NOLINT: implicit by design
    Result(Error error) : m_error{error} {}          // NOLINT: implicit by design

    bool ok() const noexcept { return m_value.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & noexcept { assert(ok()); return *m_value; }
    const T& value() const& noexcept { assert(ok()); return *m_value; }
    T&& value() && noexcept { assert(ok()); return std::move(*m_value); }
    Error error() const noexcept { assert(!ok()); return m_error; }

private:
    std::optional<T> m_value;
    Error m_error{};
};

// Success without a value, or an error name.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error{error} {}  // NOLINT: implicit by design

    bool ok() const noexcept { return !m_error.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    Error error() const noexcept { assert(!ok()); return *m_error; }

private:
    std::optional<Error> m_error;
};

using Status = Result<void>;

}  // namespace vemra
