// Playback: the audio stream that plays the song buffer through a pull
// callback, set up by the music start-up and started once by the frame loop.

#include "base/stderr.hpp"
#include "music/music.hpp"
#include "records/records.hpp"

namespace vemra {
namespace {

void feedFromSong(void* song, std::uint8_t* buffer, std::uint32_t frames) noexcept {
    audioCallback(*static_cast<SongBuffer*>(song), buffer, frames);
}

// The one record of a player without sound, whichever step failed, and a
// line for the crew, who do not read the log during a show.
void warnNoSound(std::string_view reason) noexcept {
    beginRecord(records::audioUnavailable)
        .addMessage()
        .addString("reason", reason)
        .emit();
    StandardErrorLine{"warning: no sound device ("}.add(reason).add("): playing without sound").write();
}

}  // namespace

void audioCallback(SongBuffer& song, std::uint8_t* buffer, std::uint32_t frames) noexcept {
    if (buffer == nullptr || song.readerIndex + frames > songBufferSize) return;
    for (std::uint32_t i = 0; i < frames; ++i)
        buffer[i] = pcmByte(song, song.readerIndex + i).load(std::memory_order_relaxed);
    beginRecord(records::audioReader)
        .addString("audio", "reader")
        .addInt("frames", frames)
        .addInt("reader__index", song.readerIndex)
        .emit();
    songIndex(song.readerIndex).store(song.readerIndex + frames, std::memory_order_relaxed);
}

double songLeadSeconds(SongBuffer& song) noexcept {
    const std::uint64_t written = songIndex(song.writerIndex).load(std::memory_order_relaxed);
    const std::uint64_t read = songIndex(song.readerIndex).load(std::memory_order_relaxed);
    return (static_cast<double>(written) - static_cast<double>(read)) / songSampleRate;
}

MusicFigures MusicWorker::figures() const noexcept {
    return {songLeadSeconds(*m_job.song), m_job.figures(WorkerControl::steadyNanoseconds())};
}

std::optional<AudioDevice> audioInit(SongBuffer& song) noexcept {
    // The stream is played at volume 1.0, its samples unchanged, and each
    // callback fills one device period, well under the 11,025 frames a
    // stream buffer may hold.
    Result<AudioDevice> device = AudioDevice::init(songSampleRate, feedFromSong, &song);
    if (!device) {
        warnNoSound(device.error() == Error::NoDevice ? lastPlatformError() : name(device.error()));
        return std::nullopt;
    }
    // The device opens for real only when the first picture is painted, with
    // the window up: the crew is told now whether there will be sound.
    if (Result<std::string> output = device.value().probe(); !output) {
        warnNoSound(output.error() == Error::NoDevice ? lastPlatformError() : name(output.error()));
        return std::nullopt;
    }
    return std::move(device).value();
}

void playSong(std::optional<AudioDevice>& audio) noexcept {
    if (!audio) return;
    if (Status playing = audio->play(); !playing) warnNoSound(lastPlatformError());
}

}  // namespace vemra
