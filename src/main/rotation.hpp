#pragma once
// Which card paints which half-frame. Half-frame h is half h mod 2 of frame
// h div 2; with N cards, card i serves half-frames i, i + N, i + 2N, ...

#include <cstdint>

namespace vemra {

struct HalfFrame {
    std::uint16_t frame = 0;  // wraps after 65,535
    std::uint16_t half = 0;   // 0: rows 0 to 6, 1: rows 7 to 13

    friend bool operator==(const HalfFrame&, const HalfFrame&) = default;
};

// The first assignment of card `index`.
constexpr HalfFrame firstAssignment(std::uint8_t index) noexcept {
    return {static_cast<std::uint16_t>(index / 2), static_cast<std::uint16_t>(index % 2)};
}

// The half-frame `cardCount` half-frames after `current`.
constexpr HalfFrame nextAssignment(HalfFrame current, std::uint16_t cardCount) noexcept {
    const unsigned step = current.half + cardCount;
    return {static_cast<std::uint16_t>(current.frame + step / 2), static_cast<std::uint16_t>(step % 2)};
}

// The half-frame after `current` in picture order.
constexpr HalfFrame following(HalfFrame current) noexcept { return nextAssignment(current, 1); }

struct Rgba {
    std::uint8_t r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A cell byte holds red in bits 7-5, green in 4-2 and blue in 1-0, each kept
// at the top of its channel: FF is (224, 224, 192), not white.
constexpr Rgba cellColour(std::uint8_t cell) noexcept {
    return {static_cast<std::uint8_t>(cell & 0xE0), static_cast<std::uint8_t>((cell & 0x1C) << 3),
            static_cast<std::uint8_t>((cell & 0x03) << 6), 0xFF};
}

}  // namespace vemra
