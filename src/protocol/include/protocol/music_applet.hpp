#pragma once
// The music applet's side of the wire: its SELECT, the song block request and
// the answers a valid block may have, the song's format, and the commands
// that upload the five samples.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "protocol/apdu.hpp"

namespace vemra {

inline constexpr std::size_t musicBlockSize = 256;
inline constexpr std::size_t musicAnswerSize = musicBlockSize + 2;  // song bytes, then 9D xx
inline constexpr std::uint32_t songSampleRate = 11025;  // 8-bit unsigned mono: one byte a frame
inline constexpr std::uint64_t songBufferSize = 195'840'000;  // a whole number of blocks, about 4 h 56 min

// SELECT of the music applet by its AID, case 3, no Le. The AID differs from
// the graphics applet's only in its fifth byte.
inline constexpr std::array<std::uint8_t, 13> musicAppletSelect{
    0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x07, 0xB9, 0x05, 0x1A};

// The request for song block `counter`: 256 bytes answered.
constexpr std::array<std::uint8_t, 5> musicBlockRequest(std::uint16_t counter) noexcept {
    return {0xA0, 0xCF, static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter & 0xFF), 0x00};
}

// The status words a valid block may carry: SW1 9D and one of these as SW2.
constexpr bool acceptedMusicStatus(std::uint16_t statusWord) noexcept {
    if ((statusWord >> 8) != 0x9D) return false;
    switch (statusWord & 0xFF) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
        case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15:
        case 0x20: return true;
        default: return false;
    }
}

// A valid block: 256 song bytes and an accepted status word.
constexpr bool isMusicBlock(ByteView answer) noexcept {
    return answer.size() == musicAnswerSize && acceptedMusicStatus(statusWordOf(answer));
}

// --- The sample upload -------------------------------------------------------

inline constexpr std::size_t sampleCount = 5;
inline constexpr std::size_t sampleSize = 39168;       // raw u8 PCM, about 3.55 s at 11,025 Hz
inline constexpr std::size_t sampleFileLimit = 65536;  // anything longer is not read
inline constexpr std::size_t samplePartASize = 32512;  // uploaded first, then part B
inline constexpr std::size_t sampleChunkLimit = 255;

// The instructions that load part A and part B of sample `n` (1 to 5).
constexpr std::uint8_t sampleLoadA(std::uint8_t n) noexcept { return static_cast<std::uint8_t>(0xA0 + n); }
constexpr std::uint8_t sampleLoadB(std::uint8_t n) noexcept { return static_cast<std::uint8_t>(0xB0 + n); }

// One chunk of a sample part: A0 INS, the offset in the part high byte first,
// the length, then the bytes. Answered by 90 00 alone.
struct SampleChunkCommand {
    std::array<std::uint8_t, 5 + sampleChunkLimit> bytes{};
    std::size_t size = 0;

    ByteView view() const noexcept { return {bytes.data(), size}; }
};

// The command that loads `chunk` (at most 255 bytes) at `offset` with
// instruction `instruction`.
inline SampleChunkCommand sampleChunkCommand(std::uint8_t instruction, std::size_t offset, ByteView chunk) noexcept {
    SampleChunkCommand command;
    command.bytes[0] = 0xA0;
    command.bytes[1] = instruction;
    command.bytes[2] = static_cast<std::uint8_t>(offset >> 8);
    command.bytes[3] = static_cast<std::uint8_t>(offset & 0xFF);
    command.bytes[4] = static_cast<std::uint8_t>(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i) command.bytes[5 + i] = chunk[i];
    command.size = 5 + chunk.size();
    return command;
}

}  // namespace vemra
