#pragma once
// What every answer of a Vemra card ends with: two status bytes, SW1 SW2,
// read together as one status word.

#include <cstdint>

#include "base/bytes.hpp"

namespace vemra {

inline constexpr std::uint16_t statusOk = 0x9000;

// The status word that ends `answer`; 0 when fewer than two bytes arrived.
constexpr std::uint16_t statusWordOf(ByteView answer) noexcept {
    const std::size_t size = answer.size();
    return size >= 2 ? static_cast<std::uint16_t>(answer[size - 2] << 8 | answer[size - 1]) : 0;
}

// The whole answer is the status word 90 00, as a command without data is
// answered.
constexpr bool isStatusOk(ByteView answer) noexcept {
    return answer.size() == 2 && statusWordOf(answer) == statusOk;
}

// An applet's SELECT succeeded: the answer begins with 90 00. Only received
// bytes count; a one-byte answer 90 is no success, whatever the receive
// buffer held behind it.
constexpr bool beginsWithStatusOk(ByteView answer) noexcept {
    return answer.size() >= 2 && answer[0] == 0x90 && answer[1] == 0x00;
}

}  // namespace vemra
