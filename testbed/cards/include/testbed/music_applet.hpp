#pragma once
// The music applet of the virtual music card: stores the five uploaded
// samples and plays a song sequenced from them. A block is a pure function
// of the sample memory and the 16-bit block counter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "testbed/apdu.hpp"
#include "testbed/samples.hpp"

namespace vemra::cards {

inline constexpr std::size_t musicBlockBytes = 256;
inline constexpr std::size_t partABytes = 32512;  // 0x7F00
inline constexpr std::size_t partBBytes = sampleBytes - partABytes;  // 0x1A00

// The status words the player accepts after a block: 9D and one of these.
inline constexpr std::array<std::uint8_t, 13> acceptedBlockSw2{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10,
                                                               0x11, 0x12, 0x13, 0x14, 0x15, 0x20};

using MusicBlock = std::array<std::uint8_t, musicBlockBytes>;

// The song is made of 16th-note steps at 125 beats per minute.
inline constexpr unsigned samplesPerStep = sampleRate * 60 / 125 / 4;  // 1323
inline constexpr unsigned songSteps = 8 * 64;                           // eight sections of four bars

// The five built-in samples, what the card plays until something is uploaded.
const SampleSet& builtInSamples() noexcept;

// Block `counter` of the song: PCM samples 256 * counter to 256 * counter + 255.
MusicBlock musicBlock(const SampleSet& samples, std::uint16_t counter) noexcept;
// SW2 of that block's answer: the song section the block begins in, coded
// into the accepted set.
std::uint8_t musicBlockSw2(std::uint16_t counter) noexcept;

class MusicApplet {
public:
    MusicApplet();
    Answer respond(ByteView command) noexcept;
    // Power off and reset deselect the applet; uploaded samples stay, as in
    // a card's persistent memory.
    void reset() noexcept { m_selected = false; }
    const SampleSet& samples() const noexcept { return *m_samples; }
    static CommandKind kind(ByteView command) noexcept;

private:
    Answer load(ByteView command) noexcept;

    std::unique_ptr<SampleSet> m_samples;
    bool m_selected = false;
};

}  // namespace vemra::cards
