#pragma once
// The graphics applet's side of the wire: its SELECT, the half-frame block
// request and the answer a valid block has.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "protocol/apdu.hpp"

namespace vemra {

inline constexpr int cellsPerRow = 36;
inline constexpr int rowsPerHalf = 7;
inline constexpr std::size_t graphicsCellCount = 252;  // one half-frame: 7 rows of 36 cells
inline constexpr std::size_t graphicsAnswerSize = graphicsCellCount + 2;  // cells, then 90 00

// SELECT of the graphics applet by its AID, case 3, no Le.
inline constexpr std::array<std::uint8_t, 13> graphicsAppletSelect{
    0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05, 0x1A};

// A position in the picture sequence: half `half` of frame `frame`.
struct HalfFrame {
    std::uint16_t frame = 0;  // wraps after 65,535
    std::uint16_t half = 0;   // 0: rows 0 to 6, 1: rows 7 to 13

    friend bool operator==(const HalfFrame&, const HalfFrame&) = default;
};

// Half-frames counted from frame 0, half 0.
constexpr std::uint32_t halfFrameIndex(HalfFrame h) noexcept { return 2u * h.frame + h.half; }

// The request for half-frame `h`: A0 B0+half, the frame number high byte
// first, 252 cells answered.
constexpr std::array<std::uint8_t, 5> graphicsBlockRequest(HalfFrame h) noexcept {
    return {0xA0, static_cast<std::uint8_t>(0xB0 + h.half), static_cast<std::uint8_t>(h.frame >> 8),
            static_cast<std::uint8_t>(h.frame & 0xFF), static_cast<std::uint8_t>(graphicsCellCount)};
}

// The half-frame a block request asks for; empty for any other command.
constexpr std::optional<HalfFrame> parseGraphicsBlockRequest(ByteView command) noexcept {
    if (command.size() != 5 || command[0] != 0xA0 || (command[1] != 0xB0 && command[1] != 0xB1) ||
        command[4] != graphicsCellCount)
        return std::nullopt;
    return HalfFrame{static_cast<std::uint16_t>(command[2] << 8 | command[3]),
                     static_cast<std::uint16_t>(command[1] - 0xB0)};
}

// The one status word a valid block carries.
constexpr bool acceptedGraphicsStatus(std::uint16_t statusWord) noexcept { return statusWord == statusOk; }

// A valid block: 252 cells and 90 00, nothing more or less.
constexpr bool isGraphicsBlock(ByteView answer) noexcept {
    return answer.size() == graphicsAnswerSize && acceptedGraphicsStatus(statusWordOf(answer));
}

}  // namespace vemra
