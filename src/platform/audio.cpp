// The audio device over SDL: the one stream, its callback, play and close.

#include "platform/audio.hpp"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vemra {

struct AudioDevice::State {
    Allocator& allocator;
    SDL_AudioSpec format;
    // Set before the device opens; read on the audio thread once it is open.
    AudioCallback callback;
    void* userData;
    SDL_AudioDeviceID device = 0;
};

namespace {

// The middle level of unsigned 8-bit samples, the only format the device is
// opened in (no format changes are allowed).
constexpr Uint8 silence = 0x80;

// SDL's callback: one device period, handed to ours whole. SDL does not
// clear the period before the call, and a callback that leaves bytes
// unwritten (a refused request) would make the device replay whatever the
// buffer held: a looping buzz. Silence is what it plays instead.
void SDLCALL feedDevice(void* raw, Uint8* data, int length) {
    const auto& state = *static_cast<const AudioDevice::State*>(raw);
    const auto frames = static_cast<std::uint32_t>(std::max(length, 0));
    std::memset(data, silence, frames);
    state.callback(state.userData, data, frames);
}

}  // namespace

Result<AudioDevice> AudioDevice::init(std::uint32_t sampleRate, AudioCallback callback, void* userData,
                                      Allocator& allocator) noexcept {
    if (sampleRate == 0 || sampleRate > 384'000) return Error::InvalidArgument;
    SDL_AudioSpec format{};
    format.freq = static_cast<int>(sampleRate);
    format.format = AUDIO_U8;
    format.channels = 1;
    format.samples = audioDevicePeriod;
    format.callback = feedDevice;
    State* state = create<State>(allocator, State{allocator, format, callback, userData});
    if (state == nullptr) return Error::OutOfMemory;
    state->format.userdata = state;
    // Initialising audio brings up SDL's event subsystem, which would install
    // SDL's own SIGINT and SIGTERM handlers.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        destroy(allocator, state);
        return Error::NoDevice;
    }
    return AudioDevice{state};
}

void AudioDevice::release(State* state) noexcept {
    // Waits for SDL's audio thread to end: after this no callback runs, so
    // none can log into a logger that is being torn down.
    if (state->device != 0) SDL_CloseAudioDevice(state->device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    destroy(state->allocator, state);
}

Status AudioDevice::play() noexcept {
    State* const state = m_state.get();
    if (state == nullptr) return Error::NoDevice;
    if (state->device != 0) return {};
    // No format changes allowed: SDL converts when the hardware differs, so
    // the callback always fills the stream's own format.
    SDL_AudioSpec obtained{};
    state->device = SDL_OpenAudioDevice(nullptr, 0, &state->format, &obtained, 0);
    if (state->device == 0) return Error::NoDevice;
    SDL_PauseAudioDevice(state->device, 0);
    return {};
}

Result<std::string> AudioDevice::probe() noexcept {
    State* const state = m_state.get();
    if (state == nullptr) return Error::NoDevice;
    if (state->device == 0) {
        SDL_AudioSpec obtained{};
        const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &state->format, &obtained, 0);
        if (device == 0) return Error::NoDevice;
        SDL_CloseAudioDevice(device);
    }
    const char* const driver = SDL_GetCurrentAudioDriver();
    char* device = nullptr;
    SDL_AudioSpec preferredFormat{};  // the default output's own format; only its name is wanted
    const bool named = SDL_GetDefaultAudioInfo(&device, &preferredFormat, 0) == 0 && device != nullptr;
    try {
        std::string name = driver != nullptr ? driver : "";
        if (named) name.append(": ").append(device);
        SDL_free(device);
        return name;
    } catch (const std::bad_alloc&) {
        SDL_free(device);
        return Error::OutOfMemory;
    }
}

bool AudioDevice::isPlaying() const noexcept { return m_state && m_state.get()->device != 0; }

}  // namespace vemra
