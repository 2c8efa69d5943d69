#pragma once
// The five instrument samples of the music card: raw 8-bit unsigned PCM,
// mono, 11,025 Hz, exactly 39,168 bytes each. The generator writes them to
// files for the upload; the music applet plays the same sounds when nothing
// was uploaded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vemra::cards {

inline constexpr std::size_t sampleBytes = 39168;
inline constexpr std::size_t sampleCount = 5;
inline constexpr unsigned sampleRate = 11025;

using Sample = std::array<std::uint8_t, sampleBytes>;
using SampleSet = std::array<Sample, sampleCount>;

// Sample numbers as the upload counts them: 1 kick, 2 snare, 3 hi-hat,
// 4 bass (A1, 55 Hz), 5 lead (A4, 440 Hz).
enum class Instrument : std::uint8_t { kick = 1, snare, hiHat, bass, lead };

void synthesizeSample(Instrument instrument, Sample& out) noexcept;

// A file name that says which instrument it holds, e.g. "sample_1_kick.pcm".
std::string_view sampleFileName(Instrument instrument) noexcept;

}  // namespace vemra::cards
