#pragma once
// The audio output: one owner for SDL's audio subsystem and the one stream
// the player plays, 8-bit unsigned mono, fed by a pull callback on SDL's audio
// thread.
//
//   Result<AudioDevice> audio = AudioDevice::init(11025, feed, &song);  // the stream and its callback
//   ...
//   audio.value().play();    // the device opens and the callback starts
//   ...
//   audio.value().close();   // stop and close, before the logger goes
//
// The output device is opened only by play(): SDL feeds silence (0x80) to a
// device that is open and paused, and nothing but the song is to reach the
// output.

#include <cstdint>
#include <string>

#include "base/allocator.hpp"
#include "base/owned.hpp"
#include "base/result.hpp"
#include "platform/platform_error.hpp"

namespace vemra {

// Fills `frames` frames (bytes) at `buffer`, which holds silence (0x80)
// when the call begins: a byte left alone plays as silence. Runs on SDL's
// audio thread, one call at a time, one device period per call; must not
// block.
using AudioCallback = void (*)(void* userData, std::uint8_t* buffer, std::uint32_t frames) noexcept;

// Frames per device period: about 46 ms at 11,025 Hz, so playback starts
// promptly and reads the song in small steps.
inline constexpr std::uint32_t audioDevicePeriod = 512;

class AudioDevice {
public:
    // Brings up SDL's audio subsystem, without its signal handlers (SIGINT
    // and SIGTERM keep their default action until the window exists), and
    // describes the stream: `sampleRate` frames a second, fed by `callback`.
    // Opens no output device yet. Errors: OutOfMemory (no memory for the
    // stream state), InvalidArgument (a rate of 0 or above 384,000), NoDevice
    // (no audio driver; lastPlatformError() says why).
    static Result<AudioDevice> init(std::uint32_t sampleRate, AudioCallback callback, void* userData,
                                    Allocator& allocator = heapAllocator()) noexcept;

    // Opens the output device as play() opens it, and closes it again at
    // once: whether the show will have sound, known before it starts. The
    // output's name, "DRIVER" or "DRIVER: DEVICE" ("pulseaudio: Built-in
    // Audio Analog Stereo"). Error: NoDevice (lastPlatformError() says why),
    // OutOfMemory; a device that is already playing is only named.
    Result<std::string> probe() noexcept;

    // Opens the output device with a period of audioDevicePeriod frames and
    // starts it. SDL opens every device paused and its audio thread may play
    // one period of silence before the start lands; after that the output is
    // the callback's bytes alone. Playing twice does nothing. Error: NoDevice
    // (the device did not open).
    Status play() noexcept;
    bool isPlaying() const noexcept;

    // Stops and closes the device and the subsystem. When it returns the
    // callback is not running and will not run again. Safe to call twice.
    void close() noexcept { m_state.reset(); }

    // Defined where SDL is; opaque to the rest of the program.
    struct State;

private:
    static void release(State* state) noexcept;
    explicit AudioDevice(State* state) noexcept : m_state{state} {}

    Owned<State*, release> m_state;
};

}  // namespace vemra
