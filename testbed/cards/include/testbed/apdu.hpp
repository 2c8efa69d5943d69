#pragma once
// What the virtual applets share: status words, the two AIDs and a small
// fixed-size answer, so that answering a command never allocates.

#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace vemra::cards {

inline constexpr std::array<std::uint8_t, 8> graphicsAid{0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05, 0x1A};
inline constexpr std::array<std::uint8_t, 8> musicAid{0xF1, 0x93, 0x57, 0x11, 0x07, 0xB9, 0x05, 0x1A};

inline constexpr std::uint16_t swOk = 0x9000;
inline constexpr std::uint16_t swWrongLength = 0x6700;
inline constexpr std::uint16_t swNotSelected = 0x6985;
inline constexpr std::uint16_t swFileNotFound = 0x6A82;
inline constexpr std::uint16_t swOutsidePart = 0x6A86;
inline constexpr std::uint16_t swUnknownInstruction = 0x6D00;
inline constexpr std::uint16_t swWrongClass = 0x6E00;

// The longest answer either applet gives: 256 PCM bytes and the status word.
inline constexpr std::size_t maxAnswerBytes = 258;

struct Answer {
    std::array<std::uint8_t, maxAnswerBytes> bytes{};
    std::size_t size = 0;

    ByteView view() const noexcept { return {bytes.data(), size}; }
    std::uint16_t statusWord() const noexcept {
        return size < 2 ? 0 : static_cast<std::uint16_t>(bytes[size - 2] << 8 | bytes[size - 1]);
    }
};

inline Answer statusOnly(std::uint16_t sw) noexcept {
    Answer answer;
    answer.bytes[0] = static_cast<std::uint8_t>(sw >> 8);
    answer.bytes[1] = static_cast<std::uint8_t>(sw);
    answer.size = 2;
    return answer;
}

// Appends the status word after `dataSize` bytes already in place.
inline void finishAnswer(Answer& answer, std::size_t dataSize, std::uint16_t sw) noexcept {
    answer.bytes[dataSize] = static_cast<std::uint8_t>(sw >> 8);
    answer.bytes[dataSize + 1] = static_cast<std::uint8_t>(sw);
    answer.size = dataSize + 2;
}

// What a SELECT by name did: 90 00 for `aid`, 6A 82 for another name.
enum class SelectOutcome : std::uint8_t { notSelect, selected, otherAid, malformed };

// SELECT by DF name (00 A4 04 00 08 AID, optionally followed by Le).
SelectOutcome matchSelect(ByteView command, const std::array<std::uint8_t, 8>& aid) noexcept;

// What both applets answer alike: a command too short for a header, SELECT
// (which sets `selected` for `aid`), an unknown instruction of class 00 and a
// class other than A0. Empty when the command is the applet's own business.
std::optional<Answer> answerCommon(ByteView command, const std::array<std::uint8_t, 8>& aid, bool& selected) noexcept;

// Whether a command is a block request (as opposed to SELECT or a load):
// only those carry the per-block latency and faults.
enum class CommandKind : std::uint8_t { select, block, other };

}  // namespace vemra::cards
