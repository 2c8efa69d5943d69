#pragma once
// The graphics applet of a virtual graphics card. The picture is a pure
// function of (frame, half), so that display tests can compute the picture
// they must see without a card.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "testbed/apdu.hpp"

namespace vemra::cards {

inline constexpr std::size_t cellsPerRow = 36;
inline constexpr std::size_t rowsPerHalf = 7;
inline constexpr std::size_t halfFrameBytes = cellsPerRow * rowsPerHalf;  // 252

using HalfFrameCells = std::array<std::uint8_t, halfFrameBytes>;

// The cells of one half-frame, row by row from the top row of the half
// (half 0: rows 0 to 6, half 1: rows 7 to 13), 36 cells per row, one
// colour byte each (red bits 7-5, green bits 4-2, blue bits 1-0).
HalfFrameCells halfFrame(std::uint16_t frame, std::uint8_t half) noexcept;

class GraphicsApplet {
public:
    // Answers one command APDU the way the card does.
    Answer respond(ByteView command) noexcept;
    // Power off and reset leave no applet selected.
    void reset() noexcept { m_selected = false; }
    static CommandKind kind(ByteView command) noexcept;

private:
    bool m_selected = false;
};

}  // namespace vemra::cards
