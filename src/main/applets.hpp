#pragma once
// The card applets' selection commands: SELECT by AID, case 3, no Le. The two
// AIDs differ only in their fifth byte.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace vemra {

inline constexpr std::array<std::uint8_t, 13> graphicsAppletSelect{
    0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05, 0x1A};
inline constexpr std::array<std::uint8_t, 13> musicAppletSelect{
    0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x07, 0xB9, 0x05, 0x1A};

// An applet's SELECT succeeded: the answer begins with 90 00. Only received
// bytes count; a one-byte answer 90 is no success, whatever the receive
// buffer held behind it.
constexpr bool beginsWithStatusOk(ByteView answer) noexcept {
    return answer.size() >= 2 && answer[0] == 0x90 && answer[1] == 0x00;
}

}  // namespace vemra
