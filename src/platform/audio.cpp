#include "platform/audio.hpp"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

namespace vemra {

struct AudioDevice::State {
    explicit State(Allocator& allocator) noexcept : allocator{allocator} {}

    Allocator& allocator;
    std::uint32_t defaultBufferFrames = 4096;
    // The stream, fixed by loadStream before the device opens.
    bool loaded = false;
    SDL_AudioSpec format{};
    std::uint32_t bytesPerFrame = 1;
    std::uint32_t bufferFrames = 4096;
    // Main thread sets them; the audio thread reads them under SDL's device
    // lock once the device is open.
    AudioCallback callback = nullptr;
    void* userData = nullptr;
    // Read on the audio thread without the lock.
    std::atomic<float> volume{1.0f};
    SDL_AudioDeviceID device = 0;
};

namespace {

void scaleSamples(const SDL_AudioSpec& format, std::uint8_t* data, std::size_t bytes, float volume) noexcept {
    if (format.format == AUDIO_U8) {
        for (std::size_t i = 0; i < bytes; ++i) {
            const float scaled = 128.0f + (static_cast<float>(data[i]) - 128.0f) * volume;
            data[i] = static_cast<std::uint8_t>(std::clamp(std::lround(scaled), 0L, 255L));
        }
        return;
    }
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, data + i, sizeof sample);
        const long scaled = std::lround(static_cast<float>(sample) * volume);
        sample = static_cast<std::int16_t>(std::clamp(scaled, -32768L, 32767L));
        std::memcpy(data + i, &sample, sizeof sample);
    }
}

// SDL's callback: hands the device period to ours, in pieces of at most the
// stream's buffer size.
void SDLCALL feedDevice(void* raw, Uint8* data, int length) {
    auto& state = *static_cast<AudioDevice::State*>(raw);
    const std::size_t bytes = static_cast<std::size_t>(std::max(length, 0));
    if (state.callback == nullptr) {
        std::memset(data, state.format.silence, bytes);
        return;
    }
    const std::uint32_t frames = static_cast<std::uint32_t>(bytes / state.bytesPerFrame);
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t piece = std::min(frames - done, state.bufferFrames);
        state.callback(state.userData, data + static_cast<std::size_t>(done) * state.bytesPerFrame, piece);
        done += piece;
    }
    const float volume = state.volume.load(std::memory_order_relaxed);
    if (volume != 1.0f) scaleSamples(state.format, data, bytes, volume);
}

}  // namespace

Result<AudioDevice> AudioDevice::init(Allocator& allocator) noexcept {
    // Initialising audio brings up SDL's event subsystem, which would install
    // SDL's own SIGINT and SIGTERM handlers.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    State* state = create<State>(allocator, allocator);
    if (state == nullptr) return Error::OutOfMemory;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        destroy(allocator, state);
        return Error::NoDevice;
    }
    return AudioDevice{state};
}

AudioDevice::AudioDevice(AudioDevice&& other) noexcept : m_state{std::exchange(other.m_state, nullptr)} {}

AudioDevice& AudioDevice::operator=(AudioDevice&& other) noexcept {
    if (this != &other) {
        close();
        m_state = std::exchange(other.m_state, nullptr);
    }
    return *this;
}

void AudioDevice::setStreamBufferSizeDefault(std::uint32_t frames) noexcept {
    if (m_state != nullptr && frames > 0) m_state->defaultBufferFrames = frames;
}

Status AudioDevice::loadStream(std::uint32_t sampleRate, std::uint32_t sampleSize, std::uint32_t channels) noexcept {
    if (m_state == nullptr || m_state->device != 0) return Error::InvalidArgument;
    if (sampleRate == 0 || sampleRate > 384'000 || (sampleSize != 8 && sampleSize != 16) ||
        (channels != 1 && channels != 2))
        return Error::InvalidArgument;
    SDL_AudioSpec& format = m_state->format;
    format = SDL_AudioSpec{};
    format.freq = static_cast<int>(sampleRate);
    format.format = sampleSize == 8 ? AUDIO_U8 : AUDIO_S16SYS;
    format.channels = static_cast<Uint8>(channels);
    format.samples = audioDevicePeriod;
    format.callback = feedDevice;
    format.userdata = m_state;
    m_state->bytesPerFrame = sampleSize / 8 * channels;
    m_state->bufferFrames = m_state->defaultBufferFrames;
    m_state->loaded = true;
    return {};
}

void AudioDevice::setStreamVolume(float volume) noexcept {
    if (m_state != nullptr) m_state->volume.store(std::clamp(volume, 0.0f, 1.0f), std::memory_order_relaxed);
}

void AudioDevice::setStreamCallback(AudioCallback callback, void* userData) noexcept {
    if (m_state == nullptr) return;
    if (m_state->device != 0) SDL_LockAudioDevice(m_state->device);
    m_state->callback = callback;
    m_state->userData = userData;
    if (m_state->device != 0) SDL_UnlockAudioDevice(m_state->device);
}

Status AudioDevice::playStream() noexcept {
    if (m_state == nullptr || !m_state->loaded) return Error::InvalidArgument;
    if (m_state->device != 0) return {};
    // No format changes allowed: SDL converts when the hardware differs, so
    // the callback always fills the stream's own format.
    SDL_AudioSpec obtained{};
    m_state->device = SDL_OpenAudioDevice(nullptr, 0, &m_state->format, &obtained, 0);
    if (m_state->device == 0) return Error::NoDevice;
    SDL_PauseAudioDevice(m_state->device, 0);
    return {};
}

bool AudioDevice::isPlaying() const noexcept { return m_state != nullptr && m_state->device != 0; }

void AudioDevice::close() noexcept {
    if (m_state == nullptr) return;
    // Waits for SDL's audio thread to end: after this no callback runs, so
    // none can log into a logger that is being torn down.
    if (m_state->device != 0) SDL_CloseAudioDevice(std::exchange(m_state->device, 0));
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    State* const state = std::exchange(m_state, nullptr);
    destroy(state->allocator, state);
}

}  // namespace vemra
