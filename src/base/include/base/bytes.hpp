#pragma once
// Byte strings are views: a pointer and a length, never NUL-terminated unless
// a caller says so. Texts travel as std::string_view; an absent text (distinct
// from an empty one) as std::optional<std::string_view>.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vemra {

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;
using OptionalText = std::optional<std::string_view>;

inline ByteView asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view asText(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vemra
