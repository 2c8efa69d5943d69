#pragma once
// The audio output: one owner for SDL's audio subsystem and the one stream
// the player plays, fed by a pull callback on SDL's audio thread. Calls
// mirror the playback set-up's vocabulary:
//
//   Result<AudioDevice> audio = AudioDevice::init();          // InitAudioDevice
//   audio.value().setStreamBufferSizeDefault(11025);          // SetAudioStreamBufferSizeDefault
//   audio.value().loadStream(11025, 8, 1);                    // LoadAudioStream
//   audio.value().setStreamVolume(1.0f);                      // SetAudioStreamVolume
//   audio.value().setStreamCallback(feed, &song);             // SetAudioStreamCallback
//   ...
//   audio.value().playStream();                               // PlayAudioStream
//   ...
//   audio.value().close();   // stop and close, before the logger goes
//
// One stream per device, because the player has exactly one. The output
// device is opened only by playStream: SDL feeds silence (0x80) to a device
// that is open and paused, and nothing but the song is to reach the output.

#include <cstdint>

#include "base/allocator.hpp"
#include "base/result.hpp"
#include "platform/platform_error.hpp"

namespace vemra {

// Fills `frames` frames at `buffer` (one byte per frame for 8-bit mono).
// Runs on SDL's audio thread, one call at a time; must not block.
using AudioCallback = void (*)(void* userData, std::uint8_t* buffer, std::uint32_t frames) noexcept;

// Frames per device period: about 46 ms at 11,025 Hz, so playback starts
// promptly and reads the song in small steps.
inline constexpr std::uint32_t audioDevicePeriod = 512;

class AudioDevice {
public:
    // Brings up SDL's audio subsystem, without its signal handlers (SIGINT
    // and SIGTERM keep their default action until the window exists).
    // Errors: OutOfMemory (no memory for the stream state), NoDevice (no
    // audio driver); lastPlatformError() says why.
    static Result<AudioDevice> init(Allocator& allocator = heapAllocator()) noexcept;

    AudioDevice(AudioDevice&& other) noexcept;
    AudioDevice& operator=(AudioDevice&& other) noexcept;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;
    ~AudioDevice() { close(); }

    // The most frames one callback is asked for, for streams loaded after
    // this call (a device period longer than this is served in pieces).
    void setStreamBufferSizeDefault(std::uint32_t frames) noexcept;

    // Describes the stream: `sampleSize` 8 (unsigned) or 16 (signed) bits,
    // 1 or 2 channels. Opens nothing yet. Error: InvalidArgument.
    Status loadStream(std::uint32_t sampleRate, std::uint32_t sampleSize, std::uint32_t channels) noexcept;

    // 1.0 passes the callback's samples unchanged; 0.0 is silence.
    void setStreamVolume(float volume) noexcept;

    // Without a callback the stream plays silence.
    void setStreamCallback(AudioCallback callback, void* userData) noexcept;

    // Opens the output device with the stream's format and a period of
    // audioDevicePeriod frames, and starts it. SDL opens every device paused
    // and its audio thread may play one period of silence before the start
    // lands; after that the output is the callback's bytes alone. Errors:
    // InvalidArgument (no stream loaded), NoDevice (the device did not open).
    Status playStream() noexcept;
    bool isPlaying() const noexcept;

    // Stops and closes the device and the subsystem. When it returns the
    // callback is not running and will not run again. Safe to call twice.
    void close() noexcept;

    // Defined where SDL is; opaque to the rest of the program.
    struct State;

private:
    explicit AudioDevice(State* state) noexcept : m_state{state} {}

    State* m_state = nullptr;
};

}  // namespace vemra
