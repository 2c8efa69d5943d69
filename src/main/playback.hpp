#pragma once
// Playback: the audio stream that plays the song buffer through a pull
// callback, set up by the music start-up and started once by the frame loop.

#include <optional>

#include "main/music.hpp"
#include "platform/audio.hpp"

namespace vemra {

// Sets up the device and the 11,025 Hz, 8-bit, mono stream fed from `song`.
// Nothing is reported when the device is not available: the program then
// runs without sound, and the result is empty.
std::optional<AudioDevice> audioInit(SongBuffer& song) noexcept;

}  // namespace vemra
