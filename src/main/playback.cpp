/*
 * Sets up the sound stream and adapts its untyped pull callback to audioCallback, with the song as
 * the context pointer.
 */
#include "main/playback.hpp"

namespace vemra {
namespace {

void feedFromSong(void* song, std::uint8_t* buffer, std::uint32_t frames) noexcept {
    audioCallback(*static_cast<SongBuffer*>(song), buffer, frames);
}

}  // namespace

std::optional<AudioDevice> audioInit(SongBuffer& song) noexcept {
    Result<AudioDevice> device = AudioDevice::init();
    if (!device) return std::nullopt;
    AudioDevice& audio = device.value();
    audio.setStreamBufferSizeDefault(11025);
    if (!audio.loadStream(11025, 8, 1)) return std::nullopt;
    audio.setStreamVolume(1.0f);
    // The callback works on this pointer, so the song must outlive the stream.
    audio.setStreamCallback(feedFromSong, &song);
    return std::move(device).value();
}

}  // namespace vemra
