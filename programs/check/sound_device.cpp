// The sound device, opened as the player opens it and closed again at once:
// a show without sound is found out before the audience hears it.

#include "check/check.hpp"
#include "platform/audio.hpp"
#include "platform/platform_error.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::check {
namespace {

// Never called: the device is opened paused and closed before it plays.
void playNothing(void*, std::uint8_t*, std::uint32_t) noexcept {}

std::string reasonOf(Error error) {
    return error == Error::NoDevice ? std::string{lastPlatformError()} : std::string{name(error)};
}

}  // namespace

SoundDevice checkSoundDevice() {
    Result<AudioDevice> device = AudioDevice::init(songSampleRate, playNothing, nullptr);
    if (!device) return {false, reasonOf(device.error())};
    Result<std::string> output = device.value().probe();
    if (!output) return {false, reasonOf(output.error())};
    return {true, std::move(output).value()};
}

}  // namespace vemra::check
